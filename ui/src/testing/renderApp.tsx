// Renders the whole page as main.tsx does, for component tests against the fake back end.
import { fireEvent, render, screen } from "@testing-library/react";
import { App } from "../App";

export async function renderApp(): Promise<void> {
  render(<App />);
  await screen.findByRole("tab", { name: "Library" });
}

export async function openSettings(): Promise<void> {
  fireEvent.click(screen.getByRole("tab", { name: /^Settings/ }));
  await screen.findByRole("button", { name: "Save Settings" });
}

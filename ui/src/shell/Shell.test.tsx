import { fireEvent, screen, waitFor } from "@testing-library/react";
import { installFakeBackend, removeFakeBackend } from "../testing/fakeBackend";
import { openSettings, renderApp } from "../testing/renderApp";

afterEach(() => removeFakeBackend());

const field = (name: string) => screen.getByLabelText(name) as HTMLInputElement;

describe("Shell", () => {
  it("opens on the Library tab with only that page mounted", async () => {
    installFakeBackend();
    await renderApp();
    expect(screen.getByRole("tab", { name: "Library" }).getAttribute("aria-selected")).toBe("true");
    expect(screen.getByRole("tab", { name: "Settings" }).getAttribute("aria-selected")).toBe("false");
    expect(screen.getByRole("region", { name: "Books" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Save Settings" })).toBeNull();
    expect(screen.getByRole("img", { name: "Quillane Plen" })).toBeTruthy();
  });

  it("switching tabs unmounts the other page and drops unsaved edits, while saved ones stay", async () => {
    const fake = installFakeBackend();
    await renderApp();
    await openSettings();
    expect(screen.queryByRole("region", { name: "Books" })).toBeNull();

    fireEvent.change(field("Server URL"), { target: { value: "http://unsaved.lan" } });
    fireEvent.click(screen.getByRole("tab", { name: "Library" }));
    await openSettings();
    expect(field("Server URL").value).toBe("http://localhost:13378");
    expect(fake.callsOf("save_config")).toHaveLength(0);

    fireEvent.change(field("Library ID"), { target: { value: "lib_saved" } });
    fireEvent.click(screen.getByRole("button", { name: "Save Settings" }));
    await waitFor(() => expect(fake.callsOf("save_config")).toHaveLength(1));
    await screen.findByRole("button", { name: "Save Settings" });
    fireEvent.click(screen.getByRole("tab", { name: "Library" }));
    await openSettings();
    expect(field("Library ID").value).toBe("lib_saved");
  });
});

import { render } from "@testing-library/react";
import { SymbolText, spokenText } from "./symbols";

describe("decorative symbols", () => {
  const cases = [
    { text: "🤖 GPT Assigning Tags: 1 of 2 books", spoken: "GPT Assigning Tags: 1 of 2 books", hidden: ["🤖"] },
    { text: "✓ 3 fixed", spoken: "3 fixed", hidden: ["✓"] },
    { text: "○ 2 OK", spoken: "2 OK", hidden: ["○"] },
    { text: "✗ 1 failed", spoken: "1 failed", hidden: ["✗"] },
    { text: "⚡️ Run All Enrichment", spoken: "Run All Enrichment", hidden: ["⚡️"] },
    { text: "Scanning 4 of 9 files", spoken: "Scanning 4 of 9 files", hidden: [] },
  ];
  it.each(cases)("$text", ({ text, spoken, hidden }) => {
    expect(spokenText(text)).toBe(spoken);
    const { container } = render(<SymbolText text={text} />);
    expect(container.textContent).toBe(text);
    expect(Array.from(container.querySelectorAll('[aria-hidden="true"]')).map((e) => e.textContent)).toEqual(hidden);
  });
});

// Decorative symbols in progress texts (the emoji of the headings, the check, cross and circle
// of the counters) are drawn but hidden from screen readers, which read the words around them.
// Convention for every page: run such texts through SymbolText, and through spokenText where
// they become an accessible name.
import { Fragment } from "react";

const SYMBOL = /(\p{Extended_Pictographic}\uFE0F?|[✓✗○])/u;

/** The text without its decorative symbols, for labels. */
export function spokenText(text: string): string {
  return text.split(SYMBOL).filter((_, i) => i % 2 === 0).join("").replace(/\s+/g, " ").trim();
}

/** The text with each decorative symbol wrapped so that screen readers skip it. */
export function SymbolText({ text }: { text: string }) {
  return (
    <>
      {text.split(SYMBOL).map((part, i) =>
        i % 2 === 1 ? (
          <span key={i} className="symbol" aria-hidden="true">{part}</span>
        ) : (
          <Fragment key={i}>{part}</Fragment>
        ),
      )}
    </>
  );
}

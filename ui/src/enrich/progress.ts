// Puts the enrichment flows' progress into the Library page's display records.
import type { LibraryProgress } from "../library/libraryProgress";
import type { Enrichment } from "./useEnrichment";

export function withEnrichment(p: LibraryProgress, e: Pick<Enrichment, "operations" | "cards">): LibraryProgress {
  const operations = { ...p.operations };
  for (const [type, progress] of Object.entries(e.operations)) {
    if (progress) operations[type as keyof typeof operations] = { running: true, progress };
  }
  const cards = { ...p.cards };
  for (const [type, progress] of Object.entries(e.cards)) {
    if (progress) cards[type as keyof typeof cards] = { running: true, progress };
  }
  return { ...p, operations, cards };
}

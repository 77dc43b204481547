import { BatchProgressCard } from "../progress/BatchProgressCard";
import { visibleCards, type LibraryProgress } from "./libraryProgress";

/** The cards of the consolidated runs that are active, above the action bar. */
export function BatchCardStack({ progress }: { progress: LibraryProgress }) {
  const cards = visibleCards(progress);
  if (cards.length === 0) return null;
  return (
    <div className="batch-stack">
      {cards.map((type) => (
        <BatchProgressCard key={type} type={type} progress={progress.cards[type].progress} />
      ))}
    </div>
  );
}

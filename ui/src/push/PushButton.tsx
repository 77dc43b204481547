import { Loader2, UploadCloud } from "lucide-react";

interface Props {
  busy: boolean;
  pushing: boolean;
  onPush(): void;
}

/** The action bar's circular push button: opens the push confirmation for the selection. */
export function PushButton({ busy, pushing, onPush }: Props) {
  return (
    <button type="button" className={`btn btn-round${pushing ? " bar-pulse" : ""}`} title="Push to AudiobookShelf"
      aria-label="Push to AudiobookShelf" aria-disabled={busy} onClick={() => { if (!busy) onPush(); }}>
      {pushing ? <Loader2 className="spin" size={16} aria-hidden="true" /> : <UploadCloud size={16} aria-hidden="true" />}
    </button>
  );
}

import { useEffect, useState } from "react";
import { Loader2 } from "lucide-react";
import { coverDownloadMessage } from "../feedback/errorWording";
import { invoke } from "../ipc";
import { coverAddress, type CoverAnswer } from "../library/covers";

/**
 * A cover option's picture, fetched by the back end (the page may load no outside address): a
 * spinner while it comes, the picture, or why it could not be downloaded in words.
 */
export function CoverPreview({ url, alt }: { url: string; alt: string }) {
  const [address, setAddress] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);

  useEffect(() => {
    let stale = false;
    let made: string | null = null;
    invoke<CoverAnswer | null>("get_cover_preview", { url })
      .then((answer) => {
        if (stale) return;
        made = coverAddress(answer);
        if (made) setAddress(made);
        else setFailure(coverDownloadMessage(""));
      })
      .catch((error: unknown) => {
        if (!stale) setFailure(coverDownloadMessage(error));
      });
    return () => {
      stale = true;
      if (made) URL.revokeObjectURL(made);
    };
  }, [url]);

  if (address) return <img src={address} alt={alt} />;
  if (failure) return <div className="cover-failed">{failure}</div>;
  return <div className="cover-loading"><Loader2 className="spin" size={16} aria-label="Loading the picture" /></div>;
}

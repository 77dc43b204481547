// The page's only way to the back end. The application window and the test harness both put a
// bridge object on `window.quillane` before the page's scripts run; this module is the only one
// that touches it, so nothing else in the page knows which of the two is live.
//   invoke(name, args)  -> the command's JSON result; rejects with the back end's error text
//   listen(event, fn)   -> an unsubscribe function; fn receives each broadcast payload
//   confirmBox / messageBox / openDialog: native dialogs; where the bridge offers none (the test
//   harness), confirmation and message fall back to the browser's own boxes.

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

interface Bridge {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
  dialog?: {
    open(options: OpenDialogOptions): Promise<string | string[] | null>;
    message(text: string, options?: unknown): Promise<unknown>;
    confirm(text: string, options?: unknown): Promise<boolean>;
  };
}

declare global {
  interface Window {
    quillane?: Bridge;
  }
}

const NO_BRIDGE = "The application back end is not connected";

function bridge(): Bridge | undefined {
  return typeof window === "undefined" ? undefined : window.quillane;
}

/** Turns whatever a transport rejected with into the plain error text the page shows. */
export function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  if (reason === null || reason === undefined) return "Unknown error";
  try {
    return typeof reason === "object" ? JSON.stringify(reason) : String(reason);
  } catch {
    return String(reason);
  }
}

/** Runs one back-end command; resolves with its result, rejects with its error text. */
export async function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  if (!b) throw NO_BRIDGE;
  try {
    return (await b.invoke(name, args)) as T;
  } catch (reason) {
    throw errorText(reason);
  }
}

/** Subscribes to a broadcast event; resolves with the function that ends the subscription. */
export async function listen<P = unknown>(event: string, handler: (payload: P) => void): Promise<() => void> {
  const b = bridge();
  if (!b) throw NO_BRIDGE;
  const unlisten = b.listen(event, (payload) => handler(payload as P));
  let done = false;
  return () => {
    if (done) return;
    done = true;
    unlisten();
  };
}

/** Asks an OK/Cancel question; resolves true when the user accepts. */
export async function confirmBox(text: string): Promise<boolean> {
  const native = bridge()?.dialog;
  if (native) {
    try {
      return (await native.confirm(text)) === true;
    } catch {
      // No native dialog here: the browser's own box below.
    }
  }
  return window.confirm(text);
}

/** Shows a message the user must acknowledge; resolves when it is closed. */
export async function messageBox(text: string): Promise<void> {
  const native = bridge()?.dialog;
  if (native) {
    try {
      await native.message(text);
      return;
    } catch {
      // No native dialog here: the browser's own box below.
    }
  }
  window.alert(text);
}

/** The native file or folder chooser; resolves with the chosen path(s), or null when cancelled. */
export async function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  const native = bridge()?.dialog;
  if (!native) throw "File dialogs are not available here";
  try {
    return await native.open(options);
  } catch (reason) {
    throw errorText(reason);
  }
}

// The page's side of the desktop bridge, injected at document start into the app's own pages.
//   window.quillane.invoke(name, args) -> Promise: resolves with the command's JSON result,
//     rejects with its error text (a plain string).
//   window.quillane.listen(event, handler) -> unlisten(): handler(payload) runs for every
//     broadcast of that event until unlisten() is called.
//   window.quillane.dialog.{open, save, message, ask, confirm}(...) -> Promise: native dialogs.
(() => {
  'use strict';
  if (window.quillane) return;
  const channel = window.webkit.messageHandlers.quillane;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  const post = (kind, name, args) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    try {
      channel.postMessage(JSON.stringify({ id, kind, name: String(name), args: args ?? {} }));
    } catch (e) {
      pending.delete(id);
      reject(String(e));
    }
  });

  Object.defineProperty(window, '__quillane_bridge', {
    value: Object.freeze({
      settle(id, ok, value) {
        const call = pending.get(id);
        if (!call) return;
        pending.delete(id);
        if (ok) call.resolve(value); else call.reject(value);
      },
      emit(event, payload) {
        const handlers = listeners.get(event);
        if (!handlers) return;
        for (const handler of [...handlers]) {
          try { handler(payload); } catch (e) { console.error(e); }
        }
      },
    }),
  });

  const withText = (text, options) => {
    const o = typeof options === 'string' ? { title: options } : { ...(options ?? {}) };
    o.message = String(text);
    return o;
  };

  Object.defineProperty(window, 'quillane', {
    value: Object.freeze({
      invoke: (name, args) => post('invoke', name, args),
      listen(event, handler) {
        const name = String(event);
        const entry = (payload) => handler(payload);
        if (!listeners.has(name)) listeners.set(name, new Set());
        listeners.get(name).add(entry);
        return () => {
          const handlers = listeners.get(name);
          if (!handlers) return;
          handlers.delete(entry);
          if (handlers.size === 0) listeners.delete(name);
        };
      },
      dialog: Object.freeze({
        // options: {directory, multiple, title, defaultPath, filters: [{name, extensions}]};
        // resolves with a path, a list of paths (multiple) or null when cancelled.
        open: (options) => post('dialog', 'open', options ?? {}),
        // options: {title, defaultPath, filters}; resolves with a path or null.
        save: (options) => post('dialog', 'save', options ?? {}),
        // options: a title, or {title, kind: 'info'|'warning'|'error'}; resolves with null.
        message: (text, options) => post('dialog', 'message', withText(text, options)),
        // Yes/No; resolves with true for Yes.
        ask: (text, options) => post('dialog', 'ask', withText(text, options)),
        // OK/Cancel; resolves with true for OK.
        confirm: (text, options) => post('dialog', 'confirm', withText(text, options)),
      }),
    }),
  });
})();

// The whole page: the shared state, the toasts and the frame with its tabs. main.tsx mounts it;
// component tests render it against the fake back end.
import { AppProvider } from "./app/AppProvider";
import { Shell } from "./shell/Shell";
import { ToastProvider } from "./toast/ToastProvider";

export function App() {
  return (
    <AppProvider>
      <ToastProvider>
        <Shell />
      </ToastProvider>
    </AppProvider>
  );
}

import { AlertTriangle, CheckCircle2, Info, X, XCircle } from "lucide-react";
import type { ToastType } from "../types";
import type { ToastEntry } from "./ToastContext";

const ICONS: Record<ToastType, typeof Info> = {
  success: CheckCircle2,
  error: XCircle,
  warning: AlertTriangle,
  info: Info,
};

/** One toast: the kind's icon, title, message and a close button. The provider announces it. */
export function ToastView({ toast, onClose }: { toast: ToastEntry; onClose: () => void }) {
  const Icon = ICONS[toast.type];
  return (
    <div
      className={`toast toast-${toast.type} toast-${toast.phase}`}
      data-toast-id={toast.id}
    >
      <Icon className="toast-icon" size={18} aria-hidden="true" />
      <div className="toast-body">
        {toast.title && <div className="toast-title">{toast.title}</div>}
        {toast.message && <div className="toast-message">{toast.message}</div>}
      </div>
      <button type="button" className="toast-close" aria-label="Dismiss notification" onClick={onClose}>
        <X size={16} aria-hidden="true" />
      </button>
    </div>
  );
}

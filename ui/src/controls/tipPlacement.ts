// Where an info tip's box goes: centred under its icon, moved below the control it explains so
// that it never covers it, flipped above the icon when the window has no room below, and
// shifted sideways to stay inside the window. Pure, so the rules are tested without a browser.

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

/** The gap between the icon (or the explained control) and the box, and the window margin. */
export const TIP_GAP = 6;
export const TIP_MARGIN = 8;

const bottom = (r: Rect) => r.top + r.height;
const overlaps = (a: Rect, b: Rect) =>
  a.left < b.left + b.width && b.left < a.left + a.width && a.top < bottom(b) && b.top < bottom(a);

/**
 * The box's top-left corner for a box of `size` next to `icon`, keeping clear of `avoid` (the
 * explained control, when there is one) inside a window of `view` (width, height).
 */
export function placeTip(
  icon: Rect, size: { width: number; height: number }, view: { width: number; height: number }, avoid?: Rect,
): { left: number; top: number } {
  const maxLeft = Math.max(TIP_MARGIN, view.width - TIP_MARGIN - size.width);
  const left = Math.min(maxLeft, Math.max(TIP_MARGIN, icon.left + icon.width / 2 - size.width / 2));
  let below = bottom(icon) + TIP_GAP;
  if (avoid && overlaps({ left, top: below, ...size }, avoid)) below = bottom(avoid) + TIP_GAP;
  const fitsBelow = below + size.height <= view.height - TIP_MARGIN;
  let above = icon.top - TIP_GAP - size.height;
  if (avoid && overlaps({ left, top: above, ...size }, avoid)) above = avoid.top - TIP_GAP - size.height;
  const fitsAbove = above >= TIP_MARGIN;
  if (fitsBelow) return { left, top: below };
  if (fitsAbove) return { left, top: above };
  // Neither side fits: the side with more room, pushed inside the window.
  if (view.height - below < above) return { left, top: Math.max(TIP_MARGIN, above) };
  return { left, top: Math.max(TIP_MARGIN, Math.min(below, view.height - TIP_MARGIN - size.height)) };
}

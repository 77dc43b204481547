import { placeTip, type Rect } from "./tipPlacement";

const view = { width: 800, height: 600 };
const size = { width: 260, height: 80 };
const icon = (left: number, top: number): Rect => ({ left, top, width: 14, height: 14 });

describe("placeTip", () => {
  const cases: Array<{ name: string; icon: Rect; avoid?: Rect; want: { left: number; top: number } }> = [
    { name: "centred 6 px under the icon", icon: icon(393, 100), want: { left: 270, top: 120 } },
    { name: "shifted right at the left edge", icon: icon(2, 100), want: { left: 8, top: 120 } },
    { name: "shifted left at the right edge", icon: icon(790, 100), want: { left: 532, top: 120 } },
    { name: "flipped above near the bottom", icon: icon(393, 560), want: { left: 270, top: 474 } },
    {
      name: "moved under the field it explains", icon: icon(393, 100),
      avoid: { left: 20, top: 118, width: 500, height: 36 }, want: { left: 270, top: 160 },
    },
    {
      name: "above the icon when the field leaves no room below", icon: icon(393, 470),
      avoid: { left: 20, top: 488, width: 500, height: 36 }, want: { left: 270, top: 384 },
    },
    {
      name: "a switch beside its tip is not in the way", icon: icon(393, 100),
      avoid: { left: 300, top: 98, width: 34, height: 20 }, want: { left: 270, top: 120 },
    },
    { name: "pushed inside a window too low for either side", icon: icon(393, 40), want: { left: 270, top: 60 } },
  ];
  it.each(cases)("$name", ({ icon: i, avoid, want }) => {
    expect(placeTip(i, size, view, avoid)).toEqual(want);
  });

  it("stays inside a window smaller than any placement", () => {
    const small = { width: 300, height: 100 };
    const at = placeTip(icon(150, 40), size, small);
    expect(at.left).toBeGreaterThanOrEqual(8);
    expect(at.left + size.width).toBeLessThanOrEqual(292);
    expect(at.top).toBeGreaterThanOrEqual(8);
  });
});

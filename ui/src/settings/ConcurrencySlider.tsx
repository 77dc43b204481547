import { useId } from "react";
import { InfoTip, useInfoTip } from "../controls/InfoTip";
import type { ConcurrencySlider as Slider } from "./presets";
import { sliderPosition } from "./presets";

/** One concurrency limit: label, tip, the number in force on the page and the range 1..max. */
export function ConcurrencySlider({ slider, value, onChange }: { slider: Slider; value: number; onChange: (v: number) => void }) {
  const id = useId();
  const tip = useInfoTip();
  return (
    <div className="slider-field">
      <div className="field-label">
        <label htmlFor={id}>{slider.label}</label>
        <InfoTip link={tip} text={slider.tooltip} />
        <output className="slider-value" htmlFor={id} data-testid={`${slider.key}-value`}>
          {value}
        </output>
      </div>
      <input
        id={id}
        type="range"
        min={1}
        max={slider.max}
        step={1}
        value={sliderPosition(value, slider.max)}
        onChange={(e) => onChange(Math.round(Number(e.target.value)))}
        {...tip.control}
      />
    </div>
  );
}

import { Switch } from "../controls/Switch";
import type { Config } from "../types";
import { Collapsible } from "./Collapsible";
import { ConcurrencySlider } from "./ConcurrencySlider";
import { CONCURRENCY_SLIDERS, sliderValue } from "./presets";

interface Props {
  copy: Config;
  open: boolean;
  onToggleOpen: () => void;
  onChange: (patch: Partial<Config>) => void;
}

/** The four concurrency sliders and the age rating switch. */
export function AdvancedSection({ copy, open, onToggleOpen, onChange }: Props) {
  return (
    <Collapsible
      title="Advanced"
      tooltip="Fine-tune how many concurrent operations run for each task type. The Speed preset above sets sensible defaults, but you can override individual limits here."
      open={open}
      onToggle={onToggleOpen}
    >
      <div className="slider-grid">
        {CONCURRENCY_SLIDERS.map((s) => (
          <ConcurrencySlider key={s.key} slider={s} value={sliderValue(copy, s)}
            onChange={(v) => onChange({ [s.key]: v })} />
        ))}
      </div>
      <Switch
        label="Age rating lookup"
        checked={copy.enable_age_rating_lookup === true}
        onChange={(enable_age_rating_lookup) => onChange({ enable_age_rating_lookup })}
        tooltip="During the Classification & Tagging step, scrapes Goodreads for suggested age and grade level ranges. Adds a few seconds per book but produces more accurate age ratings than AI alone."
      />
    </Collapsible>
  );
}

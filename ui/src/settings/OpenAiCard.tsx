import { TextField } from "../controls/TextField";
import type { Config } from "../types";
import { Card } from "./Card";

/** The OpenAI key that every AI feature needs. */
export function OpenAiCard({ copy, onChange }: { copy: Config; onChange: (patch: Partial<Config>) => void }) {
  return (
    <Card
      title="OpenAI API Key"
      tooltip="Required for all AI features. Powers title cleanup, description generation, genre assignment, tag creation, age rating lookup, and DNA generation. Keys are issued on the OpenAI platform site, platform.openai.com."
    >
      <TextField
        label="API Key"
        masked
        value={copy.openai_api_key ?? ""}
        placeholder="sk-..."
        tooltip="Your OpenAI API key; it starts with sk-. Without it all AI enrichment features are disabled."
        onChange={(openai_api_key) => onChange({ openai_api_key })}
      />
    </Card>
  );
}

import { TextField } from "../controls/TextField";
import type { Config } from "../types";
import { Card } from "./Card";

interface Props {
  copy: Config;
  onChange: (patch: Partial<Config>) => void;
  onTestConnection: () => void;
  /** A connection test is running (the button says so and takes no second press). */
  testing?: boolean;
}

/** The server connection: address, token, library and the connection test. */
export function AbsCard({ copy, onChange, onTestConnection, testing = false }: Props) {
  return (
    <Card
      title="AudiobookShelf"
      tooltip="Connect to your AudiobookShelf server to pull in your library and push enriched metadata back. You need all three fields below to connect."
    >
      <TextField
        label="Server URL"
        value={copy.abs_base_url}
        placeholder="http://localhost:13378"
        tooltip="The full URL of your AudiobookShelf instance, including the port number if it uses one."
        onChange={(abs_base_url) => onChange({ abs_base_url })}
      />
      <TextField
        label="API Token"
        masked
        value={copy.abs_api_token}
        placeholder="Enter token"
        tooltip="Generate one in AudiobookShelf under Settings > Users > your user > API Token."
        onChange={(abs_api_token) => onChange({ abs_api_token })}
      />
      <TextField
        label="Library ID"
        value={copy.abs_library_id}
        placeholder="lib_xxxxx"
        tooltip="The ID of the library you want to work with. Found in the ABS URL when viewing a library, or via the API."
        onChange={(abs_library_id) => onChange({ abs_library_id })}
      />
      <button type="button" className="btn" aria-disabled={testing} aria-busy={testing}
        onClick={() => { if (!testing) onTestConnection(); }}>
        {testing ? "Testing connection..." : "Test connection"}
      </button>
    </Card>
  );
}

import { defaultConfig } from "../testing/fakeBackend";
import type { Config, SaveNotes } from "../types";
import { applyEdit, settingsNotices } from "./notices";

describe("settingsNotices", () => {
  const cases: { what: string; config: Partial<Config>; saved?: SaveNotes | null; want: RegExp[] }[] = [
    { what: "nothing to say", config: {}, want: [] },
    {
      what: "a damaged file names the file and the error",
      config: { settings_file: "/h/Quillane/config.json", settings_file_error: "EOF while parsing a value at line 1 column 9" },
      want: [/^\/h\/Quillane\/config\.json could not be read \(EOF while parsing a value at line 1 column 9\)\. The defaults are shown; .*config\.json\.damaged/],
    },
    {
      what: "after the save, where the damaged file went instead",
      config: { settings_file: "/h/c.json", settings_file_error: "bad" },
      saved: { damaged_file: "/h/c.json.damaged" },
      want: [/^The unreadable settings file was kept as \/h\/c\.json\.damaged\.$/],
    },
    {
      what: "a credential store that did not answer",
      config: { credential_store_error: "did not answer within 5 s", unread_secrets: ["abs_api_token"] },
      want: [/^The credential store did not answer \(did not answer within 5 s\)\. .*stay stored unless you change them\.$/],
    },
    {
      what: "no credential store: the private file, said once",
      config: { credential_store_error: "No Secret Service", secrets_file: "/h/Quillane/secrets.json" },
      want: [/^No credential store is available: .* private file \/h\/Quillane\/secrets\.json\./],
    },
    {
      what: "a save whose secrets went to the private file",
      config: {},
      saved: { secrets_file: "/h/s.json" },
      want: [/private file \/h\/s\.json\./],
    },
  ];
  it.each(cases)("$what", ({ config, saved, want }) => {
    const got = settingsNotices({ ...defaultConfig(), ...config }, saved);
    expect(got).toHaveLength(want.length);
    want.forEach((re, i) => expect(got[i]).toMatch(re));
  });
});

describe("applyEdit", () => {
  const unread = ["abs_api_token", "openai_api_key", "custom_provider:goodreads"];
  const cases: { what: string; patch: Partial<Config>; before: string[] | undefined; left: string[] | undefined }[] = [
    { what: "typing a token releases it", patch: { abs_api_token: "new" }, before: unread, left: ["openai_api_key", "custom_provider:goodreads"] },
    { what: "clearing a key releases it", patch: { openai_api_key: "" }, before: unread, left: ["abs_api_token", "custom_provider:goodreads"] },
    { what: "another field keeps the list", patch: { abs_library_id: "lib" }, before: unread, left: unread },
    { what: "nothing unread stays nothing", patch: { abs_api_token: "x" }, before: undefined, left: undefined },
  ];
  it.each(cases)("$what", ({ patch, before, left }) => {
    const copy: Config = { ...defaultConfig(), unread_secrets: before };
    const next = applyEdit(copy, patch);
    expect(next.unread_secrets).toEqual(left);
    expect(next).toMatchObject(patch);
    expect(copy.unread_secrets).toEqual(before);
  });
});

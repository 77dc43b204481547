import { defaultConfig } from "../testing/fakeBackend";
import { hasUnsavedEdits, saveFailureText } from "./draft";

describe("hasUnsavedEdits", () => {
  const held = defaultConfig();
  const cases: Array<{ name: string; copy: typeof held; want: boolean }> = [
    { name: "the held record itself", copy: held, want: false },
    { name: "an equal copy", copy: structuredClone(held), want: false },
    { name: "a changed field", copy: { ...held, abs_library_id: "lib_1" }, want: true },
    { name: "a set limit", copy: { ...held, concurrency_abs_push: 7 }, want: true },
    { name: "only the provider list", copy: { ...held, custom_providers: [] }, want: false },
    { name: "a cleared optional key written as null", copy: { ...held, openai_api_key: null }, want: held.openai_api_key != null },
  ];
  it.each(cases)("$name: $want", ({ copy, want }) => {
    expect(hasUnsavedEdits(copy, held)).toBe(want);
  });
});

describe("saveFailureText", () => {
  it.each([
    { error: "Could not keep the secrets in the credential store: locked", todo: /Unlock your keyring/ },
    { error: "Permission denied", todo: /Fix the cause above, then press Save Settings again\.$/ },
  ])("says what failed and what to do for $error", ({ error, todo }) => {
    const text = saveFailureText(error);
    expect(text.startsWith(`Your settings were not saved: ${error}.`)).toBe(true);
    expect(text).toContain("Your changes are kept on this page.");
    expect(text).toMatch(todo);
  });
});

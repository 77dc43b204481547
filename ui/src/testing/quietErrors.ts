// For a test that expects React to report an error: keeps the report (console.error and the
// window "error" event) out of the test output until the test ends.
export function quietExpectedErrors(): void {
  vi.spyOn(console, "error").mockImplementation(() => {});
  const quiet = (e: ErrorEvent) => e.preventDefault();
  window.addEventListener("error", quiet);
  onTestFinished(() => window.removeEventListener("error", quiet));
}

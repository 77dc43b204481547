#!/usr/bin/env bash
# Browser tests of the page: Debian's Chromium, driven by playwright-core, against
# `quillane-harness serve` with a throwaway HOME per test. Builds the page (ui/dist) and the
# test pages (toasts; Library progress displays) first. Screenshots go to build/e2e/. Runs itself inside tools/with-session.sh
# (private D-Bus with an unlocked keyring) when not already there.
# Tests that need a command this build does not answer yet are reported as skipped, naming it.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
if [ -z "${QP_IN_SESSION:-}" ]; then
  exec "$root/tools/with-session.sh" "$0" "$@"
fi
harness="$root/build/tools/harness/quillane-harness"
[ -x "$harness" ] || { echo "browser tests: $harness is not built"; exit 1; }
[ -x /usr/bin/chromium ] || { echo "browser tests: /usr/bin/chromium is missing (tools/setup.sh installs it)"; exit 1; }

mkdir -p "$root/build/e2e"
cd "$root/ui"
[ -d node_modules ] || npm ci --no-audit --no-fund --loglevel=error
npm run build --silent >/dev/null
for fixture in toast library; do
  npx vite build --config vite.fixtures.config.ts --mode "$fixture" --outDir "$root/build/e2e/$fixture-fixture" --logLevel error
done

cd "$root"
exec node --test --test-concurrency=1 --test-reporter=tap tests/e2e/*.test.mjs

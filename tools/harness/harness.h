// quillane-harness: the command table without the window, for tests.
//   invoke NAME [ARGS_JSON]  runs one command; broadcasts go to standard error as JSON lines
//                            {"event":...,"payload":...}; the result is the last line on standard
//                            output (exit 0), or the error text is (exit 1).
//   serve --port P [--root DIR] [--io-timeout SECONDS]
//                            serves the page and the commands on 127.0.0.1 only (see serve.cpp).
// Commands read their settings and cache from HOME / XDG_DATA_HOME, as the application does.
// Test-only: with QP_RECORD_WAITS set, retry back-off waits are written to standard error as
// {"wait_ms":N} lines instead of being slept.
// Test-only: QP_RESCAN_BOOK_LIMIT_MS replaces the rescan's time limit per book (30 s).
// Test-only: with QP_SELFTEST set, the extra command "__selftest_emit" {current, total} broadcasts
// one "selftest_progress" event from a task and answers null.
#pragma once

#include "main/invoke.h"

namespace harness {

// Runs a call: the test-only command when it is one, else the command table.
void dispatch(app::Call call);

// Runs `serve` with its arguments (after the word "serve"); returns the exit status.
int serve(int argc, char** argv);

}  // namespace harness

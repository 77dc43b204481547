// quillane-harness: the command table without the window, for tests.
//   invoke NAME [ARGS_JSON]  runs one command; broadcasts go to standard error as JSON lines
//                            {"event":...,"payload":...}; the result is the last line on standard
//                            output (exit 0), or the error text is (exit 1).
//   serve --port P [--root DIR]
//                            serves the page and the commands on 127.0.0.1 only (see serve.cpp).
// Commands read their settings and cache from HOME / XDG_DATA_HOME, as the application does.
#pragma once

namespace harness {

// Runs `serve` with its arguments (after the word "serve"); returns the exit status.
int serve(int argc, char** argv);

}  // namespace harness

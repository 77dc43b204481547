// Running an outside program by argument vector, never through a shell: the program is found on
// the search path, its standard input is empty, and its standard output and error are collected.
// Any thread may call run(); it blocks until the program exits.
#pragma once

#include <string>
#include <vector>

#include "platform/result.h"

namespace platform::process {

struct Exit {
  int code = -1;           // exit status; -1 when ended by a signal
  std::string out, err;    // everything written to standard output / standard error
};

// Starts argv[0] (looked up on PATH) with argv and waits for it. Fails with the operating
// system's text (for example "No such file or directory") when it cannot be started.
Result<Exit> run(const std::vector<std::string>& argv);

}  // namespace platform::process

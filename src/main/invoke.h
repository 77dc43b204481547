// The command surface: the fixed table of named commands, and invoke_handler, which finds a
// command by name, decodes its arguments and runs it, settling the call with the command's JSON
// result or its error text. Synchronous commands run on the thread that delivers the call (the
// main thread) before invoke_handler returns; serial commands (those that may wait on the
// settings file or the credential store) run on a pool thread, one at a time in the order the
// calls arrived; task commands run on the process-wide task pool and settle from a pool thread,
// in the order in which they finish.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "main/events.h"
#include "platform/json_record.h"
#include "platform/result.h"

namespace app {

// How a call ends: ok with the result as JSON text, or rejected with a plain error text.
struct Outcome {
  bool ok = false;
  std::string body;
};
// Settles one call; called exactly once, from the main thread (sync) or a pool thread (serial, task).
using Resolver = std::function<void(Outcome)>;

// One call from the page: the command name, its argument object as delivered (as JSON text read
// with platform::json::parse_written, so that a key given twice is still seen, or as a value
// tree), the window the call came from (may be null) and the resolver of the page's promise.
struct Call {
  std::string name;
  platform::json::Written args;
  events::Window window;
  Resolver resolve;
};

// Sync: on the calling thread. Serial: off it, one after another in arrival order. Task: on the
// pool, any number at once.
enum class Mode { Sync, Serial, Task };

// What a command's body answers: the result as JSON text, or its error text.
using Reply = platform::Result<std::string>;

// What a command's body is handed: its name, the argument object, and the calling window (null
// for the commands that do not take it).
struct Args {
  std::string_view command;
  const platform::json::Written& object;
  const events::Window& window;
};

using Handler = Reply (*)(const Args&);

// One row of the table. A row whose run is null is not wired in this build: calls to it are
// rejected with a plain error.
struct Command {
  std::string_view name;
  Mode mode;
  bool takes_window;
  Handler run;
};

// Every row of the table, ordered by name length.
std::span<const Command> command_table();

// The row with exactly this name (byte for byte), or null.
const Command* find_command(std::string_view name);

// Runs a call: false (and the call untouched) when the name is not in the table; otherwise true
// once the call is settled (sync) or its task started (task).
bool invoke_handler(Call call);

// invoke_handler, and for a name not in the table the rejection "Command {name} not found".
void dispatch(Call call);

// Runs call as the given command (sync or task, as the row says), whether or not the row is in
// the table.
void run_command(const Command& command, Call call);

}  // namespace app

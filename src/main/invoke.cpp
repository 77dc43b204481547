#include "main/invoke.h"

#include <exception>
#include <limits>
#include <utility>

#include "main/args.h"
#include "platform/tasks.h"

namespace app {
namespace {

using nlohmann::json;

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

Outcome run_body(const Command& command, const json& object, const events::Window& window) {
  static const events::Window kNoWindow;
  if (!command.run) {
    return {false, "Command " + std::string(command.name) + " is not available in this build"};
  }
  try {
    Args args{command.name, object, command.takes_window ? window : kNoWindow};
    Reply r = command.run(args);
    if (!r.ok()) return {false, r.error()};
    return {true, std::move(r).value()};
  } catch (const ArgError& e) {
    return {false, "invalid args `" + e.key + "` for command `" + std::string(command.name) +
                       "`: " + e.reason};
  } catch (const std::exception& e) {
    return {false, e.what()};
  } catch (...) {
    return {false, "command " + std::string(command.name) + " failed"};
  }
}

}  // namespace

std::string describe_unexpected(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + dump(v) + "`";
    case json::value_t::number_float: return "floating point `" + dump(v) + "`";
    case json::value_t::string: return "string " + dump(v);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "unexpected value";
  }
}

std::string invalid_type(const json& v, std::string_view expected) {
  return "invalid type: " + describe_unexpected(v) + ", expected " + std::string(expected);
}

platform::Result<std::uint32_t> Decode<std::uint32_t>::read(const json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
    return platform::Err{"invalid value: integer `" + std::to_string(n) + "`, expected u32"};
  }
  if (v.is_number_integer()) {  // a signed value, which a value built in code may hold even when >= 0
    const auto n = v.get<std::int64_t>();
    if (n >= 0 && n <= std::int64_t{std::numeric_limits<std::uint32_t>::max()}) return static_cast<std::uint32_t>(n);
    return platform::Err{"invalid value: integer `" + std::to_string(n) + "`, expected u32"};
  }
  return platform::Err{invalid_type(v, "u32")};
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

const json* find_arg(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string Encode<std::string>::write(const std::string& s) { return dump(json(s)); }
std::string Encode<json>::write(const json& j) { return dump(j); }
std::string Encode<nlohmann::ordered_json>::write(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

void run_command(const Command& command, Call call) {
  if (command.mode == Mode::Sync) {
    Outcome out = run_body(command, call.args, call.window);
    if (call.resolve) call.resolve(std::move(out));
    return;
  }
  // The task owns the call; nobody waits for it or keeps a handle to it.
  platform::tasks::spawn([command, call = std::move(call)]() mutable {
    Outcome out = run_body(command, call.args, call.window);
    if (call.resolve) call.resolve(std::move(out));
  });
}

bool invoke_handler(Call call) {
  const Command* command = find_command(call.name);
  if (!command) return false;
  run_command(*command, std::move(call));
  return true;
}

void dispatch(Call call) {
  const Command* command = find_command(call.name);
  if (!command) {
    if (call.resolve) call.resolve({false, "Command " + call.name + " not found"});
    return;
  }
  run_command(*command, std::move(call));
}

}  // namespace app

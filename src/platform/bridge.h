// The desktop bridge without GTK: reading a call the page posted, and the scripts that settle a
// call or deliver an event inside the page. Results travel as JSON.parse("<JSON text as a JS
// string literal>"), which the page parses much faster than an object literal. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/json_record.h"
#include "platform/result.h"

namespace platform::bridge {

// The only origin whose page may call commands: app://localhost.
inline constexpr std::string_view kAppOrigin = "app://localhost";

// One message the page posted: {"id": n, "kind": "invoke"|"dialog"|..., "name": text, "args": {...}}.
struct Message {
  std::uint64_t id = 0;
  std::string kind;
  std::string name;
  json::Written args;  // as written, repeated keys kept; an absent or null args is an empty object
};

// Reads a posted message; fails with a short reason when it is not one (a key of the message
// itself given twice included).
Result<Message> parse_message(std::string_view text);

// The id of a message as the page's bridge writes it (the "id" member first), read even when the
// rest of the text cannot be read, so that such a call can still be answered; none otherwise.
std::optional<std::uint64_t> leading_id(std::string_view text);

// A double-quoted JavaScript string literal holding the UTF-8 text s (ill-formed bytes become
// U+FFFD; control characters, U+2028 and U+2029 are escaped).
std::string js_string(std::string_view s);

// Script that settles call id: resolved with the JSON text, or rejected with the error text.
std::string settle_script(std::uint64_t id, bool ok, std::string_view body);

// Script that hands an event's JSON payload to the page's listeners of that name.
std::string event_script(std::string_view event, std::string_view payload_json);

// True when the address belongs to the app origin (app://localhost/...).
bool is_app_origin(std::string_view uri);

// True for an address that may be handed to the system browser (http, https, mailto).
bool is_external_link(std::string_view uri);

}  // namespace platform::bridge

// The credential store: secret texts kept in the Secret Service (GNOME Keyring, KWallet, ...)
// through libsecret, each under a scope (whose secrets they are, e.g. a settings file's path)
// and a name within it. Every call runs on a private GLib main context with a
// time-out, so a locked keyring waiting on a prompt, or a bus that never answers, can never
// hang the caller. Any thread may call these functions at any time.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform::secrets {

inline constexpr std::chrono::milliseconds kDefaultTimeout{5000};

// Stores secret under (scope, name), replacing any earlier one. Fails when no Secret Service
// answers.
Status store(std::string_view scope, std::string_view name, std::string_view secret,
             std::chrono::milliseconds timeout = kDefaultTimeout);

// The secret under (scope, name), or absent when there is none.
Result<std::optional<std::string>> read(std::string_view scope, std::string_view name,
                                        std::chrono::milliseconds timeout = kDefaultTimeout);

// Deletes the secret under (scope, name); a name with no secret is not an error.
Status remove(std::string_view scope, std::string_view name,
              std::chrono::milliseconds timeout = kDefaultTimeout);

// Every secret of the scope, by name, fetched in one round trip.
Result<std::map<std::string, std::string>> read_all(
    std::string_view scope, std::chrono::milliseconds timeout = kDefaultTimeout);

}  // namespace platform::secrets

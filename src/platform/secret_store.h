// The credential store: secret texts kept in the Secret Service (GNOME Keyring, KWallet, ...)
// through libsecret, each under a scope (whose secrets they are, e.g. a settings file's path).
// A scope holds single secrets by name and at most one document (one item holding many secrets,
// read and written in one call). Every call runs on a private GLib main context with a time-out,
// so a locked keyring waiting on a prompt, or a bus that never answers, can never hang the
// caller. Any thread may call these functions at any time.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform::secrets {

inline constexpr std::chrono::milliseconds kDefaultTimeout{5000};

// How every error text begins when no Secret Service is there at all (no bus, nobody owning the
// service's name), as opposed to one that is there but locked, slow or failing.
inline constexpr std::string_view kUnavailable = "No Secret Service (credential store) is available";

// True when an error text of this module says that no Secret Service is there.
bool is_unavailable(std::string_view error);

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

// Every single secret of the scope, by name, fetched in one round trip (not its document).
Result<std::map<std::string, std::string>> read_all(
    std::string_view scope, std::chrono::milliseconds timeout = kDefaultTimeout);

// Deletes every single secret of the scope in one call (not its document).
Status remove_all(std::string_view scope, std::chrono::milliseconds timeout = kDefaultTimeout);

// Stores text as the scope's document, replacing any earlier one.
Status store_document(std::string_view scope, std::string_view text,
                      std::chrono::milliseconds timeout = kDefaultTimeout);

// The scope's document, or absent when there is none.
Result<std::optional<std::string>> read_document(std::string_view scope,
                                                 std::chrono::milliseconds timeout = kDefaultTimeout);

// Deletes the scope's document; none is not an error.
Status remove_document(std::string_view scope, std::chrono::milliseconds timeout = kDefaultTimeout);

}  // namespace platform::secrets

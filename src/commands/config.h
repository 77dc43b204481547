// The settings commands of the command surface. Both run off the window's main thread, one call
// after another (they may wait on the credential store); neither keeps the settings between calls.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/record.h"
#include "platform/result.h"

namespace commands::config {

// What the page is told besides the record; each key is present only when it has something to
// say. The page hands unread_secrets back with the record it saves, less the secrets the user
// typed or cleared since.
struct PageNotes {
  std::vector<std::string> unread_secrets;
  std::optional<std::string> credential_store_error;  // the credential store did not answer
  std::optional<std::string> secrets_file;            // secrets are kept in this private file
  std::optional<std::string> settings_file;           // the settings file that could not be read
  std::optional<std::string> settings_file_error;     // and why; the defaults are shown instead
};

struct PageSettings {
  ::config::Config config;
  PageNotes notes;
};

// The settings from the file, or the defaults when they cannot be loaded for any reason (no
// home folder, unreadable file, invalid JSON, a required key missing), with notes saying why.
// Never fails.
PageSettings get_config();

// The page form: the record's compact JSON with the notes' keys appended.
std::string page_text(const PageSettings& settings);

// What the page is told after a save; absent when everything went to the credential store.
struct SaveNotes {
  std::optional<std::string> secrets_file;  // no Secret Service: the secrets went to this file
  std::optional<std::string> damaged_file;  // the unreadable settings file was kept here
};

// Writes the whole record as the settings file (secrets to the credential store); secrets
// named in keep that the record holds blank keep their stored values. Fails with the save's
// error text.
platform::Result<std::optional<SaveNotes>> save_config(const ::config::Config& config,
                                                       const std::vector<std::string>& keep);

constexpr auto describe(platform::record::Tag<PageNotes>) {
  using namespace platform::record;
  using T = PageNotes;
  return fields<T>("PageNotes", field("unread_secrets", &T::unread_secrets, omit_empty),
                   field("credential_store_error", &T::credential_store_error, omit_absent),
                   field("secrets_file", &T::secrets_file, omit_absent),
                   field("settings_file", &T::settings_file, omit_absent),
                   field("settings_file_error", &T::settings_file_error, omit_absent));
}

constexpr auto describe(platform::record::Tag<SaveNotes>) {
  using namespace platform::record;
  using T = SaveNotes;
  return fields<T>("SaveNotes", field("secrets_file", &T::secrets_file, omit_absent),
                   field("damaged_file", &T::damaged_file, omit_absent));
}

}  // namespace commands::config

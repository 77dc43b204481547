/*
 * Turns the outcome of loading and saving the settings into what the page is told: a failed load
 * becomes the defaults plus notes, while a failed save stays an error. The settings and their
 * notes are joined into one flat JSON object, so the two must not share a key.
 */
#include "commands/config.h"

#include "platform/json_record.h"

namespace commands::config {

PageSettings get_config() {
  auto loaded = ::config::load_config();
  if (!loaded.ok()) {
    PageSettings out{::config::Config::defaults(), {}};
    // The path lookup can fail as well; settings_file then stays absent and only the error text is
    // passed on.
    if (auto path = ::config::Config::get_config_path()) out.notes.settings_file = path.value().string();
    out.notes.settings_file_error = loaded.error();
    return out;
  }
  ::config::Loaded& l = loaded.value();
  PageSettings out{std::move(l.config), {}};
  out.notes.unread_secrets = std::move(l.report.unread_secrets);
  out.notes.credential_store_error = l.report.store_error;
  if (l.report.secrets_file) out.notes.secrets_file = l.report.secrets_file->string();
  return out;
}

std::string page_text(const PageSettings& settings) {
  std::string record = platform::json::to_text(settings.config);
  const std::string notes = platform::json::to_text(settings.notes);
  // Joining empty notes would leave a trailing comma, as in {"a":1,}, which is not valid JSON.
  if (notes == "{}") return record;
  // Both are objects: "{...}" + "{...}" -> "{...,...}".
  record.pop_back();
  record += ',';
  // Starting at index 1 skips the notes' opening brace, and their closing brace ends the joined
  // object: {"a":1} and {"b":2} give {"a":1,"b":2}.
  record.append(notes, 1, std::string::npos);
  return record;
}

platform::Result<std::optional<SaveNotes>> save_config(const ::config::Config& config,
                                                       const std::vector<std::string>& keep) {
  auto saved = ::config::save_config(config, keep);
  if (!saved.ok()) return platform::Err{saved.error()};
  const ::config::SaveReport& r = saved.value();
  if (!r.secrets_file && !r.damaged_kept) return std::optional<SaveNotes>();
  SaveNotes notes;
  if (r.secrets_file) notes.secrets_file = r.secrets_file->string();
  if (r.damaged_kept) notes.damaged_file = r.damaged_kept->string();
  return std::optional<SaveNotes>(std::move(notes));
}

}  // namespace commands::config

/*
 * Runs the commands that have a GPT model settle a book's title, authors or series. A command
 * loads the settings afresh, takes the OpenAI key from them, turns its request into the resolver's
 * input and wraps the answer in a response. Trouble with the settings or a missing key fails the
 * command itself, while a failed resolution comes back as an ordinary response with its success
 * flag false and the error text inside. The title commands also work out the book's author list
 * from the answer and the authors the request already had. No state is kept here between calls.
 */
#include "commands/title_resolver.h"

#include <utility>

#include "config/config.h"
#include "normalize/names.h"
#include "platform/log.h"

namespace commands::title_resolver {
namespace {

constexpr const char* kNoKey = "OpenAI API key not configured. Please set it in Settings.";
constexpr const char* kEmptyKey = "OpenAI API key is empty. Please set it in Settings.";

platform::Result<config::Config> load_settings() {
  auto settings = config::Config::load();
  if (!settings) return platform::Err{config::load_failure_text(settings.error())};
  return std::move(settings).value();
}

// The key of the settings, or the command's error for a missing or empty one.
platform::Result<std::string> required_key(const config::Config& settings) {
  // An absent key and a present but empty one get different messages; the key is dereferenced only
  // after the first check.
  if (!settings.openai_api_key) return platform::Err{kNoKey};
  if (settings.openai_api_key->empty()) return platform::Err{kEmptyKey};
  return *settings.openai_api_key;
}

// The settings' key for the title and series commands, or the command's error.
platform::Result<std::string> key_from_settings() {
  auto settings = load_settings();
  if (!settings) return platform::Err{settings.error()};
  return required_key(settings.value());
}

// Fields are filled by position, so this order must follow the declaration of TitleResolverInput.
// The request's current_authors list is not passed on; only authors_after reads it.
tr::TitleResolverInput to_input(const ResolveTitleRequest& r) {
  return tr::TitleResolverInput{r.filename,       r.folder_name,    r.folder_path,      r.current_title,
                                r.current_author, r.current_series, r.current_sequence, r.additional_context};
}

// An answer below this confidence gives its suggestion, when it has one.
constexpr std::uint8_t kSureConfidence = 50;

// The book's authors after the answer: see ResolveTitleResponse::authors.
std::optional<std::vector<std::string>> authors_after(const ResolveTitleRequest& request,
                                                      const tr::TitleResolverOutput& out) {
  // With a suggestion "B" and an author "A", confidence 49 picks "B" and 50 picks "A". An absent
  // or empty suggestion leaves "A" in place however low the confidence is.
  const bool unsure = out.confidence < kSureConfidence && out.suggested_author && !out.suggested_author->empty();
  const std::optional<std::string>& named = unsure ? out.suggested_author : out.author;
  // No usable name means no author list in the response, rather than an empty one.
  if (!named || named->empty()) return std::nullopt;
  std::vector<std::string> current = request.current_authors;
  // The single author text is split into people only when the request brought no list; a given
  // list wins.
  if (current.empty() && request.current_author) current = normalize::split_people(*request.current_author);
  return normalize::authors_after_answer(current, *named);
}

ResolveTitleResponse to_response(const ResolveTitleRequest& request, platform::Result<tr::TitleResolverOutput> r) {
  if (!r) return ResolveTitleResponse{false, std::nullopt, r.error()};
  // Must come before the return below, which moves the output out of r.
  auto authors = authors_after(request, r.value());
  return ResolveTitleResponse{true, std::move(r).value(), std::nullopt, std::move(authors)};
}

}  // namespace

platform::Result<ResolveTitleResponse> resolve_title(const ResolveTitleRequest& request, bool force) {
  auto key = key_from_settings();
  if (!key) return platform::Err{key.error()};
  auto r = tr::resolve_title_with_gpt(to_input(request), key.value(), tr::kGptTimeout, force);
  // The log lines read r here because the return at the end moves it away.
  if (r) {
    platform::log::line("   ✅ Title resolved: \"" + r->title + "\"");
    if (r->author) platform::log::line("      Author: " + *r->author);
  } else {
    platform::log::line("   ❌ Title resolution failed: " + r.error());
  }
  return to_response(request, std::move(r));
}

platform::Result<ResolveTitlesBatchResponse> resolve_titles_batch_cmd(const ResolveTitlesBatchRequest& request) {
  auto key = key_from_settings();
  if (!key) return platform::Err{key.error()};
  std::vector<tr::TitleResolverInput> inputs;
  inputs.reserve(request.items.size());
  for (const ResolveTitleRequest& item : request.items) inputs.push_back(to_input(item));
  ResolveTitlesBatchResponse out;
  std::size_t i = 0;
  // Results are paired with request items by position alone, so the resolver must answer in input
  // order and with no more results than inputs.
  for (auto& r : tr::resolve_titles_batch(inputs, key.value())) {
    ++(r ? out.success_count : out.failed_count);
    out.results.push_back(to_response(request.items[i++], std::move(r)));
  }
  platform::log::line("✅ Batch complete: " + std::to_string(out.success_count) + " success, " +
                      std::to_string(out.failed_count) + " failed");
  return out;
}

platform::Result<ResolveTitleResponse> quick_title_cleanup(const std::string& title,
                                                           const std::optional<std::string>& author) {
  auto settings = load_settings();
  if (!settings) return platform::Err{settings.error()};
  if (!settings->openai_api_key) return platform::Err{"OpenAI API key not configured"};
  tr::TitleResolverInput input;
  input.current_title = title;
  input.current_author = author;
  // Only the author is filled in, since to_response reads nothing but the request's authors.
  ResolveTitleRequest request;
  request.current_author = author;
  return to_response(request, tr::resolve_title_with_gpt(input, *settings->openai_api_key));
}

platform::Result<ResolveSeriesResponse> resolve_series(const ResolveSeriesRequest& request) {
  // Loads the settings directly instead of through key_from_settings, because the resolver needs
  // the whole configuration besides the key.
  auto settings = load_settings();
  if (!settings) return platform::Err{settings.error()};
  auto key = required_key(settings.value());
  if (!key) return platform::Err{key.error()};
  platform::log::line("📚 Resolving series for: \"" + request.title + "\" by " + request.author);
  const series_resolver::SeriesResolverInput input{request.title, request.author, request.current_series,
                                                   request.current_sequence};
  auto r = series_resolver::resolve_series_with_abs_and_gpt(input, settings.value(), key.value());
  if (!r) {
    platform::log::line("   ❌ Series resolution failed: " + r.error());
    return ResolveSeriesResponse{false, std::nullopt, r.error()};
  }
  // Finding no series still counts as success. The "?" for a missing sequence appears only in the
  // log; the response keeps it absent.
  if (!r->series)
    platform::log::line("   ℹ️ No series found (standalone book)");
  else
    platform::log::line("   ✅ Series resolved: " + *r->series + " #" + r->sequence.value_or("?"));
  return ResolveSeriesResponse{true, std::move(r).value(), std::nullopt};
}

}  // namespace commands::title_resolver

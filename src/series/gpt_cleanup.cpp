/*
 * Turns a book's raw series entries into its final list. The entries pass through the rule-based
 * processor first; if the result still looks ambiguous and a key is set, it is written into a
 * prompt, sent to the model, and the JSON answer is turned back into entries. Until that answer
 * has been read and found non-empty, the processor's list remains the result. Nothing is kept
 * between calls.
 */
#include "series/gpt_cleanup.h"

#include <utility>

#include "platform/json_record.h"
#include "platform/log.h"
#include "scanner/processor.h"
#include "series/processor.h"

namespace series {
namespace {

constexpr const char* kModel = "gpt-5-nano";
constexpr std::uint32_t kMaxTokens = 1000;

// One line per entry: - "Name" #seq (from Source).
std::string source_lines(const std::vector<SeriesInfo>& series) {
  std::string out;
  for (const SeriesInfo& s : series) {
    // The line break goes before each entry but the first, so the text ends without one and the
    // prompt adds its own blank line after the list.
    if (!out.empty()) out += "\n";
    out += "- \"" + s.name + "\"";
    if (s.sequence) out += " #" + *s.sequence;
    if (s.source) out += " (from " + std::string(scanner::types::display_name(*s.source)) + ")";
  }
  return out;
}

}  // namespace

std::string build_cleanup_prompt(const std::vector<SeriesInfo>& series, const std::string& title,
                                 const std::string& author, const std::optional<std::string>& language) {
  // The same word fills the "Language:" line and rule 1, so the two cannot disagree; a book
  // without a language is cleaned as English.
  const std::string lang = language.value_or("English");
  // The sample answer at the end must keep the field names that the describe functions in the
  // header read. Its sequences are quoted because a bare number does not read and would send the
  // whole answer to the fallback.
  return "Clean up this audiobook's series metadata.\n"
         "\n"
         "Book: \"" + title + "\" by " + author + "\n"
         "Language: " + lang + "\n"
         "\n"
         "Raw series data from multiple sources:\n" +
         source_lines(series) +
         "\n"
         "\n"
         "RULES:\n"
         "1. REMOVE foreign language series names (keep " + lang + " only)\n"
         "2. NORMALIZE names to canonical forms:\n"
         "   - \"Rebus\", \"John Rebus\", \"Inspector Rebus Mysteries\" → \"Inspector Rebus\"\n"
         "   - \"The X Series\" → \"X\" (remove \"The\" prefix and \"Series\" suffix)\n"
         "3. REMOVE exact duplicates (same series, different spellings/case)\n"
         "4. IDENTIFY the PRIMARY series (main series for this book, not a subseries)\n"
         "5. KEEP valid subseries separate (e.g., \"Discworld\" and \"Discworld - City Watch\" are both valid)\n"
         "6. PRESERVE sequence numbers - prefer the most specific one\n"
         "7. REJECT standalone subseries indicators (\"Rincewind\", \"Witches\", \"Death\" alone are invalid)\n"
         "8. REJECT generic/marketing series (\"Bestseller\", \"Timeless Classics\", etc.)\n"
         "\n"
         "Return ONLY valid JSON:\n"
         "{\"series\": [{\"name\": \"Series Name\", \"sequence\": \"1\", \"is_primary\": true}, "
         "{\"name\": \"Subseries\", \"sequence\": \"2\", \"is_primary\": false}]}";
}

std::vector<SeriesInfo> cleanup_series_with_gpt(const std::vector<SeriesInfo>& processed, const std::string& title,
                                                const std::string& author, const std::optional<std::string>& language,
                                                const std::string& api_key, std::chrono::milliseconds timeout) {
  const std::string prompt = build_cleanup_prompt(processed, title, author, language);
  auto call = scanner::processor::call_gpt_api_within(timeout, prompt, api_key, kModel, kMaxTokens);
  if (call.timed_out) {
    platform::log::line("   ⚠️ GPT series cleanup timed out");
    return processed;
  }
  if (!call.reply) {
    platform::log::line("   ⚠️ GPT series cleanup failed: " + call.reply.error());
    return processed;
  }
  auto answer = platform::json::read_text<GptSeriesResponse>(call.reply.value());
  if (!answer) {
    platform::log::line("   ⚠️ GPT series parse error: " + answer.error() + ", keeping originals");
    return processed;
  }
  // An empty answer is not taken to mean "no series", since that would wipe out entries the rules
  // had accepted. The log line is skipped when there was nothing to lose.
  if (answer->series.empty()) {
    if (!processed.empty()) platform::log::line("   ⚠️ GPT returned empty series, keeping originals");
    return processed;
  }
  std::vector<SeriesInfo> cleaned;
  cleaned.reserve(answer->series.size());
  // The entry's source becomes Gpt, whichever provider the name first came from. The strings are
  // moved out, so `answer` must not be read for them after this loop.
  for (GptCleanedSeries& s : answer->series)
    cleaned.push_back(SeriesInfo{std::move(s.name), std::move(s.sequence), scanner::types::MetadataSource::Gpt});
  // The sizes are unsigned, so the difference is taken only when the list shrank, as in 5 → 2 with
  // 3 removed; after a longer answer it would wrap round.
  if (cleaned.size() < processed.size())
    platform::log::line("   🤖 GPT series cleanup: " + std::to_string(processed.size()) + " → " +
                        std::to_string(cleaned.size()) + " series (removed " +
                        std::to_string(processed.size() - cleaned.size()) + ")");
  return cleaned;
}

std::vector<SeriesInfo> process_with_gpt_fallback(const std::vector<SeriesInfo>& series, const std::string& title,
                                                  const std::string& author, const config::Config& settings,
                                                  const std::optional<std::string>& language,
                                                  std::chrono::milliseconds timeout) {
  std::optional<std::string_view> lang;
  if (language) lang = *language;
  // With no author passed, the processor skips its author-as-series check; here the author goes
  // only into the model's prompt.
  std::vector<SeriesInfo> processed = processor().process_with_author(series, title, std::nullopt, lang);
  const std::optional<std::string>& key = settings.openai_api_key;
  // `!key` has to come first, because the next test and the call below dereference the key.
  if (!key || key->empty() || !needs_gpt_cleanup(processed)) return processed;
  platform::log::line("   🤖 Series needs GPT cleanup (" + std::to_string(processed.size()) +
                      " series with ambiguity)");
  return cleanup_series_with_gpt(processed, title, author, language, *key, timeout);
}

}  // namespace series

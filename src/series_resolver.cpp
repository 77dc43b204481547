/*
 * Finds a book's canonical series and position by combining a metadata search with a language
 * model. The first series the search returns goes into the prompt as a hint and is kept as the
 * fallback for the model's answer. The reply is read as JSON, then by pattern if that fails, and
 * only then is the search result used on its own. An error comes back only when neither the model
 * nor the search gave something usable. The confidence and notes of the output tell which of these
 * paths produced it.
 */
#include "series_resolver.h"

#include <utility>
#include <vector>

#include "abs_search.h"
#include "platform/json_record.h"
#include "platform/log.h"
#include "platform/regex.h"
#include "platform/text.h"
#include "scanner/processor.h"

namespace series_resolver {
namespace {

constexpr const char* kModel = "gpt-5-nano";
constexpr std::uint32_t kMaxTokens = 1000;
// Used when a readable answer names no confidence. The fixed values below it rank the other paths:
// 70 for the provider after a failed model call, 60 for the provider after an unreadable reply,
// and 50 for fields picked out of a broken reply.
constexpr std::uint8_t kDefaultConfidence = 80;
constexpr std::uint8_t kProviderConfidence = 60;
constexpr std::uint8_t kPartialConfidence = 50;
// Applies when the call fails for another reason as well, not just on a time-out.
constexpr std::uint8_t kProviderOnTimeoutConfidence = 70;

constexpr std::string_view kPromptOpening =
    "Determine the CANONICAL series name and book number for this audiobook.\n"
    "\n"
    "INPUT:\n";

// Opens with the line breaks that end the last input line, as the joined lines carry none. The key
// names in the sample must stay in step with the patterns in parse_series_response, which look for
// "series" and "sequence".
constexpr std::string_view kPromptClosing =
    "\n\n"
    "RULES:\n"
    "1. SERIES NAME: Use the official, canonical series name\n"
    "   - \"The Wheel of Time\" not \"Wheel of Time\"\n"
    "   - \"A Song of Ice and Fire\" not \"Game of Thrones\"\n"
    "   - \"The Stormlight Archive\" not \"Stormlight\"\n"
    "\n"
    "2. SEQUENCE NUMBER: Determine the correct position\n"
    "   - Prequels: Use 0 or 0.5 (e.g., \"New Spring\" is Wheel of Time #0)\n"
    "   - Novellas between books: Use decimals (e.g., Edgedancer is Stormlight #2.5)\n"
    "   - Split audiobooks: Use letters if needed (e.g., 14a, 14b)\n"
    "   - Regular books: Just the number (1, 2, 3...)\n"
    "\n"
    "3. If Audible data is provided, VALIDATE it:\n"
    "   - Correct any spelling/capitalization issues\n"
    "   - Fix incorrect sequence numbers (Audible sometimes gets novellas wrong)\n"
    "\n"
    "4. If this is a STANDALONE book (not part of a series):\n"
    "   - Return series: null, sequence: null\n"
    "\n"
    "Return ONLY valid JSON:\n"
    "{\"series\":\"Series Name\",\"sequence\":\"1\",\"confidence\":90,\"notes\":\"brief explanation\"}";

std::string in_quotes(const std::string& value) { return "\"" + value + "\""; }

// The answer read from the reply. The record reader takes a position from a text or a number;
// this makes the empty text no position and names the kinds a position may have.
platform::Result<GptSeriesResponse> deserialize_sequence(platform::Result<GptSeriesResponse> read) {
  if (!read) {
    std::string message = read.error();
    static constexpr std::string_view kReaderKinds = "expected a string or integer";
    // Widens the reader's wording, since null is accepted here too; a message without that phrase
    // passes through unchanged.
    if (const std::size_t at = message.find(kReaderKinds); at != std::string::npos)
      message.replace(at, kReaderKinds.size(), "expected a string, number, or null");
    return platform::Err{std::move(message)};
  }
  if (read->sequence && read->sequence->empty()) read->sequence.reset();
  return read;
}

// The result that stands on the provider's values alone.
SeriesResolverOutput from_provider(const std::optional<std::string>& audible_series,
                                   const std::optional<std::string>& audible_sequence, std::uint8_t confidence,
                                   std::string notes) {
  // The provider's pair is written twice, as the result and as the record of what the provider
  // said. The values are positional and share a type, so the compiler would not notice a swap.
  return SeriesResolverOutput{audible_series, audible_sequence, audible_series, audible_sequence, confidence,
                              std::move(notes)};
}

}  // namespace

std::string build_series_prompt(const SeriesResolverInput& input, const std::optional<std::string>& audible_series,
                                const std::optional<std::string>& audible_sequence) {
  std::vector<std::string> lines = {"Title: " + in_quotes(input.title), "Author: " + in_quotes(input.author)};
  // An absent value gets no line at all, so the prompt has between two and six input lines and no
  // empty quotes that the model might take for data.
  if (audible_series) lines.push_back("Audible series: " + in_quotes(*audible_series));
  if (audible_sequence) lines.push_back("Audible sequence: " + in_quotes(*audible_sequence));
  if (input.current_series) lines.push_back("Current metadata series: " + in_quotes(*input.current_series));
  if (input.current_sequence) lines.push_back("Current metadata sequence: " + in_quotes(*input.current_sequence));
  std::string prompt(kPromptOpening);
  for (std::size_t i = 0; i < lines.size(); ++i) prompt += (i ? "\n" : "") + lines[i];
  prompt += kPromptClosing;
  return prompt;
}

platform::Result<SeriesResolverOutput> parse_series_response(const std::string& reply,
                                                             const std::optional<std::string>& audible_series,
                                                             const std::optional<std::string>& audible_sequence) {
  auto answer = deserialize_sequence(platform::json::read_text<GptSeriesResponse>(reply));
  if (answer) {
    GptSeriesResponse& a = answer.value();
    // Logged before the moves below, which empty the answer's strings.
    platform::log::line("   ✅ Series resolved: " + platform::log::opt(a.series) + " #" +
                        platform::log::opt(a.sequence));
    SeriesResolverOutput out;
    // An empty name is treated like null. An answer without a series is still a success: the
    // prompt asks for null when the book stands alone.
    if (a.series && !a.series->empty()) out.series = std::move(a.series);
    out.sequence = std::move(a.sequence);
    out.audible_series = audible_series;
    out.audible_sequence = audible_sequence;
    out.confidence = a.confidence.value_or(kDefaultConfidence);
    out.notes = std::move(a.notes);
    return out;
  }

  const std::string& reason = answer.error();
  platform::log::line("   ⚠️ GPT series parse error: " + reason);
  platform::log::line("   📝 Raw response: " + reply);
  // Rescues a reply that is not valid JSON, such as one cut off after
  // {"series":"Dune","sequence":2, which yields "Dune" and "2". An unquoted null does not match
  // the pattern; a quoted one is sorted out by the next test.
  const auto series = platform::regex::cached(R"re("series"\s*:\s*"([^"]+)")re").find(reply);
  if (series && series->group(1) != "null") {
    SeriesResolverOutput out;
    out.series = std::string(series->group(1));
    // The quotes are optional, so "2.5" and 2.5 both give 2.5. An unquoted null is captured as
    // text, with blanks before a closing brace, which is why it is trimmed before the comparison.
    if (const auto seq = platform::regex::cached(R"re("sequence"\s*:\s*"?([^",}]+)"?)re").find(reply)) {
      std::string position = platform::text::trim(seq->group(1));
      if (!position.empty() && position != "null") out.sequence = std::move(position);
    }
    out.audible_series = audible_series;
    out.audible_sequence = audible_sequence;
    out.confidence = kPartialConfidence;
    out.notes = "Partial parse - check results";
    return out;
  }
  // Comes after the pattern search, so a series name found in a broken reply wins over the
  // provider's.
  if (audible_series)
    return from_provider(audible_series, audible_sequence, kProviderConfidence, "GPT parse failed, using Audible data");
  return platform::Err{"Failed to parse series response: " + reason};
}

platform::Result<SeriesResolverOutput> resolve_series_with_abs_and_gpt(const SeriesResolverInput& input,
                                                                       const config::Config& settings,
                                                                       const std::string& api_key,
                                                                       std::chrono::milliseconds timeout) {
  platform::log::line("📚 Series resolver starting for: " + in_quotes(input.title) + " by " + input.author);
  std::optional<std::string> audible_series, audible_sequence;
  // `timeout` is not passed to this search; it limits the model call alone.
  if (auto hit = abs_search::search_metadata_waterfall(settings, input.title, input.author);
      hit && !hit->series.empty()) {
    // Name and position come from the same entry, so the number belongs to the series it is shown
    // with.
    audible_series = hit->series.front().series;
    audible_sequence = hit->series.front().sequence;
  }
  if (audible_series)
    platform::log::line("   ✅ Audible found series: " + in_quotes(*audible_series) + " #" +
                        platform::log::opt(audible_sequence));
  else
    platform::log::line("   ⚠️ Audible did not return series info");

  const std::string prompt = build_series_prompt(input, audible_series, audible_sequence);
  auto call = scanner::processor::call_gpt_api_within(timeout, prompt, api_key, kModel, kMaxTokens);
  if (call.timed_out) {
    // Without a provider series there is nothing to fall back on, so the time-out becomes the
    // caller's error; the failure branch below follows the same rule.
    if (!audible_series) return platform::Err{"Series resolution timed out"};
    platform::log::line("   ⚠️ GPT timed out but using Audible data");
    return from_provider(audible_series, audible_sequence, kProviderOnTimeoutConfidence,
                         "GPT timed out, using Audible data");
  }
  if (!call.reply) {
    const std::string& e = call.reply.error();
    if (!audible_series) return platform::Err{"Series resolution failed: " + e};
    platform::log::line("   ⚠️ GPT failed but using Audible data: " + e);
    return from_provider(audible_series, audible_sequence, kProviderOnTimeoutConfidence,
                         "GPT validation failed (" + e + "), using Audible data");
  }
  return parse_series_response(call.reply.value(), audible_series, audible_sequence);
}

}  // namespace series_resolver

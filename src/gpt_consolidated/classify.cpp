/*
 * Classifies a book by sending its metadata to the model and turning the JSON reply into a
 * ClassifyOutput. classify_book asks the classification cache first, with a key made from title
 * and author, so a changed description or genre list still hits. On a miss the built prompt goes
 * to the GPT client, whose stored replies are keyed by model and prompt, and a parsed result is
 * stored for later calls.
 */
#include "gpt_consolidated/classify.h"

#include "cache/cache.h"
#include "cache/keys.h"
#include "platform/log.h"
#include "platform/text.h"
#include "scanner/processor.h"

namespace gpt_consolidated {
namespace {

constexpr const char* kModel = "gpt-4o-mini";
constexpr std::uint32_t kMaxTokens = 3000;
constexpr std::size_t kDescriptionChars = 800;

}  // namespace

std::string build_classify_prompt(const ClassifyInput& in) {
  std::string p = classification_system_text();
  p += "\n\n═══ BOOK TO CLASSIFY ═══\n\n";
  p += "Title: " + in.title + "\nAuthor: " + in.author + "\n";
  if (in.description) {
    p += "Description: ";
    p += platform::text::first_chars(*in.description, kDescriptionChars);
    p += "\n";
  }
  if (!in.genres.empty()) {
    p += "Current Genres: ";
    for (std::size_t i = 0; i < in.genres.size(); ++i) p += (i ? ", " : "") + in.genres[i];
    p += "\n";
  }
  if (in.narrator) p += "Narrator: " + *in.narrator + "\n";
  // Whole hours, then the rest: 754 minutes reads "12h 34m", and 45 minutes "0h 45m".
  if (in.duration_minutes)
    p += "Duration: " + std::to_string(*in.duration_minutes / 60) + "h " + std::to_string(*in.duration_minutes % 60) +
         "m\n";
  if (in.series_name) {
    p += "Series: " + *in.series_name;
    // A sequence number without a series name is left out of the prompt.
    if (in.series_sequence) p += " #" + *in.series_sequence;
    p += "\n";
  }
  if (in.year) p += "Published: " + *in.year + "\n";
  if (in.publisher) p += "Publisher: " + *in.publisher + "\n";
  p += "\nReturn the classification JSON.";
  return p;
}

platform::Result<ClassifyOutput> classify_book(const ClassifyInput& input, const std::string& api_key, bool force) {
  const std::string key = cache::key_classify(input.title, input.author);
  // Force skips only this lookup; the new result still replaces the cached one at the end.
  if (force) {
    platform::log::line("   🔄 Force fresh classification for '" + input.title + "'");
  } else if (auto hit = cache::get<ClassifyOutput>(key)) {
    platform::log::line("   📦 Using cached classification for '" + input.title + "'");
    return std::move(*hit);
  }

  const std::string prompt = build_classify_prompt(input);
  // Passing force on keeps the client from answering with its own stored reply to the same prompt.
  auto reply = scanner::processor::call_gpt_api(prompt, api_key, kModel, kMaxTokens, {}, nullptr, force);
  if (!reply) return platform::Err{"Classification GPT error: " + reply.error()};
  auto parsed = parse_classify_response(reply.value());
  if (!parsed) {
    // Kept, this reply would fail every later run (forced ones too) without asking the model.
    (void)cache::remove(cache::key_gpt(kModel, prompt));
    return parsed;
  }
  (void)cache::set(key, parsed.value());
  return parsed;
}

}  // namespace gpt_consolidated

/*
 * Builds a description prompt, sends it to the model and reads back a cleaned or newly written
 * text. The length of the existing description picks the prompt: long enough text is validated,
 * anything else leads to generation. The reply is then read as JSON or, failing that, as plain
 * prose. Both ways apply the same minimum length, and where the model gives no flags, they follow
 * from whether the book had a description.
 */
#include "gpt_consolidated/description.h"

#include <nlohmann/json.hpp>

#include "cache/cache.h"
#include "cache/keys.h"
#include "gpt_consolidated/parse.h"
#include "platform/json_lookup.h"
#include "platform/json_record.h"
#include "platform/text.h"
#include "scanner/processor.h"

namespace gpt_consolidated {
namespace {

// Serves twice: as the least existing text worth validating and as the least reply text accepted.
// It counts bytes, so accented letters weigh more than one.
constexpr std::size_t kMinBytes = 50;
constexpr std::uint32_t kMaxTokens = 800;
constexpr const char* kModel = "gpt-4o-mini";
// process_description recognises this failure by comparing the text, so producer and check must
// share the constant.
constexpr std::string_view kParseFailed = "Failed to parse description response";

constexpr std::string_view kValidationRules =
    "\n\nSTEP 1 - VALIDATE: Check for these problems:\n"
    "- WRONG BOOK: the description is about a different book\n"
    "- GARBAGE: placeholder text, encoding errors, HTML, copy-paste errors\n"
    "- PROMOTIONAL ONLY: only marketing, no actual content about the book\n"
    "- IN MEDIAS RES: starts mid-story as if the reader knows the earlier books\n\n"
    "STEP 2 - FIX OR REPLACE:\n"
    "- If valid: clean it. Remove HTML, promotional text, \"Narrated by...\" lines and review quotes. "
    "Keep the core plot summary. If it opens in medias res, add the context a new reader needs.\n"
    "- If invalid: replace it with a new description written from your knowledge of this book.\n\n"
    "RULES:\n"
    "- Target 150-300 characters\n"
    "- Third person, present tense\n"
    "- Plot and premise, not praise\n"
    "- Must work as a standalone introduction for new readers\n\n"
    "Return ONLY JSON:\n"
    "{\"was_valid\": true/false, \"invalid_reason\": \"reason or null\", "
    "\"description\": \"the final clean description\", \"was_generated\": false}";

// Asks for the same four JSON keys as the validation rules, so one parser reads the replies to
// both prompts.
constexpr std::string_view kGenerationRules =
    "\n\nRULES:\n"
    "1. 2-3 sentences summarizing the premise\n"
    "2. Third person, present tense\n"
    "3. Factual: only what is known about this book\n"
    "4. Target 150-250 characters\n"
    "5. Plot and premise, not praise\n"
    "6. If you do not know this book well, write a generic but accurate description based on the genre\n\n"
    "Return ONLY JSON:\n"
    "{\"was_valid\": false, \"invalid_reason\": \"no existing description\", "
    "\"description\": \"your generated description\", \"was_generated\": true}";

// Trimmed of white space, then of every double quote at both ends.
std::string cleaned(std::string_view s) {
  std::string t = platform::text::trim(s);
  // Quotes go after the outer white space, since a quote behind a trailing newline would not be at
  // the end. White space inside the quotes stays.
  std::string_view v = t;
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  // The view points into the local string, so the result has to be a copy.
  return std::string(v);
}

std::string genre_text(const std::vector<std::string>& genres) {
  // Gives the prompt's genre line a word to show when the book has no genres.
  if (genres.empty()) return "Unknown";
  std::string out;
  for (const auto& g : genres) {
    if (!out.empty()) out += ", ";
    out += g;
  }
  return out;
}

// Only a real JSON boolean counts; the string "true" gives none, and the caller's default applies.
std::optional<bool> bool_member(const nlohmann::json& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  const auto it = v.find(key);
  if (it == v.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace

std::string build_description_prompt(std::string_view title, std::string_view author,
                                     const std::vector<std::string>& genres,
                                     const std::optional<std::string>& description) {
  const std::string g = genre_text(genres);
  std::string p;
  // Trimming serves this test alone: 60 bytes with 15 of white space at the ends count as 45 and
  // lead to generation. A text that passes goes into the prompt untrimmed.
  if (description && platform::text::trim(*description).size() >= kMinBytes) {
    p += "Analyze and process this audiobook description.\n\nBOOK INFO:\nTitle: \"";
    p += title;
    p += "\"\nAuthor: ";
    p += author;
    p += "\nGenres: " + g + "\n\nEXISTING DESCRIPTION:\n" + *description;
    p += kValidationRules;
  } else {
    p += "Write a brief audiobook description for \"";
    p += title;
    p += "\" by ";
    p += author;
    p += ".\nGenre: " + g;
    p += kGenerationRules;
  }
  return p;
}

platform::Result<DescriptionOutput> process_description(const std::string& title, const std::string& author,
                                                        const std::vector<std::string>& genres,
                                                        const std::optional<std::string>& description,
                                                        const std::string& api_key, bool fresh) {
  // Kept in a variable because the same text is needed again below to form the key of the stored
  // reply.
  const std::string prompt = build_description_prompt(title, author, genres, description);
  auto reply = scanner::processor::call_gpt_api(prompt, api_key, kModel, kMaxTokens, {}, nullptr, fresh);
  if (!reply) return platform::Err{"Description GPT error: " + reply.error()};
  // The second argument is true only when the book had no description at all, not when it had a
  // short one.
  auto out = parse_description_response(reply.value(), !description.has_value());
  // A stored reply that cannot be read would fail every later call without asking the model.
  if (!out && out.error() == kParseFailed) (void)cache::remove(cache::key_gpt(kModel, prompt));
  return out;
}

platform::Result<DescriptionOutput> parse_description_response(std::string_view reply, bool no_description) {
  const std::string body = extract_json(reply);
  auto written = platform::json::parse_written(body);
  if (!written) {
    // Cleans the whole reply rather than the extracted body, so prose around a brace is not lost.
    std::string text = cleaned(reply);
    if (text.size() < kMinBytes) return platform::Err{std::string(kParseFailed)};
    // Prose carries no flags, so they come from the input: with a description it counts as valid
    // and not generated, without one the reverse.
    return DescriptionOutput{std::move(text), std::nullopt, !no_description, no_description};
  }
  const nlohmann::json v = platform::json::tree_of(written.value());
  std::optional<std::string> candidate = platform::json::text_member(v, "description");
  // The other keys are tried only when no text is found under the one before; a description that
  // is present but too short does not fall through to "text".
  if (!candidate) candidate = platform::json::text_member(v, "text");
  if (!candidate) candidate = platform::json::text_member(v, "content");
  std::string text = cleaned(candidate.value_or(""));
  // A reply with none of the three keys ends here too, as an empty text. The error differs from
  // kParseFailed, so process_description leaves the stored reply in place.
  if (text.size() < kMinBytes) return platform::Err{"Generated description too short"};
  // Flags the model did give win over the defaults, each on its own.
  return DescriptionOutput{std::move(text), platform::json::text_member(v, "invalid_reason"),
                           bool_member(v, "was_valid").value_or(!no_description),
                           bool_member(v, "was_generated").value_or(no_description)};
}

}  // namespace gpt_consolidated

#include "gpt_consolidated/description.h"

#include <string_view>

#include "gpt_consolidated/reply.h"
#include "platform/json_record.h"
#include "platform/text.h"
#include "scanner/processor.h"

namespace gpt_consolidated {

namespace {

constexpr std::string_view kValidationRules = R"TXT(

STEP 1 - VALIDATE: Check for these problems:
- WRONG BOOK: The description is about a different book
- GARBAGE: Placeholder text, encoding errors, HTML, copy-paste errors
- PROMOTIONAL ONLY: No actual content about the book
- IN MEDIAS RES: Starts mid-story assuming the reader knows earlier books

STEP 2 - FIX OR REPLACE:
- If valid: clean it (remove HTML, promotional text, "Narrated by..." lines, review quotes), keep core plot summary, add context to a mid-story opening
- If invalid: write a new description from your knowledge of the book

RULES:
- Target 150-300 characters
- Third person, present tense
- Plot/premise, not praise
- Must work as a standalone introduction for new readers

Return ONLY JSON:
{"was_valid": true/false, "invalid_reason": "reason or null", "description": "the final clean description", "was_generated": false})TXT";

constexpr std::string_view kGenerationRules = R"TXT(

RULES:
1. Write 2-3 sentences summarizing the book's premise
2. Use third person, present tense
3. Be factual - only include what you know about this book
4. Target 150-250 characters
5. Focus on plot/premise, not praise
6. If you don't know this book well, write a generic but accurate description within the genre

Return ONLY JSON:
{"was_valid": false, "invalid_reason": "no existing description", "description": "your generated description", "was_generated": true})TXT";

constexpr std::size_t kMinLength = 50;

// Trimmed, then every double quote at either end removed.
std::string trim_and_unquote(std::string_view text) { return strip_ends(platform::text::trim(text), '"'); }

// The first of "description", "text", "content" holding a JSON string; empty when none does.
std::string candidate_text(const nlohmann::json& value) {
  if (!value.is_object()) return {};
  for (const char* key : {"description", "text", "content"}) {
    const auto it = value.find(key);
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

}  // namespace

platform::Result<DescriptionOutput> parse_description_response(const std::string& reply,
                                                               bool no_description) {
  auto parsed = platform::json::parse_written(extract_json(reply));
  if (!parsed.ok()) {
    std::string text = platform::text::trim(trim_and_unquote(reply));
    if (text.size() < kMinLength) return platform::Err{"Failed to parse description response"};
    return DescriptionOutput{.description = std::move(text),
                             .invalid_reason = std::nullopt,
                             .was_valid = !no_description,
                             .was_generated = no_description};
  }
  const nlohmann::json value = platform::json::tree_of(parsed.value());
  std::string text = trim_and_unquote(candidate_text(value));
  if (text.size() < kMinLength) return platform::Err{"Generated description too short"};
  DescriptionOutput out{.description = std::move(text),
                        .invalid_reason = std::nullopt,
                        .was_valid = !no_description,
                        .was_generated = no_description};
  if (value.is_object()) {
    if (auto it = value.find("was_valid"); it != value.end() && it->is_boolean()) out.was_valid = it->get<bool>();
    if (auto it = value.find("invalid_reason"); it != value.end() && it->is_string())
      out.invalid_reason = it->get<std::string>();
    if (auto it = value.find("was_generated"); it != value.end() && it->is_boolean())
      out.was_generated = it->get<bool>();
  }
  return out;
}

platform::Result<DescriptionOutput> process_description(const std::string& title,
                                                        const std::string& author,
                                                        const std::vector<std::string>& genres,
                                                        const std::optional<std::string>& description,
                                                        const std::string& api_key) {
  const std::string genres_line = genre_text(genres, "Unknown");
  std::string prompt;
  if (description && platform::text::trim(*description).size() >= kMinLength) {
    prompt = "Analyze and process this audiobook description.\n\nBOOK INFO:\nTitle: \"" + title +
             "\"\nAuthor: " + author + "\nGenres: " + genres_line + "\n\nEXISTING DESCRIPTION:\n" +
             *description + std::string(kValidationRules);
  } else {
    prompt = "Write a brief audiobook description for \"" + title + "\" by " + author +
             ".\nGenre: " + genres_line + std::string(kGenerationRules);
  }
  auto reply = scanner::processor::call_gpt_api(prompt, api_key, "gpt-4o-mini", 800);
  if (!reply.ok()) return platform::Err{"Description GPT error: " + reply.error()};
  return parse_description_response(reply.value(), !description.has_value());
}

}  // namespace gpt_consolidated

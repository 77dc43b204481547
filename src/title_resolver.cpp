/*
 * Settles a book's title, author and subtitle by asking a language model, with rules that read
 * folder and file names as the fallback. The folder reading is taken before the model call because
 * the later outcomes draw on it: as the whole answer after a time-out, an error or an unreadable
 * reply, or as suggestions beside a weak answer. The confidence follows the way taken: the model's
 * own figure or 80, 60 for the folder reading, 50 for a title picked out of a broken reply. The
 * batch runs the same resolution on several books at once and restores the input order.
 */
#include "title_resolver.h"

#include <array>
#include <utility>

#include "normalize/text_scan.h"
#include "platform/fanout.h"
#include "platform/json_record.h"
#include "platform/log.h"
#include "platform/regex.h"
#include "platform/text.h"
#include "scanner/processor.h"

namespace title_resolver {
namespace {

constexpr const char* kModel = "gpt-5-nano";
constexpr std::uint32_t kMaxTokens = 1000;
// Used when a readable reply leaves the confidence out; being above kSuggestBelow, it keeps such
// an answer free of suggestions.
constexpr std::uint8_t kDefaultConfidence = 80;
constexpr std::uint8_t kSuggestBelow = 70;
constexpr std::uint8_t kFallbackConfidence = 60;
constexpr std::uint8_t kPartialConfidence = 50;

// A number counts as a prefix only with a separator after it, so "01 - Mort" loses its number and
// "1984" stays whole. Each pattern is tried once, in this order: "01 - Book 2 - Mort" loses both
// prefixes, while "Book 2 - 01 - Mort" keeps "01 - ", since the bare-number pattern has already
// had its turn.
constexpr std::array<std::string_view, 4> kPrefixPatterns = {
    R"(^\d+\s*[-–—.]\s*)", R"(^Book\s*\d+\s*[-–—.]\s*)", R"(^Vol\.?\s*\d+\s*[-–—.]\s*)",
    R"(^Part\s*\d+\s*[-–—.]\s*)"};

constexpr std::array<std::string_view, 10> kEditionMarkers = {
    "(Unabridged)", "(Abridged)", "(Audiobook)", "(Audio)", "[Unabridged]",
    "[Abridged]",   "[Audiobook]", "[Audio]",    "- Unabridged", "- Abridged"};

// Looked for anywhere in the lower-cased text, not as whole words, so "Volumes" is caught by
// "vol". A row with a capital letter would never match.
constexpr std::array<std::string_view, 11> kNonAuthorWords = {
    "book", "series", "vol", "volume", "part", "chapter", "collection", "complete", "trilogy", "saga", "unabridged"};

// Byte offset in text of the first occurrence of the (lower-case ASCII) marker, letter case
// ignored as full lower-casing of the text ignores it; npos when there is none. The offset is
// the start of the matching character in the text itself, whatever lower-casing does to lengths.
std::size_t find_ignoring_case(std::string_view text, std::string_view marker) {
  // lowered and origin grow together, one origin entry per lowered byte, because lower-casing can
  // change lengths. The Kelvin sign takes 3 bytes and its lower-case k takes 1, so with " (Audio)"
  // after that sign the bracket is found at 2 in lowered but starts at 4 in text.
  std::string lowered;
  std::vector<std::size_t> origin;  // for each byte of lowered: where its character starts in text
  lowered.reserve(text.size());
  origin.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t len = normalize::text_scan::decode(text, i, cp);
    const std::string low = cp < 0x80 ? std::string(1, static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp))
                                      : platform::text::to_lower(text.substr(i, len));
    // Only the first byte of a lowered character may begin a match.
    for (std::size_t k = 0; k < low.size(); ++k) origin.push_back(k == 0 ? i : std::string_view::npos);
    lowered += low;
    i += len;
  }
  // A hit that begins inside a lowered character has no place in text, so the search moves on one
  // byte and tries again.
  for (std::size_t at = lowered.find(marker); at != std::string::npos; at = lowered.find(marker, at + 1))
    if (origin[at] != std::string_view::npos) return origin[at];
  return std::string_view::npos;
}

// `"value"`.
std::string in_quotes(const std::string& value) { return "\"" + value + "\""; }

constexpr std::string_view kPromptOpening =
    "Analyze this audiobook and determine the CORRECT title, author, and subtitle.\n"
    "NOTE: Do NOT include series or sequence - that is handled separately.\n"
    "\n"
    "INPUT:\n";

constexpr std::string_view kPromptClosing =
    "\n\n"
    "CRITICAL: The folder path and folder name are MORE RELIABLE than corrupted metadata!\n"
    "- If the title is generic like \"Books\", \"Audiobook\", \"Track\" - it is WRONG, use the folder name\n"
    "- If the author equals the series name (e.g. \"Discworld\") - it is WRONG, extract it from the path\n"
    "- Folder structure: /audiobooks/AUTHOR_NAME/SERIES_NAME/BOOK_TITLE/\n"
    "- The folder name usually contains the correct book title after cleaning\n"
    "\n"
    "RULES:\n"
    "1. TITLE: The actual book name. Clean it up:\n"
    "   - Remove \"01 -\" prefixes\n"
    "   - Remove \"(Unabridged)\" or \"(Audiobook)\" suffixes\n"
    "   - Example: \"The Colour of Magic\" not \"01 - The Colour of Magic (Unabridged)\"\n"
    "\n"
    "2. AUTHOR: Real author name from folder path (first folder after /audiobooks/).\n"
    "   - Example: \"Terry Pratchett\" not \"Discworld\"\n"
    "\n"
    "3. SUBTITLE: If the book has a subtitle, extract it.\n"
    "   - Example: title \"Sapiens\", subtitle \"A Brief History of Humankind\"\n"
    "\n"
    "4. CONFIDENCE: Rate your confidence 0-100:\n"
    "   - 90-100: Very confident, verified info matches\n"
    "   - 70-89: Confident, extracted from reliable source\n"
    "   - 50-69: Low confidence, using folder/filename as best guess\n"
    "   - Below 50: Very uncertain, user should verify\n"
    "\n"
    "Return ONLY valid JSON (NO series/sequence fields):\n"
    "{\"title\":\"Book Title\",\"author\":\"Author Name\",\"subtitle\":null,\"confidence\":90,\"notes\":\"brief\"}";

// The output built from the folder reading alone.
TitleResolverOutput from_folder(const FolderExtraction& folder, std::string notes) {
  // The title must be present, as it is read unchecked; the callers test it first. The suggestion
  // fields stay absent because the folder reading is already the answer.
  TitleResolverOutput out;
  out.title = *folder.title;
  out.author = folder.author;
  out.confidence = kFallbackConfidence;
  out.notes = std::move(notes);
  return out;
}

// Copies the reading even where parts of it are missing. Without a folder title the source becomes
// an empty text, not an absent value.
void add_suggestions(TitleResolverOutput& out, const FolderExtraction& folder) {
  out.suggested_title = folder.title;
  out.suggested_author = folder.author;
  out.suggestion_source = folder.source;
}

// Makes an author or subtitle that the model wrote as "" count as absent, like null.
std::optional<std::string> non_empty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

}  // namespace

// Takes the prefixes off first, then cuts at each marker found: "01 - Mort (Unabridged) 2004"
// gives "Mort". A text that is nothing but a marker, such as "(Audio)", gives an empty result.
std::string clean_folder_title(std::string_view text) {
  std::string s(text);
  for (std::string_view pattern : kPrefixPatterns) s = platform::regex::cached(pattern).replace_first(s, "");
  for (std::string_view marker : kEditionMarkers) {
    const std::size_t at = find_ignoring_case(s, platform::text::ascii_lower(marker));
    if (at != std::string_view::npos) s = platform::text::trim(std::string_view(s).substr(0, at));
  }
  return platform::text::trim(s);
}

bool looks_like_author_name(std::string_view text) {
  const std::size_t words = normalize::text_scan::split_words(text).size();
  if (words < 1 || words > 5) return false;
  const std::string lower = platform::text::to_lower(text);
  for (std::string_view word : kNonAuthorWords)
    if (lower.find(word) != std::string::npos) return false;
  // The word count above has ruled out an empty text, so front() has a character to read.
  return !(text.front() >= '0' && text.front() <= '9');
}

// Title sources are tried in the order path, folder name, file name; the first to give one wins
// and is recorded in source. The author comes from the path or, failing that, from the folder
// name.
FolderExtraction extract_from_folder_and_filename(const TitleResolverInput& input) {
  FolderExtraction out;
  if (input.folder_path) {
    std::vector<std::string_view> parts;
    std::string_view rest = *input.folder_path;
    // Splits the path into views. "/audiobooks/Terry Pratchett/Discworld/Mort" gives "",
    // "audiobooks", "Terry Pratchett", "Discworld" and "Mort": the root is found at 1, the author
    // at 2, and the last part becomes the title.
    for (std::size_t slash; (slash = rest.find('/')) != std::string_view::npos; rest.remove_prefix(slash + 1))
      parts.push_back(rest.substr(0, slash));
    parts.push_back(rest);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const std::string lower = platform::text::ascii_lower(parts[i]);
      if (lower != "books" && lower != "audiobook" && lower != "audiobooks") continue;
      if (i + 1 < parts.size() && looks_like_author_name(parts[i + 1])) out.author = std::string(parts[i + 1]);
      // A title needs two parts below the root; a single one may be just the author's folder.
      // Taking the last part passes over folders in between, such as a series.
      if (i + 2 < parts.size()) {
        out.title = clean_folder_title(parts.back());
        out.source = "folder_path";
      }
      break;
    }
  }
  if (!out.title && input.folder_name) {
    std::string cleaned = clean_folder_title(*input.folder_name);
    // A cleaned text of two bytes or fewer is refused, which leaves the title to the next source.
    if (cleaned.size() > 2) {
      out.title = std::move(cleaned);
      out.source = "folder_name";
    }
  }
  if (!out.title && input.filename) {
    std::string_view stem = *input.filename;
    // Cuts at the last dot, so "Vol. 1.mp3" becomes "Vol. 1".
    if (const std::size_t dot = stem.rfind('.'); dot != std::string_view::npos) stem = stem.substr(0, dot);
    std::string cleaned = clean_folder_title(stem);
    if (cleaned.size() > 2) {
      out.title = std::move(cleaned);
      out.source = "filename";
    }
  }
  if (!out.author && input.folder_name) {
    const std::string_view name = *input.folder_name;
    // Reads "Author - Title" at the first " - "; the left side counts only if it looks like a name
    // and something stands on the right. A title found earlier is kept.
    if (const std::size_t dash = name.find(" - "); dash != std::string_view::npos) {
      std::string left = platform::text::trim(name.substr(0, dash));
      std::string right = platform::text::trim(name.substr(dash + 3));
      if (looks_like_author_name(left) && !right.empty()) {
        out.author = std::move(left);
        if (!out.title) {
          out.title = clean_folder_title(right);
          out.source = "folder_name";
        }
      }
    }
  }
  return out;
}

// The pattern needs at least one character, so an empty title does not match. It asks for nothing
// after the closing quote, so a reply cut off later still gives its title.
std::optional<std::string> extract_title_from_response(std::string_view reply) {
  const auto m = platform::regex::cached(R"re("title"\s*:\s*"([^"]+)")re").find(reply);
  if (!m) return std::nullopt;
  return std::string(m->group(1));
}

std::optional<std::string> build_title_prompt(const TitleResolverInput& in) {
  std::vector<std::string> lines;
  auto add = [&](const std::optional<std::string>& v, const char* label, bool quote) {
    if (v) lines.push_back(label + (quote ? in_quotes(*v) : *v));
  };
  add(in.filename, "Filename: ", true);
  add(in.folder_name, "Folder name: ", true);
  add(in.folder_path, "Full folder path: ", true);
  add(in.current_title, "Current metadata title: ", true);
  add(in.current_author, "Author: ", true);
  add(in.current_series, "Current series: ", true);
  add(in.current_sequence, "Current sequence: ", true);
  add(in.additional_context, "Additional info: ", false);
  if (lines.empty()) return std::nullopt;
  std::string prompt(kPromptOpening);
  for (std::size_t i = 0; i < lines.size(); ++i) prompt += (i ? "\n" : "") + lines[i];
  prompt += kPromptClosing;
  return prompt;
}

platform::Result<TitleResolverOutput> resolve_title_with_gpt(const TitleResolverInput& input,
                                                             const std::string& api_key,
                                                             std::chrono::milliseconds timeout, bool fresh) {
  const FolderExtraction folder = extract_from_folder_and_filename(input);
  platform::log::line("   📁 Folder extraction: title=" + platform::log::opt(folder.title) +
                      ", author=" + platform::log::opt(folder.author) + ", source=" + folder.source);
  const auto prompt = build_title_prompt(input);
  // Returns before a model call is spent on an empty prompt.
  if (!prompt) return platform::Err{"No input data provided"};

  auto call = scanner::processor::call_gpt_api_within(timeout, *prompt, api_key, kModel, kMaxTokens, fresh);
  if (call.timed_out) {
    if (!folder.title) return platform::Err{"GPT request timed out"};
    platform::log::line("   📁 GPT timeout, using folder extraction");
    return from_folder(folder, "GPT timeout, using " + folder.source);
  }
  if (!call.reply) {
    const std::string& e = call.reply.error();
    if (!folder.title) return platform::Err{"GPT API error: " + e};
    platform::log::line("   📁 GPT error, using folder extraction");
    return from_folder(folder, "GPT error (" + e + "), using " + folder.source);
  }

  const std::string& reply = call.reply.value();
  auto answer = platform::json::read_text<GptTitleResponse>(reply);
  if (answer) {
    GptTitleResponse& a = answer.value();
    TitleResolverOutput out;
    out.title = std::move(a.title);
    out.author = non_empty(std::move(a.author));
    out.subtitle = non_empty(std::move(a.subtitle));
    out.notes = std::move(a.notes);
    out.confidence = a.confidence.value_or(kDefaultConfidence);
    // 69 brings the suggestions along, 70 does not; the model's title stays the answer in both
    // cases.
    if (out.confidence < kSuggestBelow) {
      platform::log::line("   ⚠️ Low confidence (" + std::to_string(out.confidence) +
                          "), including folder suggestions");
      add_suggestions(out, folder);
    }
    return out;
  }

  platform::log::line("   ⚠️ GPT title parse error: " + answer.error());
  platform::log::line("   📝 Raw response: " + reply);
  // Only the title is picked out of a reply that could not be read; author and subtitle stay
  // absent, and the folder reading goes along as suggestions whatever it found.
  if (auto title = extract_title_from_response(reply)) {
    TitleResolverOutput out;
    out.title = std::move(*title);
    out.confidence = kPartialConfidence;
    out.notes = "Partial parse - check results";
    add_suggestions(out, folder);
    return out;
  }
  if (folder.title) {
    platform::log::line("   📁 Using folder extraction as fallback");
    return from_folder(folder, "GPT parse failed, using " + folder.source);
  }
  return platform::Err{"Failed to parse GPT response: " + answer.error()};
}

std::vector<platform::Result<TitleResolverOutput>> resolve_titles_batch(const std::vector<TitleResolverInput>& inputs,
                                                                        const std::string& api_key,
                                                                        std::chrono::milliseconds timeout) {
  platform::log::line("🔍 Batch resolving " + std::to_string(inputs.size()) + " titles with GPT...");
  // The work items are positions, not inputs, so each result can be put into the slot of its own
  // input.
  std::vector<std::size_t> numbers(inputs.size());
  for (std::size_t i = 0; i < numbers.size(); ++i) numbers[i] = i;
  std::vector<std::optional<platform::Result<TitleResolverOutput>>> slots(inputs.size());
  platform::fan_out(
      numbers, kBatchLimit,
      [&](std::size_t i) {
        platform::log::line("   [" + std::to_string(i + 1) + "/batch] Processing...");
        const std::string key = api_key;
        return resolve_title_with_gpt(inputs[i], key, timeout);
      },
      // Each result goes to its input's place, so the answer keeps the order of the inputs.
      [&](std::size_t i, platform::Result<TitleResolverOutput> r) { slots[i].emplace(std::move(r)); });
  std::vector<platform::Result<TitleResolverOutput>> out;
  out.reserve(slots.size());
  // Relies on fan_out having delivered a result for each number before it returned, since reading
  // an empty slot is undefined behaviour. A failed resolution is a result too and fills its slot.
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

}  // namespace title_resolver

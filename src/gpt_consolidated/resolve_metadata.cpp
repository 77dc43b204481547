/*
 * Asks the model once for a book's metadata and turns the answer into a cleaned proposal. The
 * book's values become labelled prompt lines followed by fixed rules; the reply is cut down to its
 * JSON, read into a raw record and converted to the public one. Empty or missing answers then
 * become absent or fall back to the book's current title and author. The series consistency step
 * runs last, because it works on the cleaned values and appends to the notes.
 */
#include "gpt_consolidated/resolve_metadata.h"

#include <utility>

#include "gpt_consolidated/reply.h"
#include "platform/json_record.h"
#include "platform/text.h"
#include "scanner/processor.h"

namespace gpt_consolidated {
namespace {

constexpr const char* kModel = "gpt-5-nano";
constexpr std::uint32_t kMaxReplyTokens = 1500;
constexpr std::size_t kRawExcerptBytes = 300;

// The reply as the reader takes it: `sequence` kept as any JSON value for the tolerant reading.
struct RawReply {
  std::optional<std::string> title;
  std::optional<std::string> author;
  std::optional<std::string> subtitle;
  std::optional<std::string> series;
  // Models answer with 2, 2.5 or "2" alike; a text field here would make a bare number a wrong
  // type and fail the whole reply.
  nlohmann::json sequence;
  std::optional<std::string> narrator;
  std::optional<std::uint8_t> confidence;
  std::optional<std::string> notes;
};

// No field is marked required; resolve_metadata supplies the defaults for whatever the reply
// leaves out.
constexpr auto describe(platform::record::Tag<RawReply>) {
  using namespace platform::record;
  using T = RawReply;
  return fields<T>("GptMetadataResponse", field("title", &T::title), field("author", &T::author),
                   field("subtitle", &T::subtitle), field("series", &T::series), field("sequence", &T::sequence),
                   field("narrator", &T::narrator), field("confidence", &T::confidence),
                   field("notes", &T::notes));
}

constexpr std::string_view kOpening =
    "Resolve ALL metadata for this audiobook in ONE pass. Determine the correct title, subtitle, author, series, "
    "and sequence.";

// The keys in the closing JSON sample must stay the same as the field names RawReply is read by.
// The text begins with its own line breaks, so it can be appended directly to the book block.
constexpr std::string_view kRules = R"rules(

═══ TITLE RULES ═══
1. Strip "01 -" prefixes, "(Unabridged)", "(Audiobook)", "[Audio]", quality markers: "03 - Pip and Mole (Unabridged)" → "Pip and Mole"
2. The folder path beats corrupted tags for title and author.
3. Replace a generic title ("Books", "Audiobook", "Track") by the folder name.
4. Author equal to the series name (e.g. "Glowlamp Tales"): take the real author from the path.
5. Keep the published title.

═══ SUBTITLE RULES ═══
1. Find the official subtitle ("A Harrowgate Mystery", "Book Two of the Salt Crown").
2. Check Audible/ABS data first.
3. Series subtitles: "A [Series] Novel", "Book [N] of [Series]".
4. No subtitle and not a series book: null.
5. "A Novel", "A Memoir", "A Thriller" are fine genre subtitles.

═══ AUTHOR RULES ═══
1. Canonical name form: "R. J. Callow" → "R.J. Callow".
2. Co-authors: "Dana Pell, Tomas Reyne".
3. Prefer folder author > Audible/ABS author > current author.
4. Trust a folder author that looks like a full first + last name.

═══ SERIES RULES (CRITICAL — CONSISTENCY FIRST) ═══
1. When the author's known series are listed, use EXACTLY that name.
2. Names that differ by a leading "The" are NOT the same: "The Salt Crown" vs "Salt Crown" - pick the known one.
3. The folder series is highly reliable unless clearly wrong.
4. Use the folder sequence when Audible/ABS and current sequence are missing.
5. Audible/ABS series names vary; normalize to the known series.
6. Prequels: sequence 0 or 0.5; novellas between books: a decimal like 2.5.
7. null ONLY for a true standalone (no folder series, no Audible/ABS series, no "Book N" in title).
8. Prefer the parent series over a sub-series unless it is well known ("Harrowgate", not "Harrowgate: Early Cases").

═══ NARRATOR ═══
1. Extract a narrator from the file name: "read by Mira Solt" → "Mira Solt".
2. Otherwise null.

═══ CONFIDENCE ═══
90-100: very confident, several sources agree
70-89: confident, clear folder structure
50-69: low confidence, best guess
below 50: very uncertain

Return ONLY valid JSON:
{"title": "Book Title", "author": "Author Name", "subtitle": null, "series": null, "sequence": null, "narrator": null, "confidence": 90, "notes": "brief explanation"})rules";

void line(std::string& out, std::string_view label, const std::string& value) {
  out.append(label).append("\"").append(value).append("\"\n");
}

// An absent value leaves no line at all, while a present but empty one is still written, as a
// label followed by "".
void line(std::string& out, std::string_view label, const std::optional<std::string>& value) {
  if (value) line(out, label, *value);
}

// Absent for an empty text and for any letter case of "null".
std::optional<std::string> meaningful(std::optional<std::string> v) {
  // A model may write the word "null" in quotes where it means JSON null, so that text counts as
  // absent too.
  if (!v || v->empty() || platform::text::equals_ascii_ci(*v, "null")) return std::nullopt;
  return v;
}

std::optional<std::string> non_empty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string> deserialize_opt_string(const nlohmann::json& value) {
  if (value.is_string()) return non_empty(value.get<std::string>());
  // The number keeps its JSON form, so 2 gives "2" while 2.0 gives "2.0".
  if (value.is_number()) return value.dump();
  return std::nullopt;
}

platform::Result<GptMetadataResponse> parse_metadata_response(std::string_view json_text) {
  auto raw = platform::json::read_text<RawReply>(json_text);
  if (!raw) return platform::Err{raw.error()};
  RawReply& r = raw.value();
  // The values are matched to GptMetadataResponse by position. Most are optional texts, so two
  // swapped entries would still compile; keep this order equal to the declared one.
  return GptMetadataResponse{std::move(r.title),    std::move(r.author),
                             std::move(r.subtitle), std::move(r.series),
                             deserialize_opt_string(r.sequence), std::move(r.narrator),
                             r.confidence,          std::move(r.notes)};
}

std::string build_resolve_prompt(const ResolveMetadataInput& b) {
  std::string block;
  line(block, "Filename: ", b.filename);
  line(block, "Folder name: ", b.folder_name);
  line(block, "Folder path: ", b.folder_path);
  // Title and author are plain strings, so their lines appear even when they are empty.
  line(block, "Current title: ", b.current_title);
  line(block, "Current author: ", b.current_author);
  line(block, "Current subtitle: ", b.current_subtitle);
  line(block, "Current series: ", b.current_series);
  line(block, "Current sequence: ", b.current_sequence);
  // Only a title or a series opens this section; a server author, subtitle or sequence on its own
  // does not reach the prompt.
  if (b.audible_title || b.audible_series) {
    block += "\n--- Audible/ABS Data ---\n";
    line(block, "Audible title: ", b.audible_title);
    line(block, "Audible author: ", b.audible_author);
    line(block, "Audible subtitle: ", b.audible_subtitle);
    line(block, "Audible series: ", b.audible_series);
    line(block, "Audible sequence: ", b.audible_sequence);
  }
  // A folder sequence alone does not open this section either, but validate_series_consistency can
  // still use it to fill a missing sequence.
  if (b.folder_author || b.folder_series) {
    block += "\n--- Parsed Folder Structure (RELIABLE) ---\n";
    line(block, "Folder author: ", b.folder_author);
    line(block, "Folder series: ", b.folder_series);
    line(block, "Folder sequence: ", b.folder_sequence);
  }
  if (!b.known_author_series.empty()) {
    block += "\n--- Author's Known Series (USE FOR CONSISTENCY) ---\n";
    for (const std::string& name : b.known_author_series) line(block, "- ", name);
  }
  std::string prompt(kOpening);
  prompt += "\n\n";
  prompt += block;
  prompt += kRules;
  return prompt;
}

platform::Result<ResolveMetadataOutput> resolve_metadata(const ResolveMetadataInput& book, const std::string& api_key,
                                                         std::chrono::milliseconds time_limit, bool fresh) {
  scanner::processor::GptStop stop;
  // The deadline is a fixed point in time set before the prompt is built, so everything up to the
  // client's return counts against the limit.
  stop.deadline = std::chrono::steady_clock::now() + time_limit;
  auto reply = scanner::processor::call_gpt_api(build_resolve_prompt(book), api_key, kModel, kMaxReplyTokens, stop, nullptr,
                                                fresh);
  // The clock, not the error text, tells the two failures apart: an error that returns at or after
  // the deadline is reported as a timeout, an earlier one carries the client's own text.
  if (!reply) {
    // The client gives up at the deadline and stores nothing it gave up on.
    if (std::chrono::steady_clock::now() >= *stop.deadline) return platform::Err{"Metadata resolution timed out"};
    return platform::Err{"Metadata resolution GPT error: " + reply.error()};
  }
  const std::string& text = reply.value();
  auto parsed = parse_metadata_response(extract_json(text));
  if (!parsed) {
    // The excerpt comes from the whole reply, fence included, so the message shows what the model
    // really sent. The cut moves back to the start of a character: if one occupies bytes 299 to
    // 301, the excerpt ends after 299 bytes.
    const std::size_t cut = platform::text::floor_char_boundary(text, kRawExcerptBytes);
    return platform::Err{"Failed to parse metadata response: " + parsed.error() + ". Raw: " + text.substr(0, cut)};
  }
  GptMetadataResponse& r = parsed.value();
  ResolveMetadataOutput out;
  // Title and author are not optional in the output, so a missing or empty answer keeps the book's
  // current value.
  out.title = r.title && !r.title->empty() ? std::move(*r.title) : book.current_title;
  out.author = r.author && !r.author->empty() ? std::move(*r.author) : book.current_author;
  out.subtitle = non_empty(std::move(r.subtitle));
  out.narrator = non_empty(std::move(r.narrator));
  // Series and sequence must be truly absent when the model means none: a leftover "null" text
  // would count as a value and keep the consistency step from filling in the folder's.
  out.series = meaningful(std::move(r.series));
  out.sequence = meaningful(std::move(r.sequence));
  // A reply without a confidence gets 75, which lies in the prompt's "70-89: confident" band.
  out.confidence = r.confidence.value_or(75);
  out.notes = std::move(r.notes);
  // Has to follow the assignments above, since it reads the cleaned series and sequence and adds
  // to the notes.
  validate_series_consistency(out, book);
  return out;
}

}  // namespace gpt_consolidated

// Fuzzes the title and name rules with raw bytes and with well-formed UTF-8 built from the
// input. Every rule must finish without memory or undefined-behaviour errors; on well-formed
// input every text it returns must be well-formed too, and the stated invariants must hold.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "normalize/names.h"
#include "normalize/titles.h"
#include "platform/text.h"

namespace {

// Pieces that lead the rules into their deeper paths: markers, credits, separators, and
// characters whose case mappings change byte lengths or need context.
constexpr std::string_view kTokens[] = {
    "(Unabridged)", "[MP3]", "- Audiobook", "128kbps", "(Full Cast)", ": Opening Credits",
    " - Part 1", "(Part 1 of 3)", "Track 05 - ", "Chapter ", "ch. ", "01 - ", "Book 2",
    "Vol. 3", "Volume ", "#2", " (Saga #2)", "[Saga Book 2]", ": ", " - ", " – ", " — ",
    "Read by ", "with ", "written by: ", "by ", "narrated by: ", "narrator: ", "Doe, Jane",
    ", Jr.", "van ", "VON ", "j.r. ", "unknown", "N/A", "j.k. rowling", "jk rowling",
    "stephen king", "tolkien", "series", "storybook", "NASA", "eBook", "AT&T", "WWII",
    "İ", "ß", "ẞ", "ﬁ", "ŉ", "Σ", "ς", "ΟΔΟΣ", "K", "Å", "ǅ", "\u0307", "\u00A0", "\u3000",
    "\u2028", "\u0085", "三体", "ノルウェイ", "٣", "１", "\"", "'", ".", "-", "(", ")", "[", "]",
};

using fuzz::check;

bool has_loose_spaces(std::string_view s) {
  return s.starts_with(' ') || s.ends_with(' ') || s.find("  ") != std::string_view::npos;
}

void run(std::string_view a, std::string_view b, bool well_formed) {
  auto valid = [&](std::string_view out, const char* what) {
    if (well_formed) check(platform::text::is_valid_utf8(out), what, a);
  };

  const std::string title = normalize::normalize_title(a);
  valid(title, "normalize_title output is not UTF-8");

  const std::string cased = normalize::to_title_case(a);
  valid(cased, "to_title_case output is not UTF-8");
  check(!has_loose_spaces(cased), "to_title_case left loose spaces", a);

  valid(normalize::capitalize_first(a), "capitalize_first output is not UTF-8");
  check(normalize::capitalize_first("").empty(), "capitalize_first of empty", a);

  const auto [main, subtitle] = normalize::extract_subtitle(a);
  valid(main, "extract_subtitle main is not UTF-8");
  if (subtitle) {
    valid(*subtitle, "extract_subtitle subtitle is not UTF-8");
    check(subtitle->size() >= 3, "extract_subtitle kept a short subtitle", a);
  } else {
    check(main == a, "extract_subtitle changed an unsplit title", a);
  }

  const std::string author = normalize::clean_author_name(a);
  valid(author, "clean_author_name output is not UTF-8");
  check(!has_loose_spaces(author), "clean_author_name left loose spaces", a);
  const std::string narrator = normalize::clean_narrator_name(a);
  valid(narrator, "clean_narrator_name output is not UTF-8");
  valid(normalize::capitalize_name_part(a), "capitalize_name_part output is not UTF-8");

  const bool author_ok = normalize::is_valid_author(a);
  if (a.size() == 1) check(!author_ok, "is_valid_author accepted one byte", a);
  check(normalize::authors_match(a, a), "authors_match of a text with itself", a);
  (void)normalize::authors_match(a, b);
  (void)normalize::author_is_acceptable(a, b);
  (void)normalize::looks_like_person_name(a);

  const double similarity = normalize::calculate_name_similarity(a, b);
  check(std::isfinite(similarity) && similarity >= 0.0, "similarity out of range", a);
  check(normalize::calculate_name_similarity(a, a) == 1.0, "similarity with itself", a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool well_formed = (data[0] & 1) != 0;
  const std::string_view raw(reinterpret_cast<const char*>(data + 1), size - 1);
  // The second text of the two-argument rules is the part after the first NUL byte.
  const auto [first, second] = fuzz::split_at_nul(raw);
  if (well_formed) {
    const std::string a = fuzz::to_text(first, kTokens);
    const std::string b = fuzz::to_text(second, kTokens);
    run(a, b, true);
  } else {
    run(first, second, platform::text::is_valid_utf8(first));
  }
  return 0;
}

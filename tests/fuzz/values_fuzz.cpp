// Fuzzes the year, position, description and series rules with raw bytes and with
// well-formed UTF-8 built from the input. Every rule must finish without memory or
// undefined-behaviour errors, every text it returns must be well-formed UTF-8 when its input
// was, and the stated shapes of the results must hold.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "normalize/values.h"
#include "platform/text.h"

namespace {

// Pieces that lead the rules into their deeper paths.
constexpr std::string_view kTokens[] = {
    "<p>", "</p>", "<", ">", "<br/>", "&amp;", "&lt;", "&gt;", "&quot;", "&#39;", "&nbsp;",
    "\\n", "\\r", ". ", " ", "...", "19", "20", "1999", "2099", "+", "-", ".", "e", "E", "e+",
    "1e308", "1e-320", "0", "2.5", "1.25", "#", "Book ", "vol. ", "?", "N/A", "or null",
    "none", "Unknown", "Standalone", "Fantasy", "Doe, Jane", "Jane Doe", "Jane Moe",
    "Mysteries", "Saga", ",", "İ", "ß", "Σ", "ς", "ΟΔΟΣ", "三体", "٣", "١٩٩٩", "１",
    "\u00A0", "\u2003", "\u3000", "\u2028", "\u0085", "\u0307", "½", "\t", "\n",
};

using fuzz::check;

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A position as clean_sequence writes it: digits without a leading zero, or digits, a full
// stop and one digit.
bool is_position(std::string_view s) {
  const std::size_t dot = s.find('.');
  const std::string_view whole = s.substr(0, dot);
  if (!is_digits(whole)) return false;
  if (dot == std::string_view::npos) return whole.size() == 1 || whole.front() != '0';
  const std::string_view frac = s.substr(dot + 1);
  return frac.size() == 1 && is_digits(frac);
}

void run(std::string_view a, std::string_view b, std::size_t limit, bool well_formed) {
  if (auto year = normalize::validate_year(a)) {
    check(platform::text::is_valid_utf8(*year), "validate_year output is not UTF-8", a);
    check(year->starts_with("19") || year->starts_with("20"), "validate_year kept no 19/20", a);
  }

  if (auto pos = normalize::clean_sequence(a)) {
    check(is_position(*pos), "clean_sequence output is no position", a);
    check(*pos != "0", "clean_sequence kept zero", a);
  }

  const std::string plain = normalize::normalize_description(a, false, limit);
  check(platform::text::is_valid_utf8(plain), "normalize_description output is not UTF-8", a);
  check(plain.find("  ") == std::string::npos, "normalize_description left a double blank", a);
  const std::string cut = normalize::normalize_description(a, true, limit);
  check(platform::text::is_valid_utf8(cut), "shortened description is not UTF-8", a);
  check(cut.size() <= limit + 3, "shortened description is too long", a);
  if (plain.size() <= limit) check(cut == plain, "a short description was changed", a);

  const bool keep = normalize::is_valid_series_with_author(a, b);
  const bool keep_alone = normalize::is_valid_series_with_author(a, std::nullopt);
  if (keep) check(keep_alone, "a series refused without author is kept with one", a);
  const auto cleaned = normalize::clean_series_with_author(a, b);
  check(cleaned.has_value() == keep, "clean_series_with_author disagrees", a);
  if (cleaned && well_formed)
    check(platform::text::is_valid_utf8(*cleaned), "cleaned series is not UTF-8", a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool well_formed = (data[0] & 1) != 0;
  const std::size_t limit = data[1];  // small limits reach every shortening path
  const std::string_view raw(reinterpret_cast<const char*>(data + 2), size - 2);
  // The author of the series rules is the part after the first NUL byte.
  const auto [first, second] = fuzz::split_at_nul(raw);
  if (well_formed) {
    const std::string a = fuzz::to_text(first, kTokens);
    const std::string b = fuzz::to_text(second, kTokens);
    run(a, b, limit, true);
  } else {
    run(first, second, limit, platform::text::is_valid_utf8(first));
  }
  return 0;
}

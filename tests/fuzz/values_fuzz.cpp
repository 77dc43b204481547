// Fuzzes the year, position, description and series rules with raw bytes and with
// well-formed UTF-8 built from the input. Every rule must finish without memory or
// undefined-behaviour errors, every text it returns must be well-formed UTF-8 when its input
// was, and the stated shapes of the results must hold.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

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
constexpr std::size_t kTokenCount = sizeof(kTokens) / sizeof(kTokens[0]);

// Builds well-formed UTF-8: ASCII bytes stand for themselves, 0x80-0xBF pick a token, and
// the rest take the next byte along to form a code point (surrogates are skipped).
std::string to_text(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto b = static_cast<unsigned char>(raw[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else if (b < 0xC0) {
      out.append(kTokens[(b - 0x80) % kTokenCount]);
    } else {
      const unsigned next = (i + 1 < raw.size()) ? static_cast<unsigned char>(raw[++i]) : 0;
      char32_t cp = static_cast<char32_t>(((b - 0xC0) << 10 | next << 2) % 0x30000 + 0x80);
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
      out.append(platform::text::to_utf8(cp));
    }
  }
  return out;
}

void check(bool ok, const char* what, std::string_view input) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s for input of %zu bytes\n", what, input.size());
  std::abort();
}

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
  const std::size_t nul = raw.find('\0');
  const std::string_view first = raw.substr(0, nul);
  const std::string_view second = nul == std::string_view::npos ? "" : raw.substr(nul + 1);
  if (well_formed) {
    const std::string a = to_text(first);
    const std::string b = to_text(second);
    run(a, b, limit, true);
  } else {
    run(first, second, limit, platform::text::is_valid_utf8(first));
  }
  return 0;
}

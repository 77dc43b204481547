// Fuzzes the book-processing text checks, series-name rules, folder and free-text heuristics,
// the whole-record normalization and the series processor with raw bytes and with well-formed
// UTF-8 built from the input. Every rule must finish without memory or undefined-behaviour
// errors, every text it returns must be well-formed UTF-8 when its input was, and the stated
// shapes of the results must hold. Log lines go to standard output; run with >/dev/null.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "platform/text.h"
#include "scanner/processor/folder_names.h"
#include "scanner/processor/free_text.h"
#include "scanner/processor/normalize_metadata.h"
#include "scanner/processor/series_names.h"
#include "scanner/processor/text_checks.h"
#include "series/processor.h"

namespace {

namespace sp = scanner::processor;

// Pieces that lead the rules into their deeper paths.
constexpr std::string_view kTokens[] = {
    " - ", " – ", " — ", ": ", "(Book ", "(Books ", ", Book", " Series", " Saga", " Chronicles",
    " Books", " and the ", "harry potter", "stormlight archive", "Book 3", "Books 1-3",
    "Books 1-4000000000", " to ", "#2", "[", "]", "(", ")", "/", "\\", "audiobooks", "Media",
    "Chapter 3: ", "Part IV - ", "01 - ", "07_", "Disc 1 - ", "narrated by ", "Read by ",
    "(performed by ", " and ", " & ", "Themes: ", "Tropes: ", "{\"themes\": [\"a\"]}", "\n",
    "Contains: ", "omnibus", "The ", "the ", "Les ", "Discworld", "mort", "Rebus", "Jane Doe",
    "Doe, Jane", "İ", "ß", "K", "Σ", "三体", "١٩٩٩", "\u00A0", "\u2028", "\u0307", "0", "12",
};

using fuzz::check;

// Does nothing for malformed input, since a rule that copies bad bytes through breaks no promise.
void utf8(bool well_formed, std::string_view s, const char* what) {
  if (well_formed) check(platform::text::is_valid_utf8(s), what);
}

void utf8_opt(bool well_formed, const std::optional<std::string>& s, const char* what) {
  if (s) utf8(well_formed, std::string_view(*s), what);
}

// Puts both texts through the rules in several roles. The flag must be true only if a and b are
// both well-formed, because the records below mix them and any output may hold bytes of either.
void run(std::string_view a, std::string_view b, bool well_formed) {
  for (const auto& name : sp::split_authors(a)) utf8(well_formed, name, "split_authors");
  (void)sp::tags_are_clean(a, b);
  // Must hold for the empty text too, as nothing filters a beforehand.
  check(sp::titles_similar(a, a), "a title is not similar to itself");
  (void)sp::is_description_bad(std::string(a));
  utf8(well_formed, sp::clean_chapter_prefix(a), "clean_chapter_prefix");

  utf8(well_formed, sp::normalize_series_name(a), "normalize_series_name");
  (void)sp::is_valid_series(a, b);

  auto h = sp::parse_folder_hierarchy(a);
  utf8_opt(well_formed, h.author, "hierarchy author");
  utf8_opt(well_formed, h.series, "hierarchy series");
  auto [title, author] = sp::parse_folder_for_book_info(a);
  utf8(well_formed, title, "folder title");
  if (auto s = sp::extract_series_from_folder(a)) {
    utf8(well_formed, s->first, "folder series");
    // A number is reported only in its short form: one read from "07" can pass as "7" but not as
    // "07".
    check(!s->second.empty() && s->second.front() != '0', "folder number with a leading zero");
  }
  audible::AudibleMetadata record;
  // Fills the record's series so that the candidates can come from the record as well as from the
  // folder text.
  record.series = {{std::string(b), std::string(a)}};
  for (const auto& c : sp::collect_series_candidates(a, b, record))
    check(c.source == "audible" || c.source == "folder", "candidate source");
  utf8_opt(well_formed, sp::extract_narrator_from_description(a), "narrator");
  (void)sp::parse_themes_and_tropes(a);

  scanner::types::BookMetadata m;
  m.title = std::string(a);
  m.author = std::string(b);
  m.series = std::string(b);
  m.description = std::string(a);
  m.publisher = std::string(b);
  m.year = std::string(a);
  m.narrator = std::string(b);
  // Derived from the input so that a saved input replays identically: 10 bytes give 970 minutes.
  m.runtime_minutes = static_cast<std::uint32_t>(a.size() * 97);
  m.sources = scanner::types::MetadataSources{};
  auto out = sp::normalize_metadata(m);
  utf8(well_formed, out.title, "normalized title");
  utf8_opt(well_formed, out.series, "normalized series");
  // A range in the text must not be expanded without limit. The token "Books 1-4000000000" would
  // otherwise ask for four billion entries; the bound allows one capped range plus one entry for
  // each byte of a.
  check(out.collection_books.size() <= sp::MAX_BOOK_RANGE + a.size(), "collection list out of bounds");
  // The single author field and the list have to stay in step after normalization, so a change to
  // the order of the list must reach both.
  if (!out.authors.empty()) check(out.author == out.authors.front(), "author is not the first listed");

  // Three shapes of entry: one with its second field set, one with a name alone, and one named by
  // the first half of a that also carries a source. The half name gives the processor a near
  // repeat of the first entry.
  std::vector<scanner::types::SeriesInfo> list = {{std::string(a), std::string(b), std::nullopt},
                                                  {std::string(b), std::nullopt, std::nullopt},
                                                  {std::string(a.substr(0, a.size() / 2)), std::nullopt,
                                                   scanner::types::MetadataSource::Gpt}};
  auto processed = series::processor().process_with_author(list, a, b, std::nullopt);
  // The processor may drop or merge entries, but it may not add any.
  check(processed.size() <= list.size(), "the series processor grew the list");
  for (const auto& e : processed) utf8(well_formed, e.name, "processed series name");
  (void)series::needs_gpt_cleanup(processed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The lowest bit of the first byte picks the mode, so 0x01 builds well-formed text from the
  // tokens and 0x00 passes the bytes on as they are.
  const bool well_formed = (data[0] & 1) != 0;
  const std::string_view raw(reinterpret_cast<const char*>(data + 1), size - 1);
  // The part before the first NUL becomes a in run, the part after it b.
  const auto [first, second] = fuzz::split_at_nul(raw);
  if (well_formed) {
    // The built strings are temporaries that live until run returns, which keeps its views valid.
    // Keeping them in string_view variables first would leave those dangling.
    run(fuzz::to_text(first, kTokens), fuzz::to_text(second, kTokens), true);
  } else {
    // Raw bytes may happen to be well-formed, and then the output checks apply as well.
    run(first, second, platform::text::is_valid_utf8(first) && platform::text::is_valid_utf8(second));
  }
  return 0;
}

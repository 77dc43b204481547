// The server wire records, the item-to-group conversion, the confidence rule, the provider merge
// and the description header rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/abs.h"
#include "platform/json_record.h"
#include "scanner/processor/abs_import.h"

namespace {

using namespace commands::abs;
using nlohmann::json;
using testing::HasSubstr;

// A listing page around one item whose media metadata is `meta` (JSON text).
std::string page_with_meta(const std::string& meta) {
  // The argument is pasted in unescaped and must be a complete JSON value. The tail closes media,
  // the item, the list and the page, in that order.
  return R"({"results":[{"id":"li_1","path":"/a","media":{"metadata":)" + meta + "}}]}";
}

// Repeated keys are refused only where the record knows them: "tags" twice in media fails, while
// "a" twice inside the unknown "x" passes. A record may also come as an array of its fields in
// order, so [[]] reads as a page whose results are empty.
TEST(AbsWireRecords, ReadsOrRefusesAsTheServerSendsIt) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // substring of the failure; "" when the page reads
  } cases[] = {
      {"publishedYear as text", page_with_meta(R"({"publishedYear":"2019"})"), ""},
      {"publishedYear as number", page_with_meta(R"({"publishedYear":2019})"), "invalid type: integer `2019`, expected a string"},
      {"null author entry", page_with_meta(R"({"authors":[null]})"), "expected a string or an object with 'name' field"},
      {"number author entry", page_with_meta(R"({"authors":[3]})"), "expected a string or an object with 'name' field"},
      {"nested array author", page_with_meta(R"({"authors":[["A"]]})"), "expected a string or an object with 'name' field"},
      {"string series entry", page_with_meta(R"({"series":["Saga"]})"), "expected a series object with name and optional sequence"},
      {"tags twice in media", R"({"results":[{"id":"i","path":"p","media":{"tags":[],"tags":[]}}]})", "duplicate field `tags`"},
      {"tags null", R"({"results":[{"id":"i","path":"p","tags":null}]})", "invalid type: null, expected a sequence"},
      {"explicit null", page_with_meta(R"({"explicit":null})"), ""},
      {"chapter without title", R"({"results":[{"id":"i","path":"p","media":{"chapters":[{"id":0,"start":0,"end":1}]}}]})", "missing field `title`"},
      {"chapter start null", R"({"results":[{"id":"i","path":"p","media":{"chapters":[{"id":0,"start":null,"end":1,"title":"a"}]}}]})", "expected f64"},
      {"chapter id 1.0", R"({"results":[{"id":"i","path":"p","media":{"chapters":[{"id":1.0,"start":0,"end":1,"title":"a"}]}}]})", "expected i32"},
      {"total -1", R"({"results":[],"total":-1})", "expected u64"},
      {"missing id", R"({"results":[{"path":"p"}]})", "missing field `id`"},
      {"unknown keys anywhere", R"({"x":{"a":1,"a":2},"results":[{"id":"i","path":"p","numFiles":3,"media":{"numTracks":1}}]})", ""},
      {"results missing", R"({"total":3})", "missing field `results`"},
      {"as array", R"([[]])", ""},
      {"item array too short", R"({"results":[["i"]]})", "expected struct AbsFullItem with 6 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = platform::json::read_text<AbsFullItemsResponse>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      // ASSERT rather than EXPECT, because the next line needs a failed result. It leaves the
      // whole test, so the cases after a page that wrongly reads are not run.
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error(), HasSubstr(c.error));
    }
  }
}

// Entries in these two lists are read more leniently than the records around them: a repeated name
// is accepted and the last one wins, and a sequence of an unusable kind becomes absent instead of
// failing the page.
TEST(AbsWireRecords, AuthorAndSeriesEntriesTakeEveryForm) {
  auto r = platform::json::read_text<AbsFullItemsResponse>(page_with_meta(
      R"({"authors":["A",{"name":"B","id":"x"},{"id":"y"},{"name":"C","name":"D"}],
          "series":[{"name":"S","sequence":2},{"name":"S","sequence":2.0},{"name":"S","sequence":1.5},
                    {"name":"S","sequence":"3a"},{"name":"S","sequence":""},{"name":"S","sequence":null},
                    {"name":"S","sequence":true},{"name":"S","sequence":{}},{"name":"S","sequence":" 4 "},
                    {"sequence":"1","name":"First","name":"Second"}]})"));
  // Stops here on failure, since the lines below index and dereference the parsed page.
  ASSERT_TRUE(r.ok()) << r.error();
  const auto& meta = *r.value().results[0].media->metadata;
  ASSERT_EQ(meta.authors.size(), 4u);
  EXPECT_EQ(meta.authors[0].name, "A");
  EXPECT_FALSE(meta.authors[0].id);
  EXPECT_EQ(meta.authors[1].name, "B");
  EXPECT_EQ(meta.authors[1].id, "x");
  // An object without a name is not refused and not skipped. It keeps its place with an empty
  // name, which is why four authors are expected.
  EXPECT_EQ(meta.authors[2].name, "");
  EXPECT_EQ(meta.authors[3].name, "D");
  std::vector<std::optional<std::string>> sequences;
  for (const auto& s : meta.series) sequences.push_back(s.sequence);
  // In input order: 2 and 2.0 both become "2", and 1.5 keeps its fraction. Empty text, null, true
  // and {} give no sequence, while " 4 " keeps its spaces.
  const std::vector<std::optional<std::string>> want = {"2", "2", "1.5", "3a", std::nullopt, std::nullopt,
                                                        std::nullopt, std::nullopt, " 4 ", "1"};
  EXPECT_EQ(sequences, want);
  EXPECT_EQ(meta.series.back().name, "Second");
}

TEST(AbsWireRecords, OtherRecords) {
  // Positional form of a chapter: id, start, end, title. The same array without the title is
  // refused below with the expected element count.
  auto chapter = platform::json::read_text<AbsChapter>(R"([0, 0, 12.5, "Opening"])");
  ASSERT_TRUE(chapter.ok());
  EXPECT_EQ(chapter.value().end, 12.5);
  EXPECT_THAT(platform::json::read_text<AbsChapter>(R"([0, 0, 12.5])").error(),
              HasSubstr("expected struct AbsChapter with 4 elements"));
  // An integer in the JSON is accepted for a floating-point field.
  EXPECT_EQ(platform::json::read_text<AbsChapter>(R"({"id":1,"start":12,"end":13,"title":"a"})").value().start, 12.0);
  // A missing isFile defaults to false, whereas an explicit null on the next line is an error, so
  // absent and null are not interchangeable here.
  EXPECT_FALSE(platform::json::read_text<AbsLibraryItem>(R"({"id":"i","path":"p"})").value().is_file);
  EXPECT_FALSE(platform::json::read_text<AbsLibraryItem>(R"({"id":"i","path":"p","isFile":null})").ok());
  EXPECT_FALSE(platform::json::read_text<UpdateMediaResponse>(R"({})").ok());
  EXPECT_EQ(platform::json::to_text(ConnectionTest{true, "ok"}), R"({"success":true,"message":"ok"})");
  // Whole seconds are written with a decimal, 0 as 0.0, and an absent duration is written as null
  // rather than left out.
  EXPECT_EQ(platform::json::to_text(AbsChaptersResponse{{{1, 0, 2.5, "One"}}, std::nullopt, "Unknown"}),
            R"({"chapters":[{"id":1,"start":0.0,"end":2.5,"title":"One"}],"duration":null,"title":"Unknown"})");
}

// Uses EXPECT because the ASSERT macros return without a value and so work only in void functions.
// After a failed read the empty item lets the caller go on without touching a value that is not
// there.
AbsFullItem item_from(const std::string& item_json) {
  auto r = platform::json::read_text<AbsFullItem>(item_json);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? r.value() : AbsFullItem{};
}

config::Config settings_at(const std::string& base) {
  config::Config c;
  c.abs_base_url = base;
  return c;
}

TEST(AbsItemToBookGroup, FieldsFromTheServerItem) {
  // The trailing slash is deliberate input: the cover address checked below shows what becomes of
  // it.
  const auto settings = settings_at("http://abs.local/");
  // An item without media, or with media but no metadata, yields no group at all rather than an
  // empty one.
  EXPECT_FALSE(abs_item_to_book_group(item_from(R"({"id":"i","path":"p"})"), settings));
  EXPECT_FALSE(abs_item_to_book_group(item_from(R"({"id":"i","path":"p","media":{}})"), settings));

  // Sequences are treated differently by origin. One from the series list stands as held, "Book
  // 2.5" included, while one in seriesName is cut from the text after the hash: "#3a" gives "3"
  // and "#Book 3" gives none. A series list with only a blank name still keeps seriesName from
  // being consulted.
  struct Case {
    const char* name;
    std::string metadata;  // media.metadata
    std::string author;
    std::vector<std::string> authors;
    std::optional<std::string> narrator, series, sequence;
  } cases[] = {
      // Names are kept as the server holds them: a credit is a proposal for the user, never a
      // silent change that a push would write back.
      {"lists win over texts", R"({"authors":[{"name":"A"},{"name":"B"}],"authorName":"X","narrators":["Narrated by: Ilse Varn"]})",
       "A, B", {"A", "B"}, "Narrated by: Ilse Varn", std::nullopt, std::nullopt},
      {"texts when no lists", R"({"authorName":"X","narratorName":"read by Pell Otway","seriesName":"Harbor Lights #3a"})",
       "X", {}, "read by Pell Otway", "Harbor Lights", "3"},
      {"a series named like the title, a sequence in words",
       R"({"title":"Salt Roads","series":[{"name":"Salt Roads","sequence":"Book 2.5"},{"name":"Salt, Sea and Sky","sequence":"2"}]})",
       "", {}, std::nullopt, "Salt Roads", "Book 2.5"},
      {"blank list entry hides seriesName", R"({"series":[{"name":"  "}],"seriesName":"Harbor Lights #1"})", "", {},
       std::nullopt, std::nullopt, std::nullopt},
      {"hash alone", R"({"seriesName":"#4"})", "", {}, std::nullopt, std::nullopt, std::nullopt},
      {"word after hash", R"({"seriesName":"Harbor Lights #Book 3"})", "", {}, std::nullopt, "Harbor Lights", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case supplies only the metadata object; the two closing braces end media and the item.
    auto g = abs_item_to_book_group(item_from(R"({"id":"li_7","path":"/p","media":{"metadata":)" + c.metadata + "}}"),
                                    settings);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->metadata.author, c.author);
    // Stays empty when the author came from authorName: that text fills the single author field
    // and is not turned into a list.
    EXPECT_EQ(g->metadata.authors, c.authors);
    EXPECT_EQ(g->metadata.narrator, c.narrator);
    EXPECT_EQ(g->metadata.series, c.series);
    EXPECT_EQ(g->metadata.sequence, c.sequence);
    ASSERT_TRUE(g->metadata.sources);
    // Holds for the cases without a narrator as well, so a source of Abs does not prove that a
    // value is present.
    EXPECT_EQ(g->metadata.sources->narrator, scanner::types::MetadataSource::Abs);
  }

  auto g = abs_item_to_book_group(item_from(R"({"id":"li_7","path":"/p","tags":["magic"],"media":{
      "metadata":{"title":"T","description":"Themes: a\nTropes: b"},"tags":["romance"],"coverPath":"/c.jpg",
      "duration":3599.9,"audioFiles":[{"metadata":{"filename":"a.mp3","path":"/p/a.mp3"}},{"ino":"9"},
      {"metadata":{}}]}})"),
                                   settings);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->metadata.description, "Themes: a\nTropes: b");  // as held, header lines too
  // The base is joined as held, so its trailing slash leads to the double one. The path is built
  // from the item id, not from coverPath.
  EXPECT_EQ(g->metadata.cover_url, "http://abs.local//api/items/li_7/cover");
  // 3599.9 seconds are 59.998 minutes; the fraction is cut off, not rounded up to 60.
  EXPECT_EQ(g->metadata.runtime_minutes, 59u);
  ASSERT_EQ(g->files.size(), 2u);  // the entry without metadata still counts its position
  EXPECT_EQ(g->files[0].id, "li_7_0");
  // The suffix is the entry's position in audioFiles, counted from zero. The skipped {"ino":"9"}
  // holds position 1, so the second file kept is number 2.
  EXPECT_EQ(g->files[1].id, "li_7_2");
  // The substitute name counts from one, so position 2 becomes "Track 3".
  EXPECT_EQ(g->files[1].filename, "Track 3");
  EXPECT_EQ(g->files[1].path, "");
  EXPECT_EQ(g->group_type, scanner::types::GroupType::Chapters);
  EXPECT_EQ(g->metadata.tags.size(), 1u);  // item tags only, not the media's
}

// The defaults leave a field absent, so each case spells out only what it needs. An empty narrator
// differs from the default: it is present but blank.
scanner::types::BookMetadata book(std::string title, std::string author = "",
                                  std::optional<std::string> narrator = std::nullopt,
                                  std::optional<std::string> series = std::nullopt,
                                  std::vector<std::string> genres = {}) {
  scanner::types::BookMetadata m;
  m.title = std::move(title);
  m.author = std::move(author);
  m.narrator = std::move(narrator);
  m.series = std::move(series);
  m.genres = std::move(genres);
  return m;
}

// Comparing rows shows the weights: an absent series raises the score from 92 to 94, losing the
// narrator as well lowers it to 87, and a title alone adds 20 to the 46 of an empty book. A
// narrator counts by being present, even when its text is empty.
TEST(AbsConfidence, WeightsOfEachField) {
  struct Case {
    const char* name;
    scanner::types::BookMetadata m;
    int overall;
  } cases[] = {
      {"everything", book("T", "A", "N", "S", {"Fantasy"}), 92},
      {"no series", book("T", "A", "N", std::nullopt, {"Fantasy"}), 94},
      {"no narrator nor series", book("T", "A", std::nullopt, std::nullopt, {"Fantasy"}), 87},
      {"empty narrator counts", book("T", "A", "", "S", {"Fantasy"}), 92},
      {"title only", book("T"), 66},
      {"nothing", book(""), 46},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(calculate_abs_confidence(c.m).overall, c.overall);
  }
}

TEST(MergeProviderResults, FillsOnlyMissingValues) {
  using custom_providers::CustomProviderResult;
  CustomProviderResult first;
  first.provider_name = "Goodreads";
  first.author = "Mara Quell";
  first.series = {{"The Harbor Lights Saga", "3"}};
  // Nothing but header lines, so stripping leaves empty text and the merge has to move on to the
  // next provider.
  first.description = "Themes: x\nTropes: y";
  first.genres = {"Fantasy"};
  CustomProviderResult second;
  second.provider_name = "Hardcover";
  second.description = "Second description.";
  second.narrator = "Ilse Varn";
  second.genres = {"Mystery"};

  // The series is set but has no sequence, which allows a provider's sequence to be taken if its
  // series name matches.
  auto m = book("Tide", "Unknown Author", std::nullopt, "Harbor Lights");
  // The order of the list is the priority: the first provider with a usable value fills a gap, and
  // later ones only fill what is still missing.
  merge_provider_results(m, {first, second}, /*add_author=*/false);
  // With add_author false the placeholder stays, although the first provider names an author.
  EXPECT_EQ(m.author, "Unknown Author");
  EXPECT_EQ(m.sequence, "3");                          // containment either way, ignoring case
  EXPECT_EQ(m.description, "Second description.");     // the first was only a header
  // Lists are not combined: once the first provider has filled the genres, the second one's
  // "Mystery" is not added.
  EXPECT_EQ(m.genres, std::vector<std::string>{"Fantasy"});
  EXPECT_EQ(m.narrator, "Ilse Varn");

  // The placeholder is in lower case here, so its replacement below also shows that it is
  // recognised whatever its case.
  auto r = book("Tide", "unknown author");
  merge_provider_results(r, {first}, /*add_author=*/true);
  EXPECT_EQ(r.author, "Mara Quell");
  // The list is filled along with the single author field, keeping the two in step.
  EXPECT_EQ(r.authors, std::vector<std::string>{"Mara Quell"});
  // With no series of its own the book takes the provider's name in full, unlike the first book,
  // where the provider's series served only to supply the sequence.
  EXPECT_EQ(r.series, "The Harbor Lights Saga");
}

// Only text that begins with a header is rewritten: there CRLF becomes a plain newline and
// trailing blanks go. Without one, the text comes back byte for byte, so "plain text \n" keeps its
// ending. A single space before "Themes:" is enough for it not to count as a header.
TEST(StripThemesTropesHeader, DropsOnlyALeadingHeader) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Themes: a, b\nTropes: c\n\nThe story...", "The story..."},
      {"THEMES: a\r\n  \r\nThe story.\r\nMore.  ", "The story.\nMore."},
      {"Intro\nThemes: a\nrest", "Intro\nThemes: a\nrest"},
      {" Themes: a\nrest", " Themes: a\nrest"},
      {"Themes: a\nTropes: b", ""},
      {"plain text \n", "plain text \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(scanner::processor::strip_themes_tropes_header(c.in), c.want) << c.in;
}

}  // namespace

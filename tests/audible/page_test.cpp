/*
 * Feeds small HTML and JSON fragments to the product page reader and checks one field at a time,
 * then runs whole fixture pages through it. Most cases go through read(), which switches the
 * author check off; description, language, runtime and abridged are also checked through their own
 * extractors, so that the reader must hand on their results unchanged. The last tests take a
 * finished record and turn it into book metadata, where folder values fill gaps and each source is
 * noted. Table cases are independent of each other, and the text streamed after an expectation
 * tells which one failed.
 */
#include "audible/page.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fakes/audible.h"

namespace {

using audible::AudibleMetadata;
using audible::AudibleSeries;
using scanner::processor::read_audible_product_page;
using scanner::types::MetadataSource;
using Strings = std::vector<std::string>;

constexpr const char* kAsin = "B0TESTASIN";

// The empty author makes the reader accept any page, so field tests need no matching author. A
// rejected page records a failure and yields an empty record, which lets the remaining cases of a
// table still run.
AudibleMetadata read(const std::string& page, const std::string& title = "Expected", const std::string& author = "") {
  auto r = read_audible_product_page(page, kAsin, title, author);
  EXPECT_TRUE(r.has_value()) << page;
  return r.value_or(AudibleMetadata{});
}

// Attributes may stand between the property and its content, and the word Audiobook goes whether
// it is in parentheses at the end or bare in the middle. Entities and outer spaces stay untouched,
// unlike in the subtitle. Empty content counts as no title, not as an empty one.
TEST(AudiblePage, Title) {
  struct Case {
    std::string page;
    std::optional<std::string> want;
  } cases[] = {
      {R"x(<meta property="og:title" content="Tides of Amber (Audiobook)">)x", "Tides of Amber"},
      {R"(<meta name="x" property="og:title" data-a="1" content="Tides Audiobook of Amber">)", "Tides of Amber"},
      {R"(<meta property="og:title" content=" Tides &amp; Amber ">)", " Tides &amp; Amber "},  // as it stands
      {R"(<meta property="og:title" content="">)", std::nullopt},
      {R"(<meta property="og:description" content="Tides">)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.page).title, c.want) << c.page;
}

// Rules are tried in the order arrays, object, author links, By label, and a later rule is not
// consulted once an earlier one has found a name. Each array gives its first name, so Bo Reed in
// the first case is dropped, while three arrays can still give two authors. Names are trimmed
// before they are compared.
TEST(AudiblePage, AuthorsFirstRuleThatFindsOneWins) {
  struct Case {
    std::string what, page;
    Strings want;
  } cases[] = {
      {"array beats object and anchors",
       R"("author": [ {"@type":"Person","name":" Ada Quill "}, {"name":"Bo Reed"} ] "author": {"name":"Cy Object"} )"
       R"(<a href="/author/Dee-Anchor/B01">Dee Anchor</a>)",
       {"Ada Quill"}},
      {"several arrays, duplicates once",
       R"("author":[{"name":"Ada Quill"}] "author":[{"name":"Ada Quill"}] "author":[{"name":"Bo Reed"}])",
       {"Ada Quill", "Bo Reed"}},
      {"object", R"("author" : {"@type":"Person", "name" : "Cy Object"} <a href="/author/x">Dee</a>)", {"Cy Object"}},
      {"anchors in order, duplicates once",
       R"(<a href="/author/Dee/B01" class="l">Dee Anchor</a> <a href="/author/Eve">Eve Two</a> <a href="/author/Dee">Dee Anchor</a>)",
       {"Dee Anchor", "Eve Two"}},
      {"By label then a link", R"(<li><span class="t">By:</span>  <a href="/search?x=1">  Fay Label </a></li>)", {"Fay Label"}},
      {"by label without colon, any case", R"(<span> by </span><a href="#">Gus Low</a>)", {"Gus Low"}},
      {"nothing", R"(<p>Written by nobody</p>)", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.page).authors, c.want) << c.what;
}

// The repeated link to Hal Voice adds nothing and does not move him; Jo Sound shows that the link
// text is trimmed.
TEST(AudiblePage, NarratorsOncePerNameInFirstSeenOrder) {
  const std::string page =
      R"(<a href="/narrator/Hal">Hal Voice</a> <a href="/narrator/Ivy?x">Ivy Tone</a> <a href="/narrator/Hal">Hal Voice</a>)"
      R"( <a href="/narrator/Jo"> Jo Sound </a>)";
  EXPECT_EQ(read(page).narrators, (Strings{"Hal Voice", "Ivy Tone", "Jo Sound"}));
}

// The number is taken when Book follows the closing link tag directly, with or without a comma or
// spaces. A tag in between, as in the span case, leaves the series without a position. A link with
// a number is preferred to an earlier one without.
TEST(AudiblePage, SeriesAndPosition) {
  struct Case {
    std::string what, page;
    std::vector<AudibleSeries> want;
  } cases[] = {
      {"book number", R"(<a href="/series/Lantern/B0S">The Lantern Cycle</a>, Book 3)", {{"The Lantern Cycle", "3"}}},
      {"book number without comma", R"(<a href="/series/L">The Lantern Cycle </a> Book12)", {{"The Lantern Cycle", "12"}}},
      {"no book words", R"(<a href="/series/L">The Lantern Cycle</a> <span>Book 3</span>)", {{"The Lantern Cycle", std::nullopt}}},
      {"a numbered link wins over an earlier plain one",
       R"(<a href="/series/A">Winter Tales</a> <a href="/series/B">The Lantern Cycle</a>, Book 2)",
       {{"The Lantern Cycle", "2"}}},
      {"rejected series, record kept", R"(<a href="/series/S">Series</a>, Book 1 <a href="/publisher/P">Pub House</a>)", {}},
      {"same as the title", R"(<meta property="og:title" content="Tides of Amber"><a href="/series/S">Tides of Amber</a>)", {}},
  };
  // read() also expects a record to come back, so the two empty lists mean the series was dropped
  // while the page itself was accepted.
  for (const auto& c : cases) {
    AudibleMetadata got = read(c.page);
    EXPECT_EQ(got.series, c.want) << c.what;
  }
  // The generic name Series is refused as a series, yet the publisher on the same page is still
  // read, and trimmed.
  EXPECT_EQ(read(R"(<a href="/series/S">Series</a> <a href="/publisher/P"> Pub House </a>)").publisher, "Pub House");
  // Without a page title the series is judged against the expected title.
  EXPECT_TRUE(read(R"(<a href="/series/S">Tides of Amber</a>)", "Tides of Amber").series.empty());
}

// The date is copied as text with no parsing, so both the ISO form and the written-out form come
// through unchanged.
TEST(AudiblePage, ReleaseDateAsWritten) {
  EXPECT_EQ(read(R"("datePublished" : "2019-05-14")").release_date, "2019-05-14");
  EXPECT_EQ(read(R"("datePublished":"May 14, 2019")").release_date, "May 14, 2019");
  EXPECT_EQ(read("<p>no date</p>").release_date, std::nullopt);
}

// Three sources are tried in turn: the part of a JSON name after its last colon, the subtitle
// element after the heading, then a short og:description. The first two cases show the fall
// through: "Tides" has no colon, so the heading supplies the text. For the name, 199 bytes are
// kept and 200 refused; for og:description, 100 bytes are already too many.
TEST(AudiblePage, Subtitle) {
  // Shared by the case that needs a fallback; its &amp; also shows that, unlike the title, a
  // heading subtitle is unescaped.
  const std::string heading =
      R"(<h1 class="bc-heading x">Tides</h1> <span class="bc-text bc-size-small subtitle">A Novel &amp; More</span>)";
  struct Case {
    std::string what, page;
    std::optional<std::string> want;
  } cases[] = {
      {"after the last colon of a name", R"("name": "Tides: Part Two: The Return ")", "The Return"},
      {"name without colon then heading", R"("name":"Tides" )" + heading, "A Novel & More"},
      {"heading entities in order", R"(<h1 class="bc-heading">T</h1><div class="bc-text subtitle">&amp;lt;x&gt; &quot;y&quot; &#39;z&apos;</div>)",
       "<x> \"y\" 'z'"},  // "&amp;" first, so "&amp;lt;" ends as "<"
      {"short og description", R"(<meta property="og:description" content=" Book One of the Cycle ">)", "Book One of the Cycle"},
      {"og description naming a narrator", R"(<meta property="og:description" content="Narrated by Hal">)", "Narrated by Hal"},
      {"og description with narrat", R"(<meta property="og:description" content="A tale narrated by Hal">)", std::nullopt},
      {"og description with writ", R"(<meta property="og:description" content="A tale written by Hal">)", std::nullopt},
      {"og description of 100 bytes", R"(<meta property="og:description" content=")" + std::string(100, 'a') + R"(">)",
       std::nullopt},
      {"too short", R"("name": "Tides: ab")", std::nullopt},
      {"too long", R"("name": "Tides: )" + std::string(200, 'b') + R"(")", std::nullopt},
      {"199 bytes kept", R"("name": "Tides: )" + std::string(199, 'b') + R"(")", std::string(199, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.page).subtitle, c.want) << c.what;
}

// The JSON description is tried first and the publisher's summary second. A candidate needs more
// than 50 bytes, and JSON text that starts with a web address is passed over, however long it is.
// When neither source qualifies the field stays empty; loose page text is not used.
TEST(AudiblePage, Description) {
  const std::string long_text = "A keeper of lanterns crosses the amber sea to find the last light of the old world.";
  // Exercises tag removal: the h2 heading is left out, b tags vanish without a gap, and each
  // spelling of br becomes one space. The space already in front of the last br is kept, which is
  // why the expected text has two spaces after "nights".
  const std::string summary =
      R"(<div class="bc-section productPublisherSummary">
<h2>Publisher's summary</h2><span><p>The <b>summary</b> text of this book,<br/>told over<br>many nights <br />by the sea.</p></span></div>)";
  struct Case {
    std::string what, page;
    // In the first case the JSON escape \n turns into a space, entities are decoded and the
    // trailing \r disappears. In the second the text ends at the first quote even though it is
    // escaped, leaving a few bytes that fall under the minimum.
    std::optional<std::string> want;
  } cases[] = {
      {"data description unescaped", R"("description": "Line one\nline two &amp; &lt;b&gt; it&#39;s long enough to keep, and then some\r")",
       "Line one line two & <b> it's long enough to keep, and then some"},
      {"an escaped quote ends the data text", R"("description": "Say \"hello\" to the keeper of lanterns who crosses the amber sea")",
       std::nullopt},
      {"short data falls to the summary", R"("description":"Too short." )" + summary,
       "The summary text of this book, told over many nights  by the sea."},
      {"address falls to the summary", R"("description":"https://example.com/)" + long_text + R"(" )" + summary,
       "The summary text of this book, told over many nights  by the sea."},
      {"exactly 50 bytes is too short", R"("description":")" + std::string(50, 'x') + R"(")", std::nullopt},
      {"51 bytes kept", R"("description":")" + std::string(51, 'x') + R"(")", std::string(51, 'x')},
      {"short summary", R"(<div class="productPublisherSummary"><p>Short.</p></div>)", std::nullopt},
      {"nothing", "<p>" + long_text + "</p>", std::nullopt},
  };
  // Runs the extractor alone and then the full reader on the same page, so a failure in just the
  // second line points at the reader.
  for (const auto& c : cases) {
    EXPECT_EQ(scanner::processor::extract_audible_description(c.page), c.want) << c.what;
    EXPECT_EQ(read(c.page).description, c.want) << c.what;
  }
}

// A lower-case inLanguage code wins over a visible label. Otherwise the word after the label,
// matched in any case, is mapped from its English or native name to a code, as Deutsch gives "de".
// An unlisted word is kept in lower case, so Klingon becomes "klingon", and a page with neither
// gives "en". The result is a plain string, so there is no absent state to handle.
TEST(AudiblePage, Language) {
  struct Case {
    std::string page, want;
  } cases[] = {
      {R"("inLanguage": "de" Language: English)", "de"},
      {R"("inLanguage": "EN" <span>Language: English</span>)", "en"},  // upper-case code is not a code
      {"<span>Language:</span> German", "en"},                           // the label needs its word after it
      {"Language: English", "en"},
      {"language:  Deutsch", "de"},
      {"Language: Italiano", "it"},
      {"Language: Spanish", "es"},
      {"Language: Japanese", "ja"},
      {"Language: Klingon", "klingon"},
      {"nothing at all", "en"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scanner::processor::extract_audible_language(c.page), c.want) << c.page;
    EXPECT_EQ(read(c.page).language, c.want) << c.page;
  }
}

// Hours and minutes are combined into an unsigned 32-bit count, so 12 hrs and 5 mins is 12 * 60 +
// 5 = 725. Units match in any case, singular or plural, with or without a space.
TEST(AudiblePage, Runtime) {
  struct Case {
    std::string page;
    // The limits are exact: 71582788 * 60 + 15 = 4294967295, the largest value that fits. When the
    // hours overflow the whole runtime is dropped; "4294967296 hrs and 5 mins" must not come back
    // as 5 minutes.
    std::optional<std::uint32_t> want;
  } cases[] = {
      {"Length: 12 hrs and 5 mins", 725},
      {"Length: 12 hrs", 720},
      {"Length: 45 mins", 45},
      {"1 hour 1 minute", 61},
      {"2 HOURS AND 30 MINUTES", 150},
      {"3hr", 180},
      {"4294967295 mins", 4294967295u},
      {"4294967296 mins", std::nullopt},
      {"4294967296 hrs and 5 mins", std::nullopt},
      {"71582789 hrs", std::nullopt},  // 4294967340 minutes do not fit
      {"71582788 hrs and 15 mins", 4294967295u},
      {"no time here", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scanner::processor::extract_audible_runtime(c.page), c.want) << c.page;
    EXPECT_EQ(read(c.page).runtime_minutes, c.want) << c.page;
  }
}

// "Unabridged" contains "abridged", so a plain search would call it abridged. Finding the longer
// word anywhere gives false, even when the shorter one stands alone earlier. Text with neither
// word also gives false.
TEST(AudiblePage, Abridged) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"Version: Abridged", true},
      {"Version: UNABRIDGED", false},
      {"Abridged here, Unabridged there", false},
      {"nothing", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scanner::processor::detect_abridged(c.text), c.want) << c.text;
    EXPECT_EQ(read(c.text).abridged, c.want) << c.text;
  }
}

// The comparison ignores letter case. An expected author that is empty or Unknown disables the
// check, and a page that names no author cannot contradict one, so it passes too. A refused page
// returns no record at all.
TEST(AudiblePage, AuthorCheck) {
  const std::string page = R"("author":[{"name":"Ada Quill"}] <meta property="og:title" content="Tides">)";
  struct Case {
    std::string page, expected;
    bool accepted;
  } cases[] = {
      {page, "Ada Quill", true},
      {page, "ada quill", true},
      {page, "Bo Reed", false},
      {page, "Unknown", true},
      {page, "", true},
      {"<p>no authors</p>", "Bo Reed", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_audible_product_page(c.page, kAsin, "Tides", c.expected).has_value(), c.accepted) << c.expected;
  }
}

TEST(AudiblePage, WholeFixturePages) {
  fakes::AudibleProduct p;
  p.asin = "B0LANTERN3";
  p.title = "Tides of Amber";
  p.subtitle = "The Lantern Cycle, Book 3";
  p.authors = {"Ada Quill", "Bo Reed"};
  p.narrators = {"Hal Voice", "Ivy Tone"};
  p.series = "The Lantern Cycle";
  p.book = "3";
  p.publisher = "Harbor Audio";
  p.date_published = "2019-05-14";
  // Six bytes, below the minimum for a description, so the reader has to move on to the summary
  // and strip its i tags.
  p.description = "Short.";
  p.summary = "A keeper of lanterns crosses the <i>amber</i> sea to find the last light of the old world.";
  p.language = "en";

  AudibleMetadata want;
  want.asin = p.asin;
  want.title = "Tides of Amber";
  want.subtitle = "The Lantern Cycle, Book 3";
  want.authors = {"Ada Quill"};  // the data's author array gives its first name per array
  want.narrators = p.narrators;
  want.series = {{"The Lantern Cycle", "3"}};
  want.publisher = "Harbor Audio";
  want.release_date = "2019-05-14";
  want.description = "A keeper of lanterns crosses the amber sea to find the last light of the old world.";
  want.language = "en";
  // Nothing above sets a runtime on p; the value comes from the fixture page itself.
  want.runtime_minutes = 725;
  want.abridged = false;
  // Comparing the optional with a plain record also fails when the page is refused, so no separate
  // has_value check is needed. Genres and cover are not set in want, so the reader has to leave
  // them empty.
  EXPECT_EQ(read_audible_product_page(fakes::audible_product_page(p), p.asin, "Tides of Amber", "Ada Quill"), want);

  // An error page is accepted with next to nothing in it: no author contradicts the expected one.
  AudibleMetadata bare;
  // The asin is the one passed in by the caller, not something read from the page. Language "en"
  // and abridged false are the defaults for a page that mentions neither.
  bare.asin = kAsin;
  bare.language = "en";
  bare.abridged = false;
  EXPECT_EQ(read_audible_product_page(fakes::audible_error_page(), kAsin, "Tides", "Ada Quill"), bare);
  // The help page differs from the error page in its title alone, so the same expected record is
  // reused with that one field set.
  bare.title = "Help Center";
  EXPECT_EQ(read_audible_product_page(fakes::audible_help_page(), kAsin, "Tides", "Ada Quill"), bare);
}

// Folder title and author differ from the record on purpose: if either won over the Audible value,
// the first expectations would show it.
TEST(CreateMetadataFromAudible, FieldsAndSources) {
  AudibleMetadata r;
  r.asin = "B0LANTERN3";
  r.title = "Tides of Amber";
  r.subtitle = "A Novel";
  r.authors = {"Ada Quill"};
  r.narrators = {"Hal Voice", "Ivy Tone"};
  // Four entries shrink to two: "the lantern cycle" repeats the first name in another case and is
  // dropped with its "3", and the generic "Series" is refused. The first occurrence keeps its own
  // position, "2".
  r.series = {{"The Lantern Cycle", "2"}, {"the lantern cycle", "3"}, {"Series", "1"}, {"Winter Tales", "1.5"}};
  r.publisher = "Harbor Audio";
  r.release_date = "2019-05-14";
  r.description = "A keeper of lanterns crosses the amber sea to find the last light of the old world.";
  r.language = "en";
  r.runtime_minutes = 725;
  r.abridged = false;
  r.genres = {"Science Fiction & Fantasy"};
  r.cover_url = "https://example.com/c.jpg";
  auto m = scanner::processor::create_metadata_from_audible("01 - Folder Title", "Folder Author", r);
  EXPECT_EQ(m.title, "Tides of Amber");
  EXPECT_EQ(m.author, "Ada Quill");
  EXPECT_EQ(m.authors, Strings{"Ada Quill"});
  EXPECT_EQ(m.narrator, "Hal Voice");
  ASSERT_EQ(m.all_series.size(), 2u);
  EXPECT_EQ(m.all_series[0].name, "The Lantern Cycle");
  EXPECT_EQ(m.all_series[0].sequence, "2");
  EXPECT_EQ(m.all_series[1].name, "Winter Tales");
  // The main series need not be the first of the list. Series and sequence have to come from the
  // same entry, so "1.5" goes with Winter Tales.
  EXPECT_EQ(m.series, "Winter Tales");
  EXPECT_EQ(m.sequence, "1.5");
  // Taken from the date string, whose leading four digits are 2019; the full date is kept beside
  // it.
  EXPECT_EQ(m.year, "2019");
  EXPECT_EQ(m.publish_date, "2019-05-14");
  // The record does carry a cover address, but it is not copied into the book metadata.
  EXPECT_EQ(m.cover_url, std::nullopt);
  EXPECT_FALSE(m.genres.empty());
  ASSERT_TRUE(m.sources.has_value());
  EXPECT_EQ(m.sources->title, MetadataSource::Audible);
  EXPECT_EQ(m.sources->author, MetadataSource::Audible);
  EXPECT_EQ(m.sources->series, MetadataSource::Audible);
  EXPECT_EQ(m.sources->runtime, MetadataSource::Audible);
  EXPECT_EQ(m.sources->genres, MetadataSource::Audible);
}

// An empty record leaves the folder as the one source. "unknown" is normalised to "Unknown", with
// no author list and no author source, so later code can tell a placeholder from a real name. "Ada
// Quill & Bo Reed" is split at the ampersand; the first name becomes the main author and both go
// into the list.
TEST(CreateMetadataFromAudible, FolderValuesWhenTheRecordHasNone) {
  struct Case {
    std::string title, author;
    std::string want_title, want_author;
    Strings want_authors;
    std::optional<MetadataSource> author_source;
  } cases[] = {
      {"Tides of Amber", "unknown", "Tides of Amber", "Unknown", {}, std::nullopt},
      {"Tides of Amber", "Ada Quill & Bo Reed", "Tides of Amber", "Ada Quill", {"Ada Quill", "Bo Reed"},
       MetadataSource::Folder},
  };
  for (const auto& c : cases) {
    auto m = scanner::processor::create_metadata_from_audible(c.title, c.author, AudibleMetadata{});
    EXPECT_EQ(m.title, c.want_title);
    EXPECT_EQ(m.author, c.want_author);
    EXPECT_EQ(m.authors, c.want_authors);
    ASSERT_TRUE(m.sources.has_value());
    EXPECT_EQ(m.sources->title, MetadataSource::Folder);
    EXPECT_EQ(m.sources->author, c.author_source) << c.author;
    EXPECT_EQ(m.series, std::nullopt);
  }
}

// Spacing, letter case and the missing colon are normalised for the Merlin Missions name, so
// differently written records group under one series. Super Edition stays as written, and a
// trailing "Series" is cut off.
TEST(CreateMetadataFromAudible, SubSeriesNamesBecomeTheirCanonicalForm) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"Magic Tree House Merlin Missions", "Magic Tree House: Merlin Missions"},
      {" magic tree house: merlin missions ", "Magic Tree House: Merlin Missions"},
      {"Magic Tree House Super Edition", "Magic Tree House Super Edition"},
      {"The Lantern Cycle Series", "The Lantern Cycle"},
  };
  for (const auto& c : cases) {
    AudibleMetadata r;
    r.title = "Night of the Owls";
    r.series = {{c.name, "4"}};
    auto m = scanner::processor::create_metadata_from_audible("x", "y", r);
    EXPECT_EQ(m.series, c.want) << c.name;
  }
}

}  // namespace

/*
 * Pins down how the scan records look as JSON text, JSON value, binary bytes and diagnostic text.
 * Records are written, compared with exact texts or bytes, then read back and compared with the
 * original. The reading tests feed raw JSON and expect either the rewritten record or the whole
 * error message with its column. kEmptyText and full_record are shared, so a change to either
 * reaches more than one test.
 */
#include "scanner/types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/binary.h"
#include "platform/json_record.h"

namespace {

using namespace scanner::types;
using platform::bin::decode;
using platform::bin::encode;
using platform::json::read;
using platform::json::read_text;
using platform::json::to_text;
using platform::json::to_value;

// Title, author, genres and is_collection are written even when empty or false; the other fields
// are left out until set or non-empty. The BookGroup test nests this same text.
constexpr const char* kEmptyText = R"({"title":"","author":"","genres":[],"is_collection":false})";

// Every field set, including texts that must pass through untouched.
BookMetadata full_record() {
  BookMetadata m;
  m.title = "  The Name of the Wind ";
  m.author = "Patrick Rothfuss";
  // Present but empty is not the same as absent: it is written as "subtitle":"" and must come back
  // that way.
  m.subtitle = "";
  m.narrator = "Nick Podehl";
  m.series = "The Kingkiller Chronicle";
  m.sequence = "1";
  m.all_series = {{"The Kingkiller Chronicle", "1", MetadataSource::Gpt}, {"Temerant", std::nullopt, std::nullopt}};
  m.genres = {"Fantasy", "Epic"};
  m.description = "Line one\nLine \"two\" \xE2\x80\x94 caf\xC3\xA9";
  m.publisher = "Brilliance Audio";
  m.year = "2007";
  m.isbn = "9780756404741";
  m.asin = "B002UZMLXM";
  m.cover_url = "https://example.invalid/c.jpg";
  m.cover_mime = "image/jpeg";
  m.authors = {"Patrick Rothfuss"};
  m.narrators = {"Nick Podehl", "Other"};
  m.language = "English";
  m.abridged = false;
  m.runtime_minutes = 4294967295u;
  // The underscore avoids the C++ keyword; the member is written as "explicit".
  m.explicit_ = true;
  m.publish_date = "2009-11-17";
  m.age_rating = "Adult";
  m.content_rating = "PG-13";
  MetadataSources s;
  s.title = MetadataSource::FileTag;
  s.cover = MetadataSource::CustomProvider;
  s.content_rating = MetadataSource::Abs;
  m.sources = s;
  m.is_collection = true;
  m.collection_books = {"Book A"};
  // 0 and 255 are the ends of the u8 range, and a score of 0 is still written, not treated as
  // absent.
  m.confidence = MetadataConfidence{95, 90, 0, 255, 80, {"Audible", "GPT"}};
  m.themes = {"coming of age"};
  m.tropes = {"chosen one"};
  m.themes_source = "gpt";
  m.tropes_source = "manual";
  m.tags = {"dna:pace:slow", "epic"};
  m.source_path = "/books/Rothfuss/Wind";
  // The lowest 64-bit value is built by subtraction, since 9223372036854775808 without its minus
  // sign doesn't fit the signed type.
  m.added_at = -9223372036854775807 - 1;
  m.updated_at = 1700000000000;
  return m;
}

TEST(BookMetadata, EmptyRecordInEveryForm) {
  auto r = read_text<BookMetadata>("{}");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), BookMetadata{});
  EXPECT_EQ(to_text(BookMetadata{}), kEmptyText);
  EXPECT_EQ(to_value(BookMetadata{}), nlohmann::json::parse(kEmptyText));
  std::string bytes = encode(BookMetadata{});
  // Absent, empty and false are all zero bytes: 10 texts and lists with an 8-byte length each, 25
  // optionals with a one-byte tag and one flag byte, so 80 + 25 + 1 = 106. A new field changes
  // this sum.
  EXPECT_EQ(bytes, std::string(106, '\0'));
  auto back = decode<BookMetadata>(bytes);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), BookMetadata{});
}

TEST(BookMetadata, FullRecordRoundTrips) {
  const BookMetadata m = full_record();
  const std::string text = to_text(m);
  // Members come in declaration order. The dash and the accented letter sit in an ordinary literal
  // because a raw string would keep \x as plain characters.
  EXPECT_EQ(text,
            R"({"title":"  The Name of the Wind ","author":"Patrick Rothfuss","subtitle":"","narrator":"Nick Podehl",)"
            R"("series":"The Kingkiller Chronicle","sequence":"1","all_series":[{"name":"The Kingkiller Chronicle",)"
            R"("sequence":"1","source":"gpt"},{"name":"Temerant"}],"genres":["Fantasy","Epic"],)"
            R"("description":"Line one\nLine \"two\" )" "\xE2\x80\x94 caf\xC3\xA9" R"(","publisher":"Brilliance Audio",)"
            R"("year":"2007","isbn":"9780756404741","asin":"B002UZMLXM","cover_url":"https://example.invalid/c.jpg",)"
            R"("cover_mime":"image/jpeg","authors":["Patrick Rothfuss"],"narrators":["Nick Podehl","Other"],)"
            R"("language":"English","abridged":false,"runtime_minutes":4294967295,"explicit":true,)"
            R"("publish_date":"2009-11-17","age_rating":"Adult","content_rating":"PG-13",)"
            R"("sources":{"title":"filetag","cover":"customprovider","content_rating":"abs"},"is_collection":true,)"
            R"("collection_books":["Book A"],"confidence":{"title":95,"author":90,"narrator":0,"series":255,)"
            R"("overall":80,"sources_used":["Audible","GPT"]},"themes":["coming of age"],"tropes":["chosen one"],)"
            R"("themes_source":"gpt","tropes_source":"manual","tags":["dna:pace:slow","epic"],)"
            R"("source_path":"/books/Rothfuss/Wind","added_at":-9223372036854775808,"updated_at":1700000000000})");

  auto from_text = read_text<BookMetadata>(text);
  ASSERT_TRUE(from_text.ok()) << from_text.error();
  EXPECT_EQ(from_text.value(), m);

  nlohmann::json v = to_value(m);
  EXPECT_EQ(v, nlohmann::json::parse(text));  // same members as the text form
  // nlohmann::json sorts object members by name, so the value form starts with "abridged" instead
  // of "title". Reading it back therefore also shows that fields are found by name, whatever their
  // order.
  const std::string sorted = to_text(v);
  EXPECT_TRUE(sorted.starts_with(R"({"abridged":false,"added_at":-9223372036854775808,"age_rating":)")) << sorted;
  auto from_value = read<BookMetadata>(v);
  ASSERT_TRUE(from_value.ok()) << from_value.error();
  EXPECT_EQ(from_value.value(), m);

  auto from_bytes = decode<BookMetadata>(encode(m));
  ASSERT_TRUE(from_bytes.ok()) << from_bytes.error();
  EXPECT_EQ(from_bytes.value(), m);
}

// The column in an error is where the reader stood when it noticed the problem. In {"title":null}
// the null fills columns 10 to 13, hence 13. A duplicate is noticed at the end of the second name,
// a missing field at the closing brace.
TEST(BookMetadata, ReadingRules) {
  struct Case {
    const char* input;
    const char* want;  // to_text of what was read, or the error
  };
  // Null means absent for an optional field but is an error for a text, list or flag that merely
  // has a default. Unknown members are skipped whole, even with repeated names inside, while a
  // repeated known field fails. A number given for year or sequence becomes text, 2.0 turning into
  // "2". An array fills fields in order: a short one leaves defaults in BookMetadata, but an empty
  // one fails for SeriesInfo.
  const Case cases[] = {
      {R"({"year":2019,"sequence":3})",
       R"({"title":"","author":"","sequence":"3","genres":[],"year":"2019","is_collection":false})"},
      {R"({"sequence":1.5})", R"({"title":"","author":"","sequence":"1.5","genres":[],"is_collection":false})"},
      {R"({"sequence":2.0})", R"({"title":"","author":"","sequence":"2","genres":[],"is_collection":false})"},
      {R"({"sequence":""})", R"({"title":"","author":"","sequence":"","genres":[],"is_collection":false})"},
      {R"({"sequence":true})", "invalid type: boolean `true`, expected a string or integer at line 1 column 16"},
      {R"({"title":null})", "invalid type: null, expected a string at line 1 column 13"},
      {R"({"genres":null})", "invalid type: null, expected a sequence at line 1 column 14"},
      {R"({"is_collection":null})", "invalid type: null, expected a boolean at line 1 column 21"},
      {R"({"tags":null})", "invalid type: null, expected a sequence at line 1 column 12"},
      {R"({"subtitle":null,"confidence":null,"sources":null,"year":null})", kEmptyText},
      {R"({"title":"a","title":"b"})", "duplicate field `title` at line 1 column 20"},
      {R"({"x":{"title":1},"y":[1,{}],"z":null})", kEmptyText},
      {R"({"x":{"k":1,"k":2},"y":[{"title":"a","title":"b"}],"title":"T"})",
       R"({"title":"T","author":"","genres":[],"is_collection":false})"},
      {R"({"Title":"a"})", kEmptyText},
      {R"({"sources":{"title":"GPT"}})",
       "unknown variant `GPT`, expected one of `filetag`, `folder`, `audible`, `itunes`, `gpt`, `manual`, "
       "`unknown`, `abs`, `customprovider` at line 1 column 25"},
      {R"({"sources":{}})", R"({"title":"","author":"","genres":[],"sources":{},"is_collection":false})"},
      {R"({"confidence":{}})",
       R"({"title":"","author":"","genres":[],"is_collection":false,"confidence":{"title":0,"author":0,"narrator":0,"series":0,"overall":0}})"},
      {R"({"confidence":{"overall":256}})", "invalid value: integer `256`, expected u8 at line 1 column 28"},
      {R"({"all_series":[{"name":"S"}]})",
       R"({"title":"","author":"","all_series":[{"name":"S"}],"genres":[],"is_collection":false})"},
      {R"({"all_series":[{"sequence":"1"}]})", "missing field `name` at line 1 column 31"},
      {R"({"all_series":[["S",4,"abs"]]})",
       R"({"title":"","author":"","all_series":[{"name":"S","sequence":"4","source":"abs"}],"genres":[],"is_collection":false})"},
      {R"({"all_series":[[]]})", "invalid length 0, expected struct SeriesInfo with 3 elements at line 1 column 17"},
      {R"({"runtime_minutes":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 29"},
      {R"({"runtime_minutes":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 22"},
      {R"({"runtime_minutes":1e3})", "invalid type: floating point `1000.0`, expected u32 at line 1 column 22"},
      {R"({"runtime_minutes":"90"})", "invalid type: string \"90\", expected u32 at line 1 column 23"},
      {R"({"added_at":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 31"},
      {R"({"abridged":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 17"},
      {R"(["T","A"])", R"({"title":"T","author":"A","genres":[],"is_collection":false})"},
      {R"("T")", "invalid type: string \"T\", expected struct BookMetadata at line 1 column 3"},
      {R"([])", kEmptyText},
  };
  for (const auto& c : cases) {
    auto r = read_text<BookMetadata>(c.input);
    // One wanted text serves both outcomes: an accepted record is written out again, which also
    // shows its defaults, and a rejected one gives its message.
    EXPECT_EQ(r.ok() ? to_text(r.value()) : r.error(), c.want) << c.input;
  }
}

TEST(BookMetadata, NumbersReadAsTextsSurviveTheBinaryForm) {
  // Numbers turn into texts while the JSON is read, so the binary form holds plain texts only for
  // these two fields.
  auto r = read_text<BookMetadata>(R"({"year":2019,"sequence":3})");
  ASSERT_TRUE(r.ok()) << r.error();
  auto back = decode<BookMetadata>(encode(r.value()));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->year, "2019");
  EXPECT_EQ(back->sequence, "3");
  EXPECT_EQ(back.value(), r.value());
}

TEST(BookMetadata, SourcesAreEncodedByIndex) {
  BookMetadata m;
  MetadataSources s;
  s.title = MetadataSource::Gpt;
  m.sources = s;
  std::string bytes = encode(m);
  // `sources` starts after 2 texts, 4 lists and 18 absent optionals (66 bytes): tag 1, then the
  // 17 optional sources, the first present with index 4, the other 16 absent.
  const std::size_t at = 66;
  // The absent tag is swapped for a present one, the title source takes 5 bytes (tag and 4-byte
  // index) and the other 16 one tag each: 127 in all.
  ASSERT_EQ(bytes.size(), 106 - 1 + 1 + 5 + 16);
  // The length 7 is passed because the expected bytes contain zeros, at which a plain C string
  // would end. The index is stored low byte first.
  EXPECT_EQ(bytes.substr(at, 7), std::string("\x01\x01\x04\x00\x00\x00\x00", 7));
  auto back = decode<BookMetadata>(bytes);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), m);
  // The tags of sources and of title come first, so this is the low byte of the index. Valid
  // indexes are 0 to 8. The size stays right, leaving the index as the only reason to fail.
  bytes[at + 2] = 9;  // one past the last source
  auto bad = decode<BookMetadata>(bytes);
  EXPECT_FALSE(bad.ok());
}

TEST(BookMetadata, SparseNestedRecords) {
  EXPECT_EQ(to_text(MetadataSources{}), "{}");
  EXPECT_EQ(to_text(MetadataConfidence{1, 2, 3, 4, 5, {}}),
            R"({"title":1,"author":2,"narrator":3,"series":4,"overall":5})");
  EXPECT_EQ(to_text(SeriesInfo{"S", std::nullopt, std::nullopt}), R"({"name":"S"})");
}

// Unlike the JSON forms, this one shows type names, wraps set optionals in Some and gives a source
// by its display name, ITunes and not itunes.
TEST(BookMetadata, DiagnosticTextListsEveryField) {
  EXPECT_EQ(platform::json::debug_text(SeriesInfo{"S \"x\"", "2", MetadataSource::ITunes}),
            R"(SeriesInfo { name: "S \"x\"", sequence: Some("2"), source: Some(ITunes) })");
  std::string d = platform::json::debug_text(full_record());
  EXPECT_TRUE(d.starts_with(R"(BookMetadata { title: "  The Name of the Wind ", author: )")) << d;
  // Searching on from the previous hit checks the order of the fields as well as their presence.
  std::size_t pos = 0;
  platform::record::for_each_field<BookMetadata>([&](const auto& f) {
    std::size_t at = d.find(", " + std::string(f.name) + ": ", pos);
    // The first field follows an opening brace, not a comma, so it needs its own pattern.
    if (f.name == "title") at = d.find(" title: ");
    // ASSERT returns from the lambda only, not from the test, and leaves pos where it was.
    ASSERT_NE(at, std::string::npos) << f.name;
    pos = at + 1;
  });
  EXPECT_NE(d.find("confidence: Some(MetadataConfidence { title: 95, "), std::string::npos);
}

TEST(MetadataSource, NamesAndTexts) {
  struct Case {
    MetadataSource s;
    const char* text;
    const char* display;
  };
  // The rows must stand in the order of the binary indexes, because the counter below advances
  // with them. A source inserted in the middle would change the bytes of those after it.
  const Case cases[] = {
      {MetadataSource::FileTag, "filetag", "FileTag"}, {MetadataSource::Folder, "folder", "Folder"},
      {MetadataSource::Audible, "audible", "Audible"}, {MetadataSource::ITunes, "itunes", "ITunes"},
      {MetadataSource::Gpt, "gpt", "Gpt"},             {MetadataSource::Manual, "manual", "Manual"},
      {MetadataSource::Unknown, "unknown", "Unknown"}, {MetadataSource::Abs, "abs", "Abs"},
      {MetadataSource::CustomProvider, "customprovider", "CustomProvider"},
  };
  std::uint32_t index = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(display_name(c.s), c.display);
    EXPECT_EQ(to_text(c.s), "\"" + std::string(c.text) + "\"");
    std::string bytes = encode(c.s);
    // The counter's own four bytes are the expected encoding, which relies on a host that stores
    // the low byte first, as the format does.
    EXPECT_EQ(bytes, std::string(reinterpret_cast<const char*>(&index), 4)) << c.text;
    auto back = read_text<MetadataSource>("\"" + std::string(c.text) + "\"");
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back.value(), c.s);
    ++index;
  }
}

TEST(BookGroup, WrittenWithEveryMember) {
  BookGroup g;
  g.id = "0b7c1a52-2f7e-4c86-9a53-2a4f3c7de001";
  g.group_name = "Wind";
  g.group_type = GroupType::MultiPart;
  // One file without changes and one with a change show that an empty change map is written as {}
  // and not left out.
  g.files = {{"f1", "/b/Wind/01.mp3", "01.mp3", {}, "unchanged"},
             {"f2", "/b/Wind/02.mp3", "02.mp3", {{"title", {"Old", "New"}}}, "changed"}};
  g.total_changes = 1;
  g.scan_status = ScanStatus::NewScan;
  // kEmptyText stands for the untouched metadata. The first literal is wrapped in std::string
  // because two character pointers can't be added.
  EXPECT_EQ(to_text(g),
            std::string(R"({"id":"0b7c1a52-2f7e-4c86-9a53-2a4f3c7de001","group_name":"Wind","group_type":"multipart",)"
                        R"("metadata":)") + kEmptyText +
                R"(,"files":[{"id":"f1","path":"/b/Wind/01.mp3","filename":"01.mp3","changes":{},"status":"unchanged"},)"
                R"({"id":"f2","path":"/b/Wind/02.mp3","filename":"02.mp3","changes":{"title":{"old":"Old","new":"New"}},)"
                R"("status":"changed"}],"total_changes":1,"scan_status":"new_scan"})");

  struct Case {
    GroupType type;
    ScanStatus status;
    const char* type_text;
    const char* status_text;
  };
  const Case cases[] = {
      {GroupType::Single, ScanStatus::LoadedFromFile, "single", "loaded_from_file"},
      {GroupType::Chapters, ScanStatus::NotScanned, "chapters", "not_scanned"},
  };
  for (const auto& c : cases) {
    // g is reused and keeps the last row's values, Chapters and NotScanned, when it goes into the
    // ScanResult below.
    g.group_type = c.type;
    g.scan_status = c.status;
    nlohmann::json v = to_value(g);
    EXPECT_EQ(v["group_type"], c.type_text);
    EXPECT_EQ(v["scan_status"], c.status_text);
  }

  ScanResult res{{g}, 2, 1};
  auto back = read_text<ScanResult>(to_text(res));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), res);
  auto bytes_back = decode<ScanResult>(encode(res));
  ASSERT_TRUE(bytes_back.ok()) << bytes_back.error();
  EXPECT_EQ(bytes_back.value(), res);
}

TEST(MetadataChange, ReadingRules) {
  struct Case {
    const char* input;
    const char* want;
  };
  // Both texts are required and neither may be null, but their order is free and an unknown member
  // is skipped. An array must hold exactly two: one element or three fail at the closing bracket,
  // columns 5 and 13.
  const Case cases[] = {
      {R"({"old":"a","new":"b"})", R"({"old":"a","new":"b"})"},
      {R"({"new":"b","old":"a","why":[1]})", R"({"old":"a","new":"b"})"},
      {R"({"old":"a"})", "missing field `new` at line 1 column 11"},
      {R"({"old":"a","new":null})", "invalid type: null, expected a string at line 1 column 21"},
      {R"(["a","b"])", R"({"old":"a","new":"b"})"},
      {R"(["a"])", "invalid length 1, expected struct MetadataChange with 2 elements at line 1 column 5"},
      {R"(["a","b","c"])", "invalid length 3, expected fewer elements in array at line 1 column 13"},
  };
  for (const auto& c : cases) {
    auto r = read_text<MetadataChange>(c.input);
    EXPECT_EQ(r.ok() ? to_text(r.value()) : r.error(), c.want) << c.input;
  }
}

TEST(SelectiveRefreshFields, ReadingRules) {
  struct Case {
    const char* input;
    const char* want;
  };
  // A flag not given reads as false, yet every flag is written. Setting "all" doesn't switch the
  // others on, so code using the record has to look at it separately. Only JSON booleans are
  // accepted, neither null nor 1.
  const Case cases[] = {
      {"{}",
       R"({"authors":false,"narrators":false,"description":false,"series":false,"genres":false,"publisher":false,"cover":false,"all":false})"},
      {R"({"all":true})",
       R"({"authors":false,"narrators":false,"description":false,"series":false,"genres":false,"publisher":false,"cover":false,"all":true})"},
      {R"({"cover":true,"genres":true,"other":"x"})",
       R"({"authors":false,"narrators":false,"description":false,"series":false,"genres":true,"publisher":false,"cover":true,"all":false})"},
      {R"({"all":null})", "invalid type: null, expected a boolean at line 1 column 11"},
      {R"({"all":1})", "invalid type: integer `1`, expected a boolean at line 1 column 8"},
      {R"({"all":true,"all":false})", "duplicate field `all` at line 1 column 17"},
  };
  for (const auto& c : cases) {
    auto r = read_text<SelectiveRefreshFields>(c.input);
    EXPECT_EQ(r.ok() ? to_text(r.value()) : r.error(), c.want) << c.input;
  }
}

// scan_mode_from_text undoes text_form by exact match. Other texts tried here, the empty one
// included, give nullopt and don't fall back to Normal, so callers have to handle an unknown mode.
TEST(ScanMode, TextFormsAndLogNames) {
  struct Case {
    ScanMode mode;
    const char* text;
    const char* log;
  };
  const Case cases[] = {
      {ScanMode::Normal, "normal", "Normal"},
      {ScanMode::RefreshMetadata, "refresh_metadata", "RefreshMetadata"},
      {ScanMode::ForceFresh, "force_fresh", "ForceFresh"},
      {ScanMode::SelectiveRefresh, "selective_refresh", "SelectiveRefresh"},
      {ScanMode::SuperScanner, "super_scanner", "SuperScanner"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_form(c.mode), c.text);
    EXPECT_EQ(log_name(c.mode), c.log);
    EXPECT_EQ(scan_mode_from_text(c.text), c.mode);
    EXPECT_EQ(scan_mode_from_text(c.log), std::nullopt) << c.log;  // log names are not text forms
  }
  EXPECT_EQ(scan_mode_from_text(""), std::nullopt);
  EXPECT_EQ(scan_mode_from_text("Normal "), std::nullopt);
}

}  // namespace

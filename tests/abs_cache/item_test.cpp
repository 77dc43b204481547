// The lenient parser of one server item into its cached form.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "abs_cache/item.h"
#include "platform/json_record.h"

namespace {

using nlohmann::json;
using abs_cache::parse_item_from_value;

// Only the base address and the library id are filled in: the parser builds cover_url from the
// first and takes library_id from the second when the item brings no usable one.
config::Config settings(std::string base = "http://abs.local:13378", std::string library = "lib_1") {
  config::Config c;
  c.abs_base_url = std::move(base);
  c.abs_library_id = std::move(library);
  return c;
}

// The id and path are valid here, so the outcome of a case depends on its media alone. The "media"
// key is there even when its value is null.
json item_with(json media) { return {{"id", "li_1"}, {"path", "/books/a"}, {"media", std::move(media)}}; }

// Media only has to be present: null and plain text pass, while an item without the key is
// refused. The id and path are checked by type as well, so the number 7 as an id and a null path
// both fail. An array with the right values in the right order is refused too, because fields are
// found by key.
TEST(ParseItem, RejectsOnlyMissingIdPathOrMedia) {
  struct Case {
    json value;
    bool accepted;
  } cases[] = {
      {item_with(nullptr), true},
      {item_with("text"), true},
      {{{"id", "li_1"}, {"path", "/p"}}, false},
      {{{"id", 7}, {"path", "/p"}, {"media", json::object()}}, false},
      {{{"id", "li_1"}, {"path", nullptr}, {"media", json::object()}}, false},
      {json::array({"li_1", "/p", json::object()}), false},
      {"li_1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_item_from_value(c.value, settings()).has_value(), c.accepted) << c.value;
}

// Unusable media must not lose the item. Each key is still written, with null for a missing single
// value and [] for a missing list, so readers of the cached form can count on the keys.
TEST(ParseItem, MediaThatIsNotAnObjectGivesAnEmptyItem) {
  const auto item = parse_item_from_value(item_with(nullptr), settings());
  ASSERT_TRUE(item);
  // An ordered_json keeps its keys as inserted, where plain json would sort them. Since the
  // comparison is on text, a moved, renamed or dropped key fails here.
  const nlohmann::ordered_json want = {
      {"id", "li_1"},
      {"path", "/books/a"},
      {"libraryId", "lib_1"},
      {"metadata",
       {{"title", nullptr}, {"subtitle", nullptr}, {"authors", json::array()}, {"narrators", json::array()},
        {"series", json::array()}, {"genres", json::array()}, {"tags", json::array()}, {"publishedYear", nullptr},
        {"publisher", nullptr}, {"description", nullptr}, {"isbn", nullptr}, {"asin", nullptr},
        {"language", nullptr}, {"explicit", nullptr}}},
      {"audio_files", json::array()},
      {"chapters", json::array()},
      {"cover_path", nullptr},
      {"cover_url", nullptr},
      {"duration", nullptr},
      {"size", nullptr},
      {"addedAt", nullptr},
      {"updatedAt", nullptr}};
  EXPECT_EQ(platform::json::to_text(*item), want.dump());  // keys in their fixed order
}

// A value of the wrong type makes its own field absent and leaves the rest of the item alone. A
// whole number may widen (duration 7322 becomes 7322.0), but a floating value is not narrowed, so
// size 1.0 is absent.
TEST(ParseItem, FieldsTakeOnlyTheirOwnTypes) {
  const json value = {
      {"id", "li_9"},
      {"path", "/books/b"},
      {"libraryId", 42},
      {"addedAt", 1700000000000},
      {"updatedAt", 18446744073709551615u},
      {"media",
       {{"coverPath", "/meta/cover.jpg"},
        {"duration", 7322},
        {"size", 1.0},
        {"metadata",
         {{"title", "Ember"},
          {"publishedYear", 2001},
          {"explicit", "true"},
          {"authors", json::array({"Plain Name", {{"id", "au_1"}, {"name", "Obj Name"}}, {{"id", "au_2"}}, 5})},
          {"narrators", json::array({"N One", 3, "N Two"})},
          {"series", json::array({{{"name", "S3"}, {"sequence", 3}},
                                  {{"name", "S30"}, {"sequence", 3.0}},
                                  {{"name", "S25"}, {"sequence", 2.5}},
                                  {{"name", "S175"}, {"sequence", 1.75}},
                                  {{"name", "S225"}, {"sequence", 2.25}},
                                  {{"name", "S033"}, {"sequence", 0.33}},
                                  {{"name", "Sneg"}, {"sequence", -2}},
                                  {{"name", "Stext"}, {"id", "se_1"}, {"sequence", "2.75"}},
                                  {{"name", "Sempty"}, {"sequence", ""}},
                                  {{"id", "no-name"}},
                                  "plain"})}}}}}};
  const auto item = parse_item_from_value(value, settings("http://abs.local/"));
  ASSERT_TRUE(item);
  // The item's own libraryId is the number 42, not text, so the id from the settings stands.
  EXPECT_EQ(item->library_id, "lib_1");
  EXPECT_EQ(item->added_at, 1700000000000);
  // 18446744073709551615 is the largest unsigned 64-bit value and lies beyond the signed range; it
  // gives no time instead of wrapping to -1.
  EXPECT_FALSE(item->updated_at);
  EXPECT_EQ(item->duration, 7322.0);
  EXPECT_FALSE(item->size);
  // The address is made from the item id, not from the coverPath text. The base is joined as it
  // stands, so its trailing slash shows up doubled.
  EXPECT_EQ(item->cover_url, "http://abs.local//api/items/li_9/cover");
  const auto& md = item->metadata;
  EXPECT_FALSE(md.published_year);
  EXPECT_FALSE(md.explicit_content);
  // A bare string becomes an author with a null id, an object without a name keeps its id with an
  // empty name, and the number 5 is dropped.
  EXPECT_EQ(platform::json::to_text(md.authors),
            R"([{"id":null,"name":"Plain Name"},{"id":"au_1","name":"Obj Name"},{"id":"au_2","name":""}])");
  EXPECT_EQ(md.narrators, (std::vector<std::string>{"N One", "N Two"}));
  std::vector<std::string> seq;
  // An absent sequence prints as "none"; an empty text that slipped through would print as
  // "Sempty=" and fail.
  for (const auto& s : md.series) seq.push_back(s.name + "=" + s.sequence.value_or("none"));
  // Numeric sequences become text with at most one decimal, and whole ones lose the point: 3.0
  // gives "3". Exact ties go to the even digit, so 1.75 gives 1.8 but 2.25 gives 2.2. Text such as
  // "2.75" is not rounded. The entry without a name and the plain string are left out.
  EXPECT_EQ(seq, (std::vector<std::string>{"S3=3", "S30=3", "S25=2.5", "S175=1.8", "S225=2.2", "S033=0.3", "Sneg=-2",
                                           "Stext=2.75", "Sempty=none"}));
  EXPECT_EQ(md.series[7].id, "se_1");
}

// The lists are tried in the order item, media, metadata, and are not merged. Emptiness is judged
// after non-strings are dropped: [1, 2] leaves nothing, so the media's "b" is used. Null or a
// plain string counts as an empty list.
TEST(ParseItem, TagsComeFromTheFirstNonEmptyList) {
  struct Case {
    json own, media, meta;
    std::vector<std::string> want;
  } cases[] = {
      {{"a"}, {"b"}, {"c"}, {"a"}},
      {json::array(), {"b"}, {"c"}, {"b"}},
      {json::array({1, 2}), {"b"}, {"c"}, {"b"}},
      {json::array(), json::array(), {"c"}, {"c"}},
      {nullptr, "x", json::array(), {}},
  };
  for (const auto& c : cases) {
    json v = item_with({{"tags", c.media}, {"metadata", {{"tags", c.meta}}}});
    v["tags"] = c.own;
    const auto item = parse_item_from_value(v, settings());
    ASSERT_TRUE(item);
    EXPECT_EQ(item->metadata.tags, c.want) << v;
  }
}

// Integers follow different rules by field: bitRate 4294967297 is 2^32 + 1 and keeps its low 32
// bits, giving 1, while channels -2 becomes null. An index of 1.0 is not an integer and falls back
// to 0. The numeric tagYear 1999 is ignored, and the entry that is no object is dropped.
TEST(ParseItem, AudioFilesAndChapters) {
  const json media = {
      {"audioFiles",
       json::array({{{"index", 1.0},
                     {"ino", "649"},
                     {"format", "MP2/3"},
                     {"duration", 12.5},
                     {"codec", "mp3"},
                     {"bitRate", 4294967297u},
                     {"channels", -2},
                     {"sampleRate", 44100},
                     {"metaTags", json::object()}},
                    {{"index", 2},
                     {"metadata", {{"filename", "02.mp3"}, {"path", "/b/02.mp3"}, {"relPath", "02.mp3"}, {"size", 900}}},
                     {"metaTags", {{"tagTitle", "T"}, {"tagAlbumArtist", "AA"}, {"tagYear", 1999}}}},
                    "not a file"})},
      {"chapters",
       json::array({{{"id", 4294967297}, {"start", 0}, {"end", 10.5}, {"title", "One"}},
                    {{"title", 3}},
                    json::array()})}};
  const auto item = parse_item_from_value(item_with(media), settings());
  ASSERT_TRUE(item);
  EXPECT_EQ(platform::json::to_text(item->audio_files),
            R"([{"index":0,"ino":"649","filename":"","path":"","relPath":null,"format":"MP2/3","duration":12.5,)"
            R"("size":null,"bitrate":1,"codec":"mp3","channels":null,"sampleRate":44100,"metaTags":{"title":null,)"
            R"("artist":null,"album":null,"albumArtist":null,"genre":null,"year":null,"track":null,"comment":null,)"
            R"("composer":null},"addedAt":null,"updatedAt":null},)"
            R"({"index":2,"ino":null,"filename":"02.mp3","path":"/b/02.mp3","relPath":"02.mp3","format":null,)"
            R"("duration":null,"size":900,"bitrate":null,"codec":null,"channels":null,"sampleRate":null,)"
            R"("metaTags":{"title":"T","artist":null,"album":null,"albumArtist":"AA","genre":null,"year":null,)"
            R"("track":null,"comment":null,"composer":null},"addedAt":null,"updatedAt":null}])");
  // The chapter id wraps to 1 in the same way. An object with no usable field is still kept with
  // zeros and an empty title, but the empty array is dropped.
  EXPECT_EQ(platform::json::to_text(item->chapters),
            R"([{"id":1,"start":0.0,"end":10.5,"title":"One"},{"id":0,"start":0.0,"end":0.0,"title":""}])");
}

// The server sends a file's date as "tagDate"; its year is the view's year when no "tagYear"
// comes.
TEST(ParseItem, FileYearFromTheTagDate) {
  // A run of eight digits gives its first four, so "20010503" yields 2001, but the five digits of
  // "12345" yield nothing. The number 2001 is ignored because only text is read.
  struct Case {
    json tags;
    std::optional<std::string> want;
  } cases[] = {
      {{{"tagDate", "2001"}}, "2001"},
      {{{"tagDate", "2001-05-03"}}, "2001"},
      {{{"tagDate", "2001-05-03T10:00:00Z"}}, "2001"},
      {{{"tagDate", "20010503"}}, "2001"},
      {{{"tagDate", "05/03/2001"}}, "2001"},
      {{{"tagDate", "May 2001"}}, "2001"},
      {{{"tagDate", "12345/6"}}, std::nullopt},
      {{{"tagDate", "01"}}, std::nullopt},
      {{{"tagDate", 2001}}, std::nullopt},
      {{{"tagYear", "1999"}, {"tagDate", "2001-05-03"}}, "1999"},
      {json::object(), std::nullopt},
  };
  for (const Case& c : cases) {
    const json media = {{"audioFiles", json::array({{{"index", 1}, {"metaTags", c.tags}}})}};
    const auto item = parse_item_from_value(item_with(media), settings());
    ASSERT_TRUE(item);
    ASSERT_EQ(item->audio_files.size(), 1u);
    // Even an empty metaTags object must produce meta_tags; only the year inside it may be absent.
    ASSERT_TRUE(item->audio_files[0].meta_tags) << c.tags;
    EXPECT_EQ(item->audio_files[0].meta_tags->year, c.want) << c.tags;
  }
}

}  // namespace

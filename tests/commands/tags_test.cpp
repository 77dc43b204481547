/*
 * Checks how changes to audiobook tags end up in a metadata.json next to the audio files, and how
 * they are taken back. The first tests work on values alone: a change map becomes an AbsMetadata,
 * and that becomes sidecar text, merged with an existing text if there is one. The fixture tests
 * then write real folders below a temporary directory through write_tags and compare files,
 * counts, error texts and progress events. A write leaves an undo snapshot behind that outlives
 * the call and that undo_last_write uses later, so the fixture empties it around each test. The
 * largest test runs scan results through the change calculation and the write, then reads the
 * files back with a reader of its own and with the scanner.
 */
#include "commands/tags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <tuple>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/json_record.h"
#include "scanner/collector.h"
#include "scanner/processor/file_changes.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace tags = commands::tags;
using nlohmann::json;
using Strings = std::vector<std::string>;
using test_support::read_file;

// Builds a change map from (key, new value) pairs. The old value is made up as "old " plus the
// key, so {"title", "T"} becomes title: "old title" -> "T". It is therefore never empty, and an
// empty new value made here counts as a key emptied on purpose; tests that need an empty old value
// fill the map themselves. A key given twice keeps its last value.
tags::ChangeMap changes(std::initializer_list<std::pair<const char*, const char*>> entries) {
  tags::ChangeMap m;
  for (const auto& [k, v] : entries) m[k] = {"old " + std::string(k), v};
  return m;
}

// Keeps every broadcast as (event, payload).
struct Captured {
  // Held while the callback appends. The readers of events take no lock, so look at them after the
  // command that broadcasts has returned.
  std::mutex mu;
  std::vector<std::pair<std::string, json>> events;
  // The sink holds a pointer to this object, so the Captured must outlive every use of the window.
  // A payload that is not JSON makes json::parse throw inside the callback.
  events::Window window() {
    return std::make_shared<const events::Sink>(events::Sink{[this](std::string_view e, const std::string& p) {
      std::lock_guard<std::mutex> lock(mu);
      events.emplace_back(std::string(e), json::parse(p));
    }});
  }
  // current of every event with this phase, in order.
  std::vector<std::uint64_t> currents(const std::string& phase) {
    std::vector<std::uint64_t> out;
    for (const auto& [e, p] : events) {
      // The const operator[] does not add a missing key and must not be asked for one, so each
      // recorded payload needs a "phase", and those of the wanted phase a numeric "current".
      if (p["phase"] == phase) out.push_back(p["current"].get<std::uint64_t>());
    }
    return out;
  }
};

// Creates the missing parent folders and replaces what the file held. The stream is a temporary
// that closes at the end of its statement, so the bytes are on file before the caller's next step
// reads them. Binary mode keeps line ends and zero bytes as given.
void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(BuildMetadataFromChanges, ListsSeriesAndOptionalTexts) {
  struct Case {
    const char* name;
    tags::ChangeMap changes;
    tags::AbsMetadata want;
  };
  // The split texts show the rules at work. " A & B, C, , " is cut at "&" and ",", each piece is
  // trimmed and the empty ones go, which leaves A, B, C. A list from authors_json is taken as it
  // stands, so " A " keeps its blanks. "Narrated by A; B;C" loses its credit and is cut at the ";
  // " but not at the bare ";", which gives "A" and "B;C".
  const Case cases[] = {
      {"nothing at all", {}, {}},
      {"authors split at ampersand and comma",
       changes({{"title", "T"}, {"author", " A & B, C, , "}}),
       {.title = "T", .authors = {"A", "B", "C"}}},
      {"authors_json wins over author",
       changes({{"author", "X & Y"}, {"authors_json", R"([" A ","B"])"}}),
       {.authors = {" A ", "B"}}},
      {"an empty authors_json list wins too", changes({{"author", "X"}, {"authors_json", "[]"}}), {}},
      {"authors_json that is not a list of texts falls back",
       changes({{"author", "X & Y"}, {"authors_json", "[1]"}}),
       {.authors = {"X", "Y"}}},
      {"authors_json that is not JSON falls back",
       changes({{"author", "X"}, {"authors_json", "[\"A\""}}),
       {.authors = {"X"}}},
      {"narrator credit removed, split at semicolon",
       changes({{"narrator", "Narrated by A; B;C"}}),
       {.narrators = {"A", "B;C"}}},
      {"narrators_json", changes({{"narrator", "Z"}, {"narrators_json", R"(["Ünï"])"}}), {.narrators = {"Ünï"}}},
      {"genres trimmed, empties dropped",
       changes({{"genre", "Fantasy, , Horror "}}),
       {.genres = {"Fantasy", "Horror"}}},
      {"no genre left", changes({{"genre", " , "}}), {}},
      {"empty series drops the sequence", changes({{"series", ""}, {"sequence", "3"}}), {}},
      {"empty sequence is kept",
       changes({{"series", "Saga"}, {"sequence", ""}}),
       {.series = {{"Saga", std::string()}}}},
      {"series without sequence", changes({{"series", "Saga"}}), {.series = {{"Saga", std::nullopt}}}},
      {"empty optional texts are left out",
       changes({{"subtitle", ""}, {"year", ""}, {"publisher", ""}, {"description", ""}, {"isbn", ""},
                {"language", ""}}),
       {}},
      {"optional texts; asin and cover_url not written",
       changes({{"subtitle", "S"}, {"year", "2001"}, {"publisher", "P"}, {"description", "D\n"},
                {"isbn", "I"}, {"language", "en"}, {"asin", "B0"}, {"cover_url", "http://x"}}),
       {.subtitle = "S", .published_year = "2001", .publisher = "P", .description = "D\n", .isbn = "I",
        .language = "en"}},
  };
  for (const Case& c : cases) {
    const tags::AbsMetadata got = tags::build_metadata_from_changes(c.changes);
    // Both sides are compared as JSON text, so a mismatch prints the two whole records. The keys
    // emptied on purpose are compared by the next test.
    EXPECT_EQ(platform::json::to_text(got), platform::json::to_text(c.want)) << c.name;
  }
}

// A change empties a sidecar key on purpose when it gives an old value and an empty new one;
// a change without any value is no clear.
TEST(BuildMetadataFromChanges, ClearsOnlyWhatAChangeEmptiesOnPurpose) {
  using Change = std::tuple<const char*, const char*, const char*>;  // key, old, new
  // Takes the old value from the case instead of making one up, because the old value decides
  // here: "Old" -> "" is a clear, "" -> "" is not.
  auto with_old = [](std::initializer_list<Change> entries) {
    tags::ChangeMap m;
    for (const auto& [k, o, n] : entries) m[k] = {o, n};
    return m;
  };
  // The cleared names are keys of the sidecar, not of the change map: genre gives "genres", year
  // gives "publishedYear", and an emptied sequence has no name of its own beside "series". The
  // lists are compared with their order, and the last case expects an order that differs from the
  // one in which its changes are given. An emptied author text is no clear while authors_json
  // still brings a name.
  struct Case {
    const char* name;
    tags::ChangeMap changes;
    Strings cleared;
  } cases[] = {
      {"an emptied subtitle", with_old({{"subtitle", "Old", ""}}), {"subtitle"}},
      {"a subtitle that was empty before", with_old({{"subtitle", "", ""}}), {}},
      {"no subtitle change", with_old({{"title", "T", "T"}}), {}},
      {"an emptied author list", with_old({{"authors_json", R"(["A"])", "[]"}}), {"authors"}},
      {"an author list that was empty before", with_old({{"authors_json", "[]", "[]"}}), {}},
      {"an emptied author text with a list left", with_old({{"author", "A", ""}, {"authors_json", "", R"(["B"])"}}), {}},
      {"texts and lists",
       with_old({{"description", "D", ""}, {"series", "S", ""}, {"sequence", "1", ""}, {"genre", "G", ""},
                 {"year", "2001", ""}, {"narrators_json", R"(["N"])", "[]"}}),
       {"narrators", "series", "genres", "publishedYear", "description"}},
  };
  for (const Case& c : cases) EXPECT_EQ(tags::build_metadata_from_changes(c.changes).cleared, c.cleared) << c.name;
}

TEST(MetadataJsonText, LayoutIsExact) {
  struct Case {
    tags::AbsMetadata metadata;
    std::string want;
  };
  const Case cases[] = {
      {{}, "{}"},
      {{.title = "Tï\"\\\x01",
        .subtitle = "Sub",
        .authors = {"A", "B"},
        .narrators = {"N"},
        .series = {{"Saga", "1.5"}, {"Other", std::nullopt}},
        .genres = {"Fantasy"},
        .published_year = "2001",
        .publisher = "P",
        .description = "line\nbreak\ttab",
        .isbn = "978",
        .language = "English"},
       R"({
  "title": "Tï\"\\\u0001",
  "subtitle": "Sub",
  "authors": [
    "A",
    "B"
  ],
  "narrators": [
    "N"
  ],
  "series": [
    "Saga #1.5",
    "Other"
  ],
  "genres": [
    "Fantasy"
  ],
  "publishedYear": "2001",
  "publisher": "P",
  "description": "line\nbreak\ttab",
  "isbn": "978",
  "language": "English"
})"},
  };
  for (const Case& c : cases) EXPECT_EQ(tags::metadata_json_text(c.metadata), c.want);
}

// The sidecar the server writes when it stores metadata with an item.
constexpr const char* kServerSidecar = R"({
  "tags": [
    "gearwood",
    "sidecar"
  ],
  "chapters": [],
  "title": "Quiet Engines",
  "subtitle": null,
  "authors": [
    "Teodor Vance"
  ],
  "narrators": [
    "Hollis Grey"
  ],
  "series": [
    "The Gearwood Cycle #3"
  ],
  "genres": [
    "Science Fiction",
    "Steampunk"
  ],
  "publishedYear": "2003",
  "publishedDate": null,
  "publisher": "Brassleaf Books",
  "description": "Sidecar description: the third book of the Gearwood Cycle.",
  "isbn": "9780000000042",
  "asin": null,
  "language": "English",
  "explicit": false,
  "abridged": false
})";

TEST(MetadataJsonText, KeepsWhatTheExistingFileHoldsBeyondTheChanges) {
  struct Case {
    const char* name;
    std::string existing;
    tags::AbsMetadata metadata;
    std::string want;
  };
  // 15 is the length of the title with its two quotes (13 + 2). Apart from that text the expected
  // output equals the input, so a reordered key, a lost null or a changed indent fails the
  // comparison.
  std::string server_retitled = kServerSidecar;
  server_retitled.replace(server_retitled.find("\"Quiet Engines\""), 15, "\"Quiet Engines II\"");
  // Existing keys keep their place and new ones are added at the end, which is why "subtitle"
  // follows "series" in the third case. For series, the written one takes the first place: with
  // ["A #1","b #2"] and B 3, "A #1" becomes "B #3", and "b #2" then goes because it has the same
  // name but for upper and lower case. The sequences "1 a" and "#2" are dropped since a blank or a
  // "#" would not read back from the "Name #sequence" form. Text that cannot be used as an object
  // counts as no file at all.
  const Case cases[] = {
      {"the server's own file, one field changed", kServerSidecar, {.title = "Quiet Engines II"}, server_retitled},
      {"the server's own file, nothing changed", kServerSidecar, {}, kServerSidecar},
      {"series objects of the older writer become texts; empty lists go",
       R"({"title":"T","authors":[],"narrators":[],"series":[{"name":"Saga","sequence":"2"},{"name":"Side"}],"genres":[]})",
       {.subtitle = "S"},
       "{\n  \"title\": \"T\",\n  \"series\": [\n    \"Saga #2\",\n    \"Side\"\n  ],\n  \"subtitle\": \"S\"\n}"},
      {"keys inside a metadata object come to the top and win",
       R"({"tags":["x"],"title":"Outer","metadata":{"title":"Inner","authors":["A"]}})",
       {.narrators = {"N"}},
       "{\n  \"tags\": [\n    \"x\"\n  ],\n  \"title\": \"Inner\",\n  \"authors\": [\n    \"A\"\n  ],\n  \"narrators\": [\n    \"N\"\n  ]\n}"},
      {"a written series replaces the first, the others stay",
       R"({"series":["A #1","B #2"]})",
       {.series = {{"A", "1.5"}}},
       "{\n  \"series\": [\n    \"A #1.5\",\n    \"B #2\"\n  ]\n}"},
      {"a written series named like a later one is not listed twice",
       R"({"series":["A #1","b #2"]})",
       {.series = {{"B", "3"}}},
       "{\n  \"series\": [\n    \"B #3\"\n  ]\n}"},
      {"a sequence the text form cannot hold is left out", "", {.series = {{"Saga", "1 a"}, {"Odd", "#2"}}},
       "{\n  \"series\": [\n    \"Saga\",\n    \"Odd\"\n  ]\n}"},
      {"a file that is not a JSON object is replaced", "[1, 2]", {.title = "T", .authors = {"A"}},
       "{\n  \"title\": \"T\",\n  \"authors\": [\n    \"A\"\n  ]\n}"},
      {"so is one nested too deeply to read safely", "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
       {.title = "T"}, "{\n  \"title\": \"T\"\n}"},
      {"an unknown author is no value", R"({"authors":["Teodor Vance"]})", {.title = "T", .authors = {"Unknown"}},
       "{\n  \"authors\": [\n    \"Teodor Vance\"\n  ],\n  \"title\": \"T\"\n}"},
      {"values the changes do not have stay", R"({"subtitle":"Old","title":"Old","publisher":"P"})",
       {.title = "New", .authors = {"A"}, .published_year = "2001"},
       "{\n  \"subtitle\": \"Old\",\n  \"title\": \"New\",\n  \"publisher\": \"P\",\n  \"authors\": [\n    \"A\"\n  ],\n"
       "  \"publishedYear\": \"2001\"\n}"},
  };
  for (const Case& c : cases) {
    // An empty text in a case stands for a folder without a sidecar, which is not the same as a
    // sidecar with empty content.
    const std::optional<std::string> existing = c.existing.empty() ? std::nullopt : std::optional(c.existing);
    EXPECT_EQ(tags::metadata_json_text(c.metadata, existing), c.want) << c.name;
  }
}

TEST(UndoStatus, AvailableForEntriesYoungerThanAnHour) {
  // The parts are the entries, the time of the write in seconds and the number of books.
  const tags::UndoState armed{{{.folder = "/a"}}, 1'000'000, 4};
  struct Case {
    tags::UndoState state;
    std::uint64_t now;
    tags::UndoStatus want;
  };
  // The limit itself is already too old: an age of 3599 is available, 3600 is not. Times are
  // unsigned, so 999'000 - 1'000'000 would wrap to a huge age if it were not held at 0. Age alone
  // is not enough either: the last state is one second old but has no entries, so nothing is on
  // offer. The default state has timestamp 0, which makes its age equal to now.
  const Case cases[] = {
      {armed, 1'003'599, {true, 4, 1'000'000, 3599}},
      {armed, 1'003'600, {false, 4, 1'000'000, 3600}},
      {armed, 999'000, {true, 4, 1'000'000, 0}},  // a timestamp in the future has age 0
      {{}, 1'700'000'000, {false, 0, 0, 1'700'000'000}},
      {{{}, 1'000'000, 3}, 1'000'001, {false, 3, 1'000'000, 1}},  // a write that found no folder
  };
  for (const Case& c : cases) {
    const auto got = tags::undo_status_at(c.state, c.now);
    EXPECT_EQ(platform::json::to_text(got), platform::json::to_text(c.want)) << c.now;
  }
}

// Gives each test its own directory and an empty undo state. The tags functions keep that state
// between calls, outside of any object a test owns, so a snapshot left by one test would otherwise
// show up in the undo of the next.
class TagsCommands : public ::testing::Test {
 protected:
  void SetUp() override { tags::clear_undo_state(); }
  void TearDown() override { tags::clear_undo_state(); }
  // An empty audio file at root/rel.
  std::string audio(const std::string& rel) {
    const fs::path p = dir_.path() / rel;
    put(p, "");
    return p.string();
  }
  test_support::ScopedHome home_;
  test_support::TempDir dir_;
};

TEST_F(TagsCommands, OnlyTheFirstFileOfAFolderCountsAndEveryOtherRequestGetsAReason) {
  tags::WriteRequest req;
  // Adds the id to the ordered list and its data to the map. The list sets the order in which the
  // files are looked at, and the map is looked up by id.
  auto add = [&](const std::string& id, const std::string& path, const char* title) {
    req.file_ids.push_back(id);
    req.files[id] = {path, changes({{"title", title}})};
  };
  // Added before 01.MP3, so its title is the one expected in the sidecar: the order of the request
  // counts, not that of the file names.
  add("b2", audio("book/02.mp3"), "Second");
  add("b1", audio("book/01.MP3"), "First");
  // A file of a written folder that is gone since the scan: the folder has its result already.
  add("b3", (dir_.path() / "book" / "03.mp3").string(), "Third");
  add("rel", "relative/01.mp3", "Relative");
  add("gone", (dir_.path() / "gone" / "01.mp3").string(), "Gone");
  // Shares its missing folder with "gone", and the expected errors name "gone" alone: a folder
  // that fails is reported once, for the first of its files.
  add("gone2", (dir_.path() / "gone" / "02.mp3").string(), "Gone too");
  // Empty like the files that are accepted, so the name alone marks it as something other than
  // audio.
  add("text", audio("notes/readme.txt"), "Text");
  fs::create_directories(dir_.path() / "dir.mp3");
  add("dir", (dir_.path() / "dir.mp3").string(), "Folder");
  add("root", "/", "Root");
  // Listed without an entry in files, so there is no path to work with.
  req.file_ids.push_back("unknown");

  Captured cap;
  const auto r = tags::write_tags(req, cap.window());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->success, 1u);
  EXPECT_EQ(read_file(dir_.path() / "book/metadata.json"), "{\n  \"title\": \"Second\"\n}");
  // Keyed by file id, which would hide a second error for the same id. Comparing failed with the
  // size of the expected map below covers that.
  std::map<std::string, std::string> errors;
  for (const auto& e : r->errors) errors[e.file_id] = e.error;
  const std::map<std::string, std::string> want = {
      {"rel", "Not an absolute file path"},
      {"gone", "Audio file not found: No such file or directory"},
      {"text", "Not an audio file"},
      {"dir", "Not a regular file"},
      {"root", "Not a file path"},
      {"unknown", "No file data was sent for this file id"},
  };
  EXPECT_EQ(errors, want);
  EXPECT_EQ(r->failed, want.size());
  for (const char* d : {"notes", "gone", "dir.mp3"}) EXPECT_FALSE(fs::exists(dir_.path() / d / "metadata.json")) << d;
  // "dir.mp3" lies directly in the temporary directory, so taking it for an audio file would have
  // made that directory its book folder and put a sidecar here.
  EXPECT_FALSE(fs::exists(dir_.path() / "metadata.json"));
}

// Over an existing sidecar, an emptied value goes and a change without a value keeps the key; a
// sequence the sidecar cannot hold is reported for its book, whose other values are written.
TEST_F(TagsCommands, ClearsReachTheSidecarAndALeftOutSequenceIsReported) {
  const std::string book = audio("Fathom/01.mp3");
  const fs::path sidecar = dir_.path() / "Fathom" / "metadata.json";
  put(sidecar, R"({"title":"Old","subtitle":"Old sub","description":"Kept","publisher":"P"})");
  tags::ChangeMap c;
  c["title"] = {"Old", "Deep Water"};
  c["subtitle"] = {"Old sub", ""};  // emptied on purpose
  c["description"] = {"", ""};      // no value either side
  c["series"] = {"", "Fathom Saga"};
  c["sequence"] = {"", "Book 4"};
  tags::WriteRequest req{{"f"}, {{"f", {book, c}}}, false};
  const auto r = tags::write_tags(req, nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->success, 1u);
  EXPECT_EQ(r->failed, 0u);
  // Compared as parsed JSON, so the order of the keys does not matter here; the exact layout is
  // the matter of the MetadataJsonText tests.
  const json written = json::parse(read_file(sidecar));
  EXPECT_EQ(written, json::parse(R"({"title":"Deep Water","description":"Kept","publisher":"P",
                                     "series":["Fathom Saga"]})"));
  // The errors list also carries notes on books that were written, so it can be longer than
  // failed. Here one book succeeds, none fails, and one entry tells that "Book 4" was left out
  // because of its blank.
  ASSERT_EQ(r->errors.size(), 1u);
  EXPECT_EQ(r->errors[0].file_id, "f");
  EXPECT_EQ(r->errors[0].path, book);
  EXPECT_THAT(r->errors[0].error, testing::HasSubstr("\"Book 4\""));
  EXPECT_THAT(r->errors[0].error, testing::HasSubstr("left out"));
}

// A write that writes nothing (the files were renamed after the scan, say) reports each folder
// and leaves the earlier write undoable.
TEST_F(TagsCommands, AWriteThatWritesNothingKeepsTheEarlierUndo) {
  // Folder a gets a sidecar before the write and b gets none, so the undo at the end has one file
  // to restore and one to delete.
  const std::string a = audio("a/1.mp3"), b = audio("b/1.mp3");
  put(dir_.path() / "a/metadata.json", "original a");
  tags::WriteRequest first{{"a", "b"}, {{"a", {a, changes({{"title", "A"}})}}, {"b", {b, changes({{"title", "B"}})}}}, false};
  ASSERT_EQ(tags::write_tags(first, nullptr)->success, 2u);

  // The request below still uses the old path, so the audio check fails although the folder and
  // its written sidecar are there.
  fs::rename(a, dir_.path() / "a/renamed.mp3");
  fs::create_directories(dir_.path() / "readonly/metadata.json");  // unreadable: left alone
  const std::string ro = audio("readonly/1.mp3");
  struct Case {
    const char* name;
    tags::WriteRequest request;
    std::string want_error;
  };
  // Each request holds one file and fails in its own way. The bytes EF BF BD are the UTF-8 form of
  // U+FFFD, the character that commonly stands in for bytes that are not valid UTF-8. The folder
  // "b" exists but "b" with that character does not, so the path must be reported as not found and
  // not matched to a similar name.
  const Case cases[] = {
      {"renamed file", {{"a"}, {{"a", {a, changes({{"title", "A2"}})}}}, false},
       "Audio file not found: No such file or directory"},
      {"folder name that is not the folder's own bytes",
       {{"x"}, {{"x", {(dir_.path() / "b\xef\xbf\xbd" / "1.mp3").string(), changes({{"title", "X"}})}}}, false},
       "Audio file not found: No such file or directory"},
      {"sidecar that cannot be read", {{"ro"}, {{"ro", {ro, changes({{"title", "R"}})}}}, false},
       "Existing metadata.json could not be read, left unchanged: not a regular file"},
  };
  for (const Case& c : cases) {
    const auto r = tags::write_tags(c.request, nullptr);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r->success, 0u) << c.name;
    EXPECT_EQ(r->failed, 1u) << c.name;
    ASSERT_EQ(r->errors.size(), 1u) << c.name;
    EXPECT_EQ(r->errors[0].error, c.want_error) << c.name;
    // Still the count of the first write. Had a failed write replaced the snapshot, this would no
    // longer be 2 and the undo below could not bring back "original a".
    EXPECT_EQ(tags::get_undo_status()->books_count, 2u) << c.name;
  }
  auto u = tags::undo_last_write(nullptr);
  ASSERT_TRUE(u.ok()) << u.error();
  EXPECT_EQ(u->restored, 1u);
  EXPECT_EQ(u->deleted, 1u);
  EXPECT_EQ(read_file(dir_.path() / "a/metadata.json"), "original a");
  EXPECT_FALSE(fs::exists(dir_.path() / "b/metadata.json"));
}

TEST_F(TagsCommands, EventCadenceForManyFilesAndFolders) {
  tags::WriteRequest req;
  // All 1001 ids are grouped, but the first 120 alone have data and a folder of their own; the
  // other 881 have nothing that could be written. Their change maps are empty, yet a sidecar is
  // still created for each of the 120, as the undo further down deletes 120 files.
  for (int i = 0; i < 1001; ++i) {
    const std::string id = "f" + std::to_string(i);
    req.file_ids.push_back(id);
    if (i < 120) req.files[id] = {audio("b" + std::to_string(i) + "/a.mp3"), {}};
  }
  Captured cap;
  const tags::WriteResult r = tags::write_tags(req, cap.window()).value();
  EXPECT_EQ(r.success, 120u);
  // The first 0 is the opening message and the second belongs to the first file; after that one
  // event comes for every 500 files. Writing reports every 50 folders and once more at the end, so
  // 120 folders give 0, 50, 100 and 120.
  EXPECT_EQ(cap.currents("grouping"), (std::vector<std::uint64_t>{0, 0, 500, 1000}));
  EXPECT_EQ(cap.currents("writing"), (std::vector<std::uint64_t>{0, 50, 100, 120}));
  EXPECT_EQ(cap.currents("complete"), (std::vector<std::uint64_t>{120}));
  EXPECT_EQ(cap.events.front().second["message"], "Grouping 1001 files by book folder...");
  EXPECT_EQ(cap.events[2].second["message"], "Grouping files... 500/1001");

  // An undo of those 120 folders reports at 0, 50, 100 and 120, then completes.
  Captured undo;
  auto u = tags::undo_last_write(undo.window());
  ASSERT_TRUE(u.ok()) << u.error();
  EXPECT_EQ(u->deleted, 120u);
  EXPECT_EQ(undo.currents("undoing"), (std::vector<std::uint64_t>{0, 50, 100, 120}));
  // The whole payload is compared here, so an added or missing field shows up as well.
  EXPECT_EQ(undo.events.back().second,
            json({{"phase", "complete"}, {"message", "Undo complete: 0 restored, 120 deleted"}, {"current", 120},
                  {"total", 120}}));
}

TEST_F(TagsCommands, AnEmptyWriteStillReportsAndKeepsTheUndoState) {
  // An armed snapshot from before stays: the empty write changed nothing.
  tags::replace_undo_state({{{.folder = dir_.path().string(), .previous_content = std::string("x")}}, 1, 1});
  Captured cap;
  const auto r = tags::write_tags({}, cap.window());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(platform::json::to_text(r.value()), R"({"success":0,"failed":0,"errors":[]})");
  // One event per phase, even with nothing to group or write, so a listener that waits for
  // "complete" gets it for an empty request too.
  Strings phases;
  for (const auto& [e, p] : cap.events) {
    EXPECT_EQ(e, "write_progress");
    phases.push_back(p["phase"]);
  }
  EXPECT_EQ(phases, (Strings{"grouping", "writing", "preparing_undo", "complete"}));
  // The snapshot is dated 1, far more than an hour back, and is restored all the same. Its folder
  // holds no sidecar at this point, so restoring creates the file from the kept content.
  auto u = tags::undo_last_write(nullptr);
  ASSERT_TRUE(u.ok()) << u.error();
  EXPECT_EQ(u->restored, 1u);
  EXPECT_EQ(read_file(dir_.path() / "metadata.json"), "x");
  EXPECT_EQ(tags::undo_last_write(nullptr).error(), "No write operation to undo");
}

TEST_F(TagsCommands, UndoRestoresRawBytesDeletesNewFilesAndIsUsedUp) {
  // The length is passed because a constructor that takes only the pointer would stop at the first
  // zero byte. The literal spells out 22 bytes and 23 also takes in its terminator, so the text
  // ends in two zero bytes. FF and FE are not valid in UTF-8, so these bytes come back unchanged
  // only if the snapshot keeps them raw rather than as parsed JSON.
  const std::string raw("{\"title\": \"\xff\xfe old\"}\r\n\0", 23);
  const std::string a = audio("a/1.mp3"), b = audio("b/1.mp3"), c = audio("c/1.mp3");
  put(dir_.path() / "a/metadata.json", raw);
  tags::WriteRequest req{{"a", "b", "c"},
                         {{"a", {a, changes({{"title", "A"}})}},
                          {"b", {b, changes({{"title", "B"}})}},
                          {"c", {c, changes({{"title", "C"}})}}},
                         false};
  ASSERT_EQ(tags::write_tags(req, nullptr)->success, 3u);
  auto status = tags::get_undo_status();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->available);
  EXPECT_EQ(status->books_count, 3u);
  EXPECT_LT(status->age_seconds, 5u);

  // Folder c had no sidecar before the write, so a file that is already gone is the state the undo
  // wants. It counts as a success but not as a deletion, which gives success 3 with restored 1 and
  // deleted 1.
  fs::remove(dir_.path() / "c/metadata.json");  // the user removed one already
  Captured cap;
  auto u = tags::undo_last_write(cap.window());
  ASSERT_TRUE(u.ok()) << u.error();
  EXPECT_EQ(platform::json::to_text(u.value()),
            R"({"success":3,"failed":0,"restored":1,"deleted":1,"errors":[],"kept_for_retry":0})");
  EXPECT_EQ(read_file(dir_.path() / "a/metadata.json"), raw);
  EXPECT_FALSE(fs::exists(dir_.path() / "b/metadata.json"));
  EXPECT_EQ(cap.events.front().second["message"], "Undoing changes to 3 book folders...");

  auto again = tags::undo_last_write(nullptr);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "No write operation to undo");
  status = tags::get_undo_status();
  EXPECT_FALSE(status->available);
  // Back to the default state: an undo without failures leaves neither entries nor a time behind.
  EXPECT_EQ(status->timestamp, 0u);
}

TEST_F(TagsCommands, AnOldSnapshotIsStillRestoredAndFailuresAreListed) {
  fs::create_directories(dir_.path() / "old");
  fs::create_directories(dir_.path() / "blocked/metadata.json/inside");  // cannot be replaced
  // Three entries: one that can be restored, then two for the same blocked path, the first with
  // content to put back and the second without, which means delete. Both ways of undoing run into
  // the directory in their way.
  tags::replace_undo_state({{{.folder = (dir_.path() / "old").string(), .previous_content = std::string("before")},
                             {.folder = (dir_.path() / "blocked").string(), .previous_content = std::string("x")},
                             {.folder = (dir_.path() / "blocked").string()}},
                            1,
                            2});
  // The age limit governs what the status offers. undo_last_write goes by the entries and restores
  // this snapshot, dated 1, even so.
  EXPECT_FALSE(tags::get_undo_status()->available);
  auto u = tags::undo_last_write(nullptr);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->success, 1u);
  EXPECT_EQ(u->failed, 2u);
  EXPECT_EQ(u->restored, 1u);
  const std::string p = (dir_.path() / "blocked/metadata.json").string();
  EXPECT_EQ(u->errors, (Strings{p + ": Is a directory", p + ": Is a directory"}));
  EXPECT_EQ(read_file(dir_.path() / "old/metadata.json"), "before");
  // The two that failed stay on offer; once the way is clear they are put back.
  EXPECT_EQ(u->kept_for_retry, 2u);
  EXPECT_EQ(tags::get_undo_status()->books_count, 2u);
  fs::remove_all(dir_.path() / "blocked/metadata.json");
  // The two kept entries run in their old order: the first writes "x", the second removes that
  // file again. This is why one restore and one deletion are counted and no file is left. In the
  // reverse order there would be nothing to delete and "x" would remain.
  auto again = tags::undo_last_write(nullptr);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(platform::json::to_text(again.value()),
            R"({"success":2,"failed":0,"restored":1,"deleted":1,"errors":[],"kept_for_retry":0})");
  EXPECT_FALSE(fs::exists(dir_.path() / "blocked/metadata.json"));
}

TEST_F(TagsCommands, ASidecarThatCannotBeReadIsLeftAlone) {
  const std::string a = audio("a/1.mp3");
  fs::create_directories(dir_.path() / "a/metadata.json");  // not a file that can be read back
  tags::WriteRequest req{{"a"}, {{"a", {a, changes({{"title", "A"}})}}}, false};
  const tags::WriteResult r = tags::write_tags(req, nullptr).value();
  // The directory at metadata.json makes the read fail, and without the old content a write could
  // not be undone, so the book is reported and not overwritten.
  EXPECT_EQ(r.success, 0u);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].file_id, "a");
  EXPECT_EQ(r.errors[0].path, a);
  EXPECT_EQ(r.errors[0].error, "Existing metadata.json could not be read, left unchanged: not a regular file");
  EXPECT_TRUE(fs::is_directory(dir_.path() / "a/metadata.json"));
  // Nothing was written there, so there is nothing to undo there either.
  EXPECT_EQ(tags::undo_last_write(nullptr).error(), "No write operation to undo");
}

// ---- the server's reading of a sidecar ----

// A sidecar as the Audiobookshelf server reads it (its documented form, written here apart from
// the program's own reader): keys inside "metadata" are taken to the top; list keys hold texts,
// trimmed, empty ones dropped; a series is the text "Name #sequence" where the sequence follows
// the last " #" and holds no blank and no "#"; series objects are dropped.
struct ServerView {
  json top;  // the document with the "metadata" keys at the top
  std::optional<std::string> text(const char* key) const {
    // A null counts as no value, like a missing key. The server's sidecar has "subtitle": null,
    // which must therefore read as none.
    if (!top.contains(key) || !top[key].is_string()) return std::nullopt;
    return top[key].get<std::string>();
  }
  // Tells a missing key (nullopt) from a list without usable texts (an empty list). The library
  // test relies on the difference: a book without narrators must have no such key, not an empty
  // one.
  std::optional<Strings> list(const char* key) const {
    if (!top.contains(key)) return std::nullopt;
    Strings out;
    for (const auto& v : top[key]) {
      if (!v.is_string()) continue;
      std::string t = std::regex_replace(v.get<std::string>(), std::regex(R"(^\s+|\s+$)"), "");
      if (!t.empty()) out.push_back(t);
    }
    return out;
  }
  // (name, sequence or "") per series text.
  std::optional<std::vector<std::pair<std::string, std::string>>> series() const {
    if (!top.contains("series")) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> out;
    // Matches a last " #" that is followed to the end by neither blank nor "#". "The Gearwood
    // Cycle #3" gives the sequence "3", "A #1 #2" gives the name "A #1" with "2", and "Saga #1 a"
    // does not match, so the whole text is the name.
    const std::regex tail(R"( #([^#\s]+)$)");
    for (const auto& v : top["series"]) {
      if (!v.is_string()) continue;
      const std::string t = v.get<std::string>();
      std::smatch m;
      if (std::regex_search(t, m, tail)) {
        // Position 0 is where the blank before "#" starts, so the name is cut before it, and group
        // 1 is the sequence without its "#".
        out.emplace_back(t.substr(0, static_cast<std::size_t>(m.position(0))), m[1].str());
      } else {
        out.emplace_back(t, "");
      }
    }
    return out;
  }
};

ServerView server_view(const std::string& text) {
  ServerView v{json::parse(text)};
  if (v.top.contains("metadata") && v.top["metadata"].is_object()) {
    // Nested keys overwrite those at the top. Adding keys to top during the walk through one of
    // its members relies on json keeping objects in a std::map, where an insert moves no existing
    // element; ordered_json keeps them in a vector and would not hold up.
    for (const auto& [k, val] : v.top["metadata"].items()) v.top[k] = val;
  }
  // Must come after the loop, which walks the object erased here. A "metadata" that is not an
  // object is dropped as well.
  v.top.erase("metadata");
  return v;
}

// One book of the fake library: where it lies, what the scan found and what the server must read.
struct Book {
  std::string folder;
  std::vector<std::string> files;
  // The input of the change calculation. The fields below are the expected result, set by hand and
  // not derived from it.
  scanner::types::BookMetadata found;
  std::string title{};
  std::optional<std::string> subtitle{};
  Strings authors{};
  std::optional<Strings> narrators{};  // none: the key must be absent, so tags and folders decide
  // The second text is "" for a series without a sequence, the same form that ServerView::series
  // returns.
  std::optional<std::vector<std::pair<std::string, std::string>>> series{};
  std::optional<Strings> genres{};
  std::optional<std::string> year{};
};

// A scan result with title and authors and everything else left at its default. An empty author
// list gives the single author "Unknown".
scanner::types::BookMetadata found(std::string title, Strings authors) {
  scanner::types::BookMetadata m;
  m.title = std::move(title);
  // Reads the first author before the next line moves the list away; the other way round front()
  // would be called on a list that has been moved from.
  m.author = authors.empty() ? "Unknown" : authors.front();
  m.authors = std::move(authors);
  return m;
}

TEST_F(TagsCommands, TheEightBooksOfTheLibraryReadBackAsTheServerReadsThem) {
  using Series = std::vector<std::pair<std::string, std::string>>;
  // Every block sets what the scan found and, apart from it, what a reader of the sidecar must
  // see. A field left unset on the expected side is a check too: its key must be absent from the
  // written file.
  std::vector<Book> books;
  {
    Book b{"Mirela Kostova/Tidewater Chronicles/1 - The Lantern Keeper's Daughter", {"The Lantern Keeper's Daughter.mp3"},
           found("The Lantern Keeper's Daughter", {"Mirela Kostova"})};
    b.found.series = "Tidewater Chronicles";
    b.found.sequence = "1";
    b.found.narrator = "Jonah Pell";
    b.found.narrators = {"Jonah Pell"};
    b.found.genres = {"Fantasy"};
    b.found.year = "2001";
    b.title = b.found.title;
    b.authors = {"Mirela Kostova"};
    b.narrators = Strings{"Jonah Pell"};
    b.series = Series{{"Tidewater Chronicles", "1"}};
    b.genres = Strings{"Fantasy"};
    b.year = "2001";
    books.push_back(b);
  }
  {
    Book b{"Mirela Kostova/Tidewater Chronicles/2.5 - Salt Roads", {"Salt Roads.mp3"},
           found("Salt Roads", {"Mirela Kostova"})};
    b.found.series = "Tidewater Chronicles";
    b.found.sequence = "2.5";
    // Two narrators in the list but one in the single text, so the sidecar shows whether the full
    // list reaches it: both names are expected.
    b.found.narrators = {"Jonah Pell", "Ada Rusk"};
    b.found.narrator = "Jonah Pell";
    b.found.genres = {"Fantasy", "Historical Fiction"};
    b.title = "Salt Roads";
    b.authors = {"Mirela Kostova"};
    b.narrators = Strings{"Jonah Pell", "Ada Rusk"};
    b.series = Series{{"Tidewater Chronicles", "2.5"}};
    b.genres = Strings{"Fantasy", "Historical Fiction"};
    books.push_back(b);
  }
  {
    Book b{"Teodor Vance/A Clockwork Orchard", {"A Clockwork Orchard.mp3"}, found("A Clockwork Orchard", {"Teodor Vance"})};
    b.found.subtitle = "Notes from the Gearwood";
    b.title = "A Clockwork Orchard";
    b.subtitle = "Notes from the Gearwood";
    b.authors = {"Teodor Vance"};
    books.push_back(b);
  }
  {
    Book b{"Priya Halloran/The Ninth Lighthouse", {"The Ninth Lighthouse.mp3"}, found("The Ninth Lighthouse", {"Priya Halloran"})};
    b.found.genres = {"Mystery"};
    b.title = "The Ninth Lighthouse";
    b.authors = {"Priya Halloran"};
    b.genres = Strings{"Mystery"};
    books.push_back(b);
  }
  {
    Book b{"Lukas Brenner/Paper Moons Over Ostrava", {"Paper Moons Over Ostrava.m4b"},
           found("Paper Moons Over Ostrava", {"Lukas Brenner"})};
    b.found.year = "2015";
    b.title = "Paper Moons Over Ostrava";
    b.authors = {"Lukas Brenner"};
    b.year = "2015";
    books.push_back(b);
  }
  {
    // The one book with two files. Both carry the same found data and share a folder, so they must
    // end up as one sidecar.
    Book b{"Odile Marchetti/Ferns and Fathoms", {"01 - Ferns and Fathoms.mp3", "02 - Ferns and Fathoms.mp3"},
           found("Ferns and Fathoms", {"Odile Marchetti"})};
    b.title = "Ferns and Fathoms";
    b.authors = {"Odile Marchetti"};
    books.push_back(b);
  }
  {
    // The folder name joins the two authors with "&", while the expected list names them one by
    // one, as found does.
    Book b{"Wendell Ash & Imogen Ash/The Cartographer of Small Hours", {"The Cartographer of Small Hours.mp3"},
           found("The Cartographer of Small Hours", {"Wendell Ash", "Imogen Ash"})};
    b.found.genres = {"Fantasy"};
    b.title = "The Cartographer of Small Hours";
    b.authors = {"Wendell Ash", "Imogen Ash"};
    b.genres = Strings{"Fantasy"};
    books.push_back(b);
  }
  const std::string quiet = "Teodor Vance/Quiet Engines";
  put(dir_.path() / quiet / "metadata.json", kServerSidecar);
  put(dir_.path() / "Priya Halloran/The Ninth Lighthouse/cover.jpg", "jpeg");
  {
    // The server's own sidecar, as the scan reads it.
    Book b{quiet, {"Quiet Engines.mp3"}, {}};
    // Keeps what the scan prints out of the test output. gtest allows one capture of stdout at a
    // time, so each start needs its GetCapturedStdout before the next; the text itself is thrown
    // away.
    testing::internal::CaptureStdout();
    auto [m, status] = scanner::collector::load_folder_metadata((dir_.path() / quiet).string(), "Quiet Engines");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, scanner::types::ScanStatus::LoadedFromFile);
    // The sidecar holds the single text "The Gearwood Cycle #3", and the scan must give it back in
    // two parts. Otherwise the write below would put the number into the name or lose it.
    EXPECT_EQ(m.series, "The Gearwood Cycle");
    EXPECT_EQ(m.sequence, "3");
    b.found = m;
    // The subtitle stays unset on the expected side, since the sidecar has a null there.
    b.title = "Quiet Engines";
    b.authors = {"Teodor Vance"};
    b.narrators = Strings{"Hollis Grey"};
    b.series = Series{{"The Gearwood Cycle", "3"}};
    b.genres = Strings{"Science Fiction", "Steampunk"};
    b.year = "2003";
    books.push_back(b);
  }
  ASSERT_EQ(books.size(), 8u);

  // The change maps come from the change calculation over untagged files.
  tags::WriteRequest req;
  for (std::size_t i = 0; i < books.size(); ++i) {
    for (std::size_t j = 0; j < books[i].files.size(); ++j) {
      scanner::types::AudioFile file;
      file.id = "b" + std::to_string(i) + "f" + std::to_string(j);
      // Creates the file as well as naming it: write_tags looks for the audio file and rejects a
      // path where none exists.
      file.path = audio(books[i].folder + "/" + books[i].files[j]);
      // The empty second argument stands for a file without tags, so what was found is what turns
      // into changes.
      scanner::processor::apply_changes_for_file(file, {}, books[i].found);
      req.file_ids.push_back(file.id);
      req.files[file.id] = {file.path, file.changes};
    }
  }
  const auto r = tags::write_tags(req, nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  // Nine files went in, but folders are counted, and the two files of "Ferns and Fathoms" share
  // one.
  EXPECT_EQ(r->success, 8u);
  EXPECT_TRUE(r->errors.empty());

  for (const Book& b : books) {
    SCOPED_TRACE(b.folder);
    // Reads the file with the reader above rather than the program's own, so a mistake that writer
    // and scanner share would still be seen.
    const ServerView v = server_view(read_file(dir_.path() / b.folder / "metadata.json"));
    EXPECT_EQ(v.text("title"), b.title);
    EXPECT_EQ(v.text("subtitle"), b.subtitle);
    EXPECT_EQ(v.list("authors"), b.authors);
    EXPECT_EQ(v.list("narrators"), b.narrators);
    EXPECT_EQ(v.series(), b.series);
    EXPECT_EQ(v.list("genres"), b.genres);
    EXPECT_EQ(v.text("publishedYear"), b.year);
    // An empty list would erase what the server reads from tags and folder names.
    for (const auto& [key, value] : v.top.items()) EXPECT_FALSE(value.is_array() && value.empty() && key != "chapters") << key;
  }
  // The server's own sidecar keeps every field it had.
  EXPECT_EQ(json::parse(read_file(dir_.path() / quiet / "metadata.json")), json::parse(kServerSidecar));
  // So does a later write that changes only the title back and forth.
  const std::string qe = (dir_.path() / quiet / "Quiet Engines.mp3").string();
  ASSERT_EQ(tags::write_tags({{"q"}, {{"q", {qe, changes({{"title", "Quiet Engines!"}})}}}, false}, nullptr)->success, 1u);
  json want = json::parse(kServerSidecar);
  want["title"] = "Quiet Engines!";
  EXPECT_EQ(json::parse(read_file(dir_.path() / quiet / "metadata.json")), want);
  // And the scan reads every file back as a curated record.
  for (const Book& b : books) {
    testing::internal::CaptureStdout();
    auto [m, status] = scanner::collector::load_folder_metadata((dir_.path() / b.folder).string(), "Default");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, scanner::types::ScanStatus::LoadedFromFile) << b.folder;
    EXPECT_EQ(m.authors, b.authors) << b.folder;
    // A missing sequence and an empty one are treated as equal here, and a book without a series
    // must have neither.
    EXPECT_EQ(m.sequence.value_or(""), b.series ? b.series->front().second : "") << b.folder;
  }
}

struct Mode {
  static mode_t of(const fs::path& p) {
    // Set to zero, so a path that does not exist gives mode 0 instead of whatever was on the
    // stack. lstat looks at a link itself and not at its target.
    struct stat sb {};
    ::lstat(p.c_str(), &sb);
    // Cuts off the file type and keeps the permission bits along with set-user-id, set-group-id
    // and sticky.
    return sb.st_mode & 07777;
  }
};

// Undo puts back exactly what was there: a link as the same link, a file with its mode.
TEST_F(TagsCommands, LinksAndModesComeBackAsTheyWere) {
  put(dir_.path() / "outside/shared.json", R"({"title":"Shared","tags":["kept"]})");
  struct Case {
    const char* folder;
    std::function<void(const fs::path&)> plant;  // what the folder holds at metadata.json
    std::string want_written;                   // the new sidecar's text
    mode_t want_mode;                           // of the new sidecar
  };
  // A link is followed for reading but not for writing: the new sidecar takes "tags" from the
  // linked file, yet becomes a regular file in the folder. A link that leads nowhere counts as no
  // old content. Plain files hand their mode on to the new sidecar, and the other two get that of
  // a fresh file.
  const Case cases[] = {
      {"link-to-file",
       [&](const fs::path& p) { fs::create_symlink(dir_.path() / "outside/shared.json", p); },
       "{\n  \"title\": \"New\",\n  \"tags\": [\n    \"kept\"\n  ]\n}", 0644},
      {"dangling-link", [](const fs::path& p) { fs::create_symlink("nowhere.json", p); }, "{\n  \"title\": \"New\"\n}",
       0644},
      {"private-file",
       [](const fs::path& p) {
         put(p, R"({"title":"Old"})");
         ::chmod(p.c_str(), 0600);
       },
       "{\n  \"title\": \"New\"\n}", 0600},
      {"group-file",
       [](const fs::path& p) {
         put(p, R"({"title":"Old"})");
         ::chmod(p.c_str(), 0664);
       },
       "{\n  \"title\": \"New\"\n}", 0664},
  };
  tags::WriteRequest req;
  std::map<std::string, std::string> link_targets, old_bytes;
  for (const Case& c : cases) {
    const fs::path p = dir_.path() / c.folder / "metadata.json";
    req.file_ids.push_back(c.folder);
    // audio() also creates the folder, which has to be there before plant can put a link into it.
    req.files[c.folder] = {audio(std::string(c.folder) + "/1.mp3"), changes({{"title", "New"}})};
    c.plant(p);
    // is_symlink does not follow the link, so the dangling one lands among the links too and is
    // not read as a file.
    if (fs::is_symlink(p)) link_targets[c.folder] = fs::read_symlink(p).string();
    else old_bytes[c.folder] = read_file(p);
  }
  // Makes the expected modes independent of the environment: a new file gets 0666 without 022,
  // which is 0644. The same mask would turn 0664 into 0644, so the group-writable case holds only
  // if the old mode is set explicitly. The mask applies to the whole process and stays in place
  // until the undo is done, so that the restored modes are tested under it too.
  const ::mode_t old_umask = ::umask(022);
  const auto r = tags::write_tags(req, nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->success, 4u);
  for (const Case& c : cases) {
    const fs::path p = dir_.path() / c.folder / "metadata.json";
    EXPECT_FALSE(fs::is_symlink(p)) << c.folder;  // a link is replaced, never written through
    EXPECT_EQ(read_file(p), c.want_written) << c.folder;
    EXPECT_EQ(Mode::of(p), c.want_mode) << c.folder;
  }
  // The target of the link must be untouched, which shows that the new content did not go through
  // the link.
  EXPECT_EQ(read_file(dir_.path() / "outside/shared.json"), R"({"title":"Shared","tags":["kept"]})");

  auto u = tags::undo_last_write(nullptr);
  ::umask(old_umask);
  ASSERT_TRUE(u.ok()) << u.error();
  EXPECT_EQ(u->restored, 4u);
  for (const Case& c : cases) {
    const fs::path p = dir_.path() / c.folder / "metadata.json";
    if (link_targets.count(c.folder)) {
      ASSERT_TRUE(fs::is_symlink(p)) << c.folder;
      EXPECT_EQ(fs::read_symlink(p).string(), link_targets[c.folder]) << c.folder;
    } else {
      EXPECT_EQ(read_file(p), old_bytes[c.folder]) << c.folder;
      EXPECT_EQ(Mode::of(p), c.want_mode) << c.folder;
    }
  }
}

// A cover that is there counts, whether a file or a link to one; no download replaces it.
TEST_F(TagsCommands, ACoverLinkCountsAsACover) {
  put(dir_.path() / "outside/art.jpg", "art");
  const std::string a = audio("linked/1.mp3");
  fs::create_symlink(dir_.path() / "outside/art.jpg", dir_.path() / "linked/cover.jpg");
  // Nothing listens at this address: a download would fail, but none is tried.
  EXPECT_TRUE(tags::save_cover_to_folder(dir_.path() / "linked", "http://127.0.0.1:9/cover.jpg").ok());
  EXPECT_TRUE(fs::is_symlink(dir_.path() / "linked/cover.jpg"));
  EXPECT_EQ(read_file(dir_.path() / "outside/art.jpg"), "art");
  // A link that leads nowhere is no cover.
  fs::create_symlink("nowhere.jpg", dir_.path() / "dangling-cover.jpg");
  fs::create_directories(dir_.path() / "dangling");
  // A rename moves the link itself, not a target. "nowhere.jpg" is relative and is missing in the
  // new folder as well, so the link still dangles.
  fs::rename(dir_.path() / "dangling-cover.jpg", dir_.path() / "dangling/cover.jpg");
  // The failure is the evidence: with no cover recognised, the download is tried, and it cannot
  // reach anything at that address.
  EXPECT_FALSE(tags::save_cover_to_folder(dir_.path() / "dangling", "http://127.0.0.1:9/cover.jpg").ok());
}

// Temporary files of a write that was killed are removed from the folders written, and only
// there.
TEST_F(TagsCommands, StaleTemporaryFilesOfAKilledWriteAreRemoved) {
  const std::string a = audio("written/1.mp3");
  audio("untouched/1.mp3");
  // The names end in twelve hexadecimal digits. The two files added further down miss the pattern,
  // one by its ending and the other by its base name, and so have to survive.
  const Strings names = {".metadata.json.tmp-0123456789ab", ".metadata.json.tmp-ffffffffffff"};
  for (const auto& n : names) {
    put(dir_.path() / "written" / n, "half");
    put(dir_.path() / "untouched" / n, "half");
  }
  put(dir_.path() / "written/.metadata.json.tmp-notmine", "someone else's");
  put(dir_.path() / "written/.cover.jpg.tmp-0123456789ab", "not a sidecar");
  ASSERT_EQ(tags::write_tags({{"a"}, {{"a", {a, changes({{"title", "T"}})}}}, false}, nullptr)->success, 1u);
  for (const auto& n : names) {
    EXPECT_FALSE(fs::exists(dir_.path() / "written" / n)) << n;
    EXPECT_TRUE(fs::exists(dir_.path() / "untouched" / n)) << n;
  }
  EXPECT_TRUE(fs::exists(dir_.path() / "written/.metadata.json.tmp-notmine"));
  EXPECT_TRUE(fs::exists(dir_.path() / "written/.cover.jpg.tmp-0123456789ab"));
  Strings left;
  for (const auto& e : fs::directory_iterator(dir_.path() / "written")) left.push_back(e.path().filename().string());
  // A directory is listed in no fixed order, so the names are sorted before they are compared.
  // Listing the whole folder also catches a temporary file that this write itself might leave
  // behind.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (Strings{".cover.jpg.tmp-0123456789ab", ".metadata.json.tmp-notmine", "1.mp3", "metadata.json"}));
}

// The file-size limit makes every write of the undo fail as a full disk does; the entries stay,
// and a second undo after the limit is lifted puts every original back.
TEST_F(TagsCommands, AnUndoThatFailsCanBeRunAgain) {
  constexpr int kFolders = 40;
  tags::WriteRequest req;
  for (int i = 0; i < kFolders; ++i) {
    const std::string id = std::to_string(i);
    req.file_ids.push_back(id);
    const std::string title = "New " + id;
    req.files[id] = {audio(id + "/1.mp3"), changes({{"title", title.c_str()}})};
    // Every fourth folder (0, 4, ... 36) starts without a sidecar. That makes 10 of the 40 that an
    // undo deletes and 30 that it has to write again.
    if (i % 4 != 0) put(dir_.path() / id / "metadata.json", "{\"title\": \"original " + id + "\"}");
  }
  ASSERT_EQ(tags::write_tags(req, nullptr)->success, static_cast<std::uint64_t>(kFolders));

  struct sigaction ignore {}, old_action {};
  // Going over the file-size limit raises SIGXFSZ, which ends the process by default. With the
  // signal ignored, the write call returns the error EFBIG instead, and the undo gets to handle
  // it.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit none = old_limit;
  // Lowers just the soft limit. The hard limit stays, so the process may raise the soft one again
  // afterwards without special rights.
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  // The limit covers every file the process writes, test output sent to a file included, so the
  // result is checked after the limit and the signal handling have been put back.
  auto failed = tags::undo_last_write(nullptr);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &old_action, nullptr);
  ASSERT_TRUE(failed.ok()) << failed.error();
  // 40 - 10 = 30 folders whose old content must be written, and which therefore fail. The other 10
  // need nothing but a deletion, which writes no file data and succeeds under the limit.
  const std::uint64_t with_old = kFolders - kFolders / 4;
  EXPECT_EQ(failed->failed, with_old);
  EXPECT_EQ(failed->deleted, static_cast<std::uint64_t>(kFolders / 4));
  EXPECT_EQ(failed->kept_for_retry, with_old);
  ASSERT_FALSE(failed->errors.empty());
  EXPECT_NE(failed->errors[0].find("File too large"), std::string::npos) << failed->errors[0];
  // Steps through 1, 5, ... 37, all folders that had an old sidecar. A failed restore must leave
  // the new file whole: one that emptied the file before writing would show here.
  for (int i = 1; i < kFolders; i += 4) {
    EXPECT_EQ(read_file(dir_.path() / std::to_string(i) / "metadata.json"), "{\n  \"title\": \"New " + std::to_string(i) + "\"\n}");
  }
  EXPECT_TRUE(tags::get_undo_status()->available);

  auto again = tags::undo_last_write(nullptr);
  ASSERT_TRUE(again.ok()) << again.error();
  // Only the kept entries run again: 30 restores, while the 10 deletions done the first time are
  // not repeated.
  EXPECT_EQ(again->restored, with_old);
  EXPECT_EQ(again->failed, 0u);
  EXPECT_EQ(again->kept_for_retry, 0u);
  for (int i = 0; i < kFolders; ++i) {
    const fs::path p = dir_.path() / std::to_string(i) / "metadata.json";
    if (i % 4 == 0) {
      EXPECT_FALSE(fs::exists(p)) << i;
    } else {
      EXPECT_EQ(read_file(p), "{\"title\": \"original " + std::to_string(i) + "\"}") << i;
    }
  }
  EXPECT_EQ(tags::undo_last_write(nullptr).error(), "No write operation to undo");
}

}  // namespace

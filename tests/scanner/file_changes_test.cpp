// The change calculation against real audio files whose tags the test writes with TagLib.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "scanner/processor/file_changes.h"
#include "support/audio_fixtures.h"
#include "support/test_support.h"

namespace {

namespace audio = test_support::audio;
using scanner::processor::FileTags;
using scanner::types::AudioFile;
using scanner::types::BookGroup;
using scanner::types::BookMetadata;
using scanner::types::MetadataChange;
using Changes = std::map<std::string, MetadataChange>;

// Baseline tags for the fixtures. matching(), the expected FileTags in the first test and the base
// map below repeat these values, so a change here has to be made in all of them.
const audio::Properties kTags = {{"TITLE", {"Dune"}}, {"ARTIST", {"Frank Herbert"}}, {"ALBUM", {"Dune"}},
                                 {"GENRE", {"Science Fiction"}}, {"DATE", {"1965"}},
                                 {"COMMENT", {"Arrakis."}}};

// Book metadata that agrees with kTags. Narrators stay empty and description stays unset although
// the files carry a comment, so a case that sets either one sees an entry the baseline lacks.
BookMetadata matching() {
  BookMetadata m;
  m.title = "Dune";
  m.author = "Frank Herbert";
  m.authors = {"Frank Herbert"};
  m.genres = {"Science Fiction"};
  m.year = "1965";
  return m;
}

// Each test owns one of these, and the paths it hands out are used only while it is in scope,
// since the files sit in its temporary directory.
struct Files {
  test_support::TempDir dir;
  // The name, with its extension, and the audio format are independent, which lets a test put MP3
  // data in a file called a.xyz. The checks are EXPECT because gtest's ASSERT macros need a
  // function returning void.
  std::string make(const std::string& name, audio::Format f, const audio::Properties& props) {
    const auto p = dir.path() / name;
    EXPECT_TRUE(audio::write_silence(f, 1.0, p));
    if (!props.empty()) {
      EXPECT_TRUE(audio::set_tags(p, props));
    }
    return p.string();
  }
};

// Files keep the order of paths, so files[0] belongs to the first path, and each id is built from
// its path, which keeps ids distinct for distinct paths.
BookGroup group_of(const std::vector<std::string>& paths, BookMetadata m) {
  BookGroup g;
  g.id = "g1";
  g.metadata = std::move(m);
  for (const auto& p : paths) g.files.push_back(AudioFile{"f-" + p, p, p, {}, "unchanged"});
  return g;
}

TEST(ReadFileTags, EveryFormatGivesTheSixTags) {
  Files fx;
  // The fields are positional: the comment comes before the year, unlike the order in kTags.
  const FileTags want{"Dune", "Frank Herbert", "Dune", "Science Fiction", "Arrakis.", "1965"};
  // Only the first entry spells out std::pair; the list's element type is deduced from it and the
  // bare braces convert to that type.
  for (auto [name, format] : {std::pair{"a.mp3", audio::Format::Mp3}, {"a.m4b", audio::Format::M4a},
                              {"a.flac", audio::Format::Flac}, {"a.ogg", audio::Format::Ogg},
                              {"a.opus", audio::Format::Opus}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(scanner::processor::read_file_tags_sync(fx.make(name, format, kTags)), want);
  }
  // A Vorbis comment kept as DESCRIPTION is the comment when there is no COMMENT.
  EXPECT_EQ(scanner::processor::read_file_tags_sync(fx.make("d.flac", audio::Format::Flac, {{"DESCRIPTION", {"About."}}})).comment,
            std::optional<std::string>("About."));
  EXPECT_EQ(scanner::processor::read_file_tags_sync(
                fx.make("cd.ogg", audio::Format::Ogg, {{"DESCRIPTION", {"About."}}, {"COMMENT", {"Note."}}}))
                .comment,
            std::optional<std::string>("Note."));
  // A file with only an ID3v1 tag: the first tag the file has is used.
  const std::string v1 = fx.make("v1.mp3", audio::Format::Mp3, {});
  // ASSERT stops the test here, because without the ID3v1 tag in place and the ID3v2 tag gone the
  // read below would prove nothing about the fallback.
  ASSERT_TRUE(audio::add_id3v1(v1, "Old", "Someone"));
  ASSERT_TRUE(audio::strip_id3v2(v1));
  // Tags the file lacks come back as nullopt, not as empty strings.
  EXPECT_EQ(scanner::processor::read_file_tags_sync(v1), (FileTags{"Old", "Someone", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  // Missing, untagged and unknown-type files give nothing.
  EXPECT_EQ(scanner::processor::read_file_tags_sync((fx.dir.path() / "missing.mp3").string()), FileTags{});
  EXPECT_EQ(scanner::processor::read_file_tags_sync(fx.make("bare.flac", audio::Format::Flac, {})), FileTags{});
  // The data and tags are those of a readable MP3; only the extension differs, and that alone
  // leaves the result empty.
  EXPECT_EQ(scanner::processor::read_file_tags_sync(fx.make("a.xyz", audio::Format::Mp3, kTags)), FileTags{});
}

TEST(ChangeCalculation, EntriesAndCountsPerFile) {
  Files fx;
  const std::string tagged = fx.make("tagged.mp3", audio::Format::Mp3, kTags);
  const std::string unknown_type = fx.make("tagged.xyz", audio::Format::Mp3, kTags);

  // Every case starts from a fresh matching() and alters its own copy, so no edit leaks into the
  // next case.
  auto with = [](auto change) {
    BookMetadata m = matching();
    change(m);
    return m;
  };
  // Each pair is the file's value, then the book's. Equal values are still recorded, so the map is
  // larger than the count. Album is compared with the book title, and the _json entries have an
  // empty old side and add nothing to the count.
  const Changes base = {
      {"title", {"Dune", "Dune"}},
      {"author", {"Frank Herbert", "Frank Herbert"}},
      {"authors_json", {"", "[\"Frank Herbert\"]"}},
      {"album", {"Dune", "Dune"}},
      {"narrators_json", {"", "[]"}},
      {"genre", {"Science Fiction", "Science Fiction"}},
      {"genres_json", {"", "[\"Science Fiction\"]"}},
      {"year", {"1965", "1965"}},
  };
  // Assignment through c[k] replaces a baseline entry as well as adding new ones; insert would
  // keep the old genre pair in the genre cases.
  auto plus = [&](Changes extra) {
    Changes c = base;
    for (auto& [k, v] : extra) c[k] = v;
    return c;
  };
  struct Case {
    const char* name;
    std::string path;
    BookMetadata metadata;
    Changes want;
    std::uint64_t count;
  };
  // Counts follow rules the entries don't show. A cleared genre is recorded but counts 0, while a
  // description counts 1 even when it equals the comment. A changed title counts twice, through
  // title and album, so with author and year the total is 4; the author differs only in case. The
  // narrators list wins over the single narrator "x".
  const Case cases[] = {
      {"everything matches", tagged, matching(), base, 0},
      {"two narrators", tagged, with([](BookMetadata& m) { m.narrators = {"Scott Brick", "Zoë \"Z\" Ray"}; m.narrator = "x"; }),
       plus({{"narrator", {"", "Scott Brick; Zoë \"Z\" Ray"}}, {"narrators_json", {"", R"(["Scott Brick","Zoë \"Z\" Ray"])"}}}), 1},
      {"narrator without list", tagged, with([](BookMetadata& m) { m.narrator = "Solo"; }),
       plus({{"narrator", {"", "Solo"}}}), 1},
      {"no genres", tagged, with([](BookMetadata& m) { m.genres.clear(); }),
       plus({{"genre", {"Science Fiction", ""}}, {"genres_json", {"", "[]"}}}), 0},
      {"two genres", tagged, with([](BookMetadata& m) { m.genres = {"Science Fiction", "Classics"}; }),
       plus({{"genre", {"Science Fiction", "Science Fiction, Classics"}},
             {"genres_json", {"", R"(["Science Fiction","Classics"])"}}}), 1},
      {"description equal to the comment", tagged, with([](BookMetadata& m) { m.description = "Arrakis."; }),
       plus({{"description", {"Arrakis.", "Arrakis."}}}), 1},
      {"subtitle and cover count nothing", tagged,
       with([](BookMetadata& m) { m.subtitle = "Book One"; m.cover_url = "http://c"; }),
       plus({{"subtitle", {"", "Book One"}}, {"cover_url", {"", "http://c"}}}), 0},
      {"series, sequence, asin, isbn, language, publisher", tagged,
       with([](BookMetadata& m) {
         // These six have an empty old side, so each counts one, even the series "Dune", which
         // equals the file's album tag.
         m.series = "Dune"; m.sequence = "1"; m.asin = "B0"; m.isbn = "97"; m.language = "English"; m.publisher = "Ace";
       }),
       plus({{"series", {"", "Dune"}}, {"sequence", {"", "1"}}, {"asin", {"", "B0"}}, {"isbn", {"", "97"}},
             {"language", {"", "English"}}, {"publisher", {"", "Ace"}}}), 6},
      {"title, author and year differ", tagged,
       with([](BookMetadata& m) { m.title = "Dune Messiah"; m.author = "frank herbert"; m.year = "1969"; }),
       plus({{"title", {"Dune", "Dune Messiah"}}, {"album", {"Dune", "Dune Messiah"}},
             {"author", {"Frank Herbert", "frank herbert"}}, {"year", {"1965", "1969"}}}), 4},
      {"unknown file type", unknown_type, matching(),
       {{"title", {"", "Dune"}}, {"author", {"", "Frank Herbert"}}, {"authors_json", {"", "[\"Frank Herbert\"]"}},
        {"album", {"", "Dune"}}, {"narrators_json", {"", "[]"}}, {"genre", {"", "Science Fiction"}},
        {"genres_json", {"", "[\"Science Fiction\"]"}}, {"year", {"", "1965"}}}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BookGroup g = group_of({c.path}, c.metadata);
    EXPECT_EQ(scanner::processor::calculate_changes_async(g, 4), c.count);
    EXPECT_EQ(g.files[0].changes, c.want);
  }
}

TEST(ChangeCalculation, GroupTotalsAndRerunsStartFromScratch) {
  Files fx;
  std::vector<std::string> paths;
  for (int i = 0; i < 6; ++i) paths.push_back(fx.make("part" + std::to_string(i) + ".mp3", audio::Format::Mp3, kTags));
  paths.push_back((fx.dir.path() / "gone.mp3").string());  // vanished since the scan
  BookMetadata m = matching();
  m.series = "Dune Chronicles";
  BookGroup g = group_of(paths, m);
  // Six matching files count their series; the missing one also counts title, author,
  // album, genre and year.
  EXPECT_EQ(scanner::processor::calculate_changes_async(g, 2), 6u * 1 + 6u);
  // The missing file gets its series entry too, so being unreadable does not drop it from the
  // group.
  for (const auto& f : g.files) EXPECT_EQ(f.changes.count("series"), 1u) << f.path;

  // With the series gone the six readable files count 0 and the missing one keeps its 5. The old
  // series entries must vanish, which shows that changes are rebuilt on each run, not merged.
  g.metadata.series.reset();
  EXPECT_EQ(scanner::processor::calculate_changes_async(g, 3), 5u);
  for (const auto& f : g.files) EXPECT_EQ(f.changes.count("series"), 0u) << f.path;
  // The copy already holds calculated changes; running it again with another limit must alter
  // neither the count nor any field.
  BookGroup again = g;
  EXPECT_EQ(scanner::processor::calculate_changes_async(again, 1), 5u);
  EXPECT_EQ(again, g);

  // A cancelled scan reads no more files and leaves the changes as they were.
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  // The new series would show up as an entry in every file if the calculation ran, so unchanged
  // files prove it did not. Only files are compared, because the metadata now differs on purpose.
  BookGroup cancelled = g;
  cancelled.metadata.series = "Changed";
  EXPECT_EQ(scanner::processor::calculate_changes_async(cancelled, 2, cancel), 0u);
  EXPECT_EQ(cancelled.files, g.files);
  for (const auto& [path, tags] : scanner::processor::read_all_file_tags_parallel(paths, 2, cancel)) {
    EXPECT_EQ(tags, FileTags{}) << path;
  }
}

TEST(ChangeCalculation, ParallelReadsReturnEveryPathOnce) {
  Files fx;
  std::vector<std::string> paths;
  // Each title is the file's index, which ties every result to its own path and would expose
  // swapped tags.
  for (int i = 0; i < 9; ++i) paths.push_back(fx.make("p" + std::to_string(i) + ".flac", audio::Format::Flac, {{"TITLE", {std::to_string(i)}}}));
  // The limits cover one read at a time, fewer reads than the nine files, and more than there are
  // files.
  for (std::size_t limit : {1u, 4u, 32u}) {
    auto got = scanner::processor::read_all_file_tags_parallel(paths, limit);
    // The size is checked before the map is built, since the map would silently merge a duplicated
    // path. Nine results that also cover nine distinct paths mean one each.
    ASSERT_EQ(got.size(), paths.size());
    std::map<std::string, FileTags> by_path(got.begin(), got.end());
    for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(by_path.at(paths[i]).title, std::to_string(i));
  }
}

// The books processed at once share the file-scan budget; each reads at least one file at a time.
TEST(ChangeCalculation, FileReadsPerBookShareTheBudget) {
  // The share is a whole-number division with a floor of one: 96 over 40 gives 2, while 16 over 20
  // would give 0 and is raised to 1. Zero books yields the full budget instead of dividing by
  // zero, and a zero budget still allows one read.
  struct Case {
    std::size_t budget, books, want;
  } cases[] = {{16, 20, 1}, {16, 8, 2}, {16, 1, 16}, {16, 0, 16}, {0, 4, 1}, {96, 40, 2}};
  for (const Case& c : cases)
    EXPECT_EQ(scanner::processor::file_reads_per_book(c.budget, c.books), c.want) << c.budget << "/" << c.books;
}

}  // namespace

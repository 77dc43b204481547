// Folder collection and grouping on small trees built in a temporary folder: the walk's skip
// rules and link handling, natural file order, chapter folders, group types and the
// "metadata.json" read-back.
#include "scanner/collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/regex.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace scanner::collector;
using scanner::types::BookGroup;
using scanner::types::GroupType;
using scanner::types::RawFileData;
using scanner::types::ScanStatus;

// Creates missing parent folders first, so a test can name a deep path directly. The stream is a
// temporary, closed at the end of the statement, so the bytes are in the file before the function
// returns. The default content is not real audio; these tests depend on names and places, not on
// sound data.
void write(const fs::path& p, const std::string& bytes = "audio") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Returns a set, which drops both order and duplicates. A test that cares about a file being
// collected twice must also compare the size of the original list.
std::set<std::string> relative_paths(const std::vector<RawFileData>& files, const fs::path& root) {
  std::set<std::string> out;
  for (const auto& f : files) out.insert(fs::path(f.path).lexically_relative(root).string());
  return out;
}

// Keeps the order of the group's files, which is what the ordering test compares.
std::vector<std::string> names_of(const BookGroup& g) {
  std::vector<std::string> out;
  for (const auto& f : g.files) out.push_back(f.filename);
  return out;
}

// Builds a record for a file that need not exist. Grouping works on the path texts, and a folder
// that is not on disk simply has no sidecar to read.
RawFileData raw(const std::string& folder, const std::string& name) { return {folder + "/" + name, name, folder}; }

TEST(Walk, SkipRulesExtensionsAndLinks) {
  test_support::TempDir dir;
  // A separate folder, so that a file reached through the link below can only have come from
  // following it.
  test_support::TempDir outside;
  const fs::path root = dir.path() / "lib";
  // The names come in near pairs that mark the edges of the rules. "Backups" is kept while
  // "backups" is skipped, because letter case counts for the folder rule; "backup_old.mp3" is kept
  // because that rule applies to folders, not files. "track01.MP3" is kept since extensions ignore
  // case. ".hidden" is walked but "._hidden" is not, and ".mp3" alone has no extension.
  for (const char* p : {"Book/track01.MP3", "Book/a.m4b", "Book/b.m4a", "Book/c.flac", "Book/d.ogg", "Book/e.opus",
                        "Book/f.aac", "Book/book.m4b.bak", "Book/book.wma", "Book/book.m4p", "Book/._track01.mp3",
                        "Book/.mp3", "Book/noext", "Backups/kept.mp3", ".hidden/kept.mp3", "backup_old.mp3",
                        "backups/skip.mp3", ".backups/skip.mp3", "backup_2024/skip.mp3", "._hidden/skip.mp3",
                        "nested/deeper/deepest/x.mp3"}) {
    write(root / p);
  }
  fs::create_directories(root / "folder.mp3");  // a folder is never taken as a file
  write(outside.path() / "linked.mp3");
  fs::create_directory_symlink(outside.path(), root / "outside");
  // The link is collected under its own path although its target is collected too, so one audio
  // file appears twice under two names. That is expected and differs from the same path being
  // listed twice.
  fs::create_symlink(root / "Book" / "a.m4b", root / "link_to_file.mp3");
  // The target does not exist, so the link must be passed over without ending the walk.
  fs::create_symlink(root / "gone.mp3", root / "broken.mp3");
  fs::create_directory_symlink(root, root / "nested" / "loop");  // a loop back to the top
  // A relative target is resolved from the folder that holds the link, so this one leads back to
  // "nested", an ancestor the walk has already entered.
  fs::create_directory_symlink("..", root / "nested" / "deeper" / "up");

  testing::internal::CaptureStdout();
  const auto files = collect_audio_files_from_path(root);
  const std::string log = testing::internal::GetCapturedStdout();

  EXPECT_THAT(relative_paths(files, root),
              testing::UnorderedElementsAre("Book/track01.MP3", "Book/a.m4b", "Book/b.m4a", "Book/c.flac",
                                            "Book/d.ogg", "Book/e.opus", "Book/f.aac", "Backups/kept.mp3",
                                            ".hidden/kept.mp3", "backup_old.mp3", "nested/deeper/deepest/x.mp3",
                                            "outside/linked.mp3", "link_to_file.mp3"));
  // The comparison above uses a set and cannot see repeats, so the count is checked on the list
  // itself: 13 names, 13 records.
  EXPECT_EQ(files.size(), 13u) << "a file was collected twice";
  for (const char* skipped : {"backups", ".backups", "backup_2024"}) {
    const std::string line = "⏭️  Skipping backup directory: " + (root / skipped).string() + "\n";
    EXPECT_THAT(log, testing::HasSubstr(line));
    // Finding the same position from the front and from the back means that the line occurs
    // exactly once.
    EXPECT_EQ(log.find(line), log.rfind(line)) << "logged twice: " << skipped;
  }
  EXPECT_THAT(log, testing::Not(testing::HasSubstr("Backups")));
  // Folders starting with "._" are skipped silently, unlike backup folders, which are announced.
  EXPECT_THAT(log, testing::Not(testing::HasSubstr("._hidden")));
  // The three texts of a record have to agree, because grouping uses the parent while later steps
  // open the path.
  for (const auto& f : files) {
    EXPECT_EQ(f.parent, fs::path(f.path).parent_path().string());
    EXPECT_EQ(f.filename, fs::path(f.path).filename().string());
  }
}

// The files in the order of a depth-first walk that takes each folder's entries in the order
// the file system lists them and enters a folder where it meets it.
void listing_order(const fs::path& folder, std::vector<std::string>& out) {
  // Reads the folder with readdir to get the file system's own order, the reference for the walk.
  // The assertion returns from this helper only, so the caller checks the number of files as well.
  DIR* d = ::opendir(folder.c_str());
  ASSERT_NE(d, nullptr) << folder;
  std::vector<std::pair<std::string, bool>> entries;  // name, is a folder
  while (const dirent* e = ::readdir(d)) {
    // The name is copied at once, because the entry returned by readdir may be overwritten by the
    // next call.
    const std::string name = e->d_name;
    if (name != "." && name != "..") entries.emplace_back(name, fs::is_directory(folder / name));
  }
  ::closedir(d);
  // The listing is complete and its handle closed before any subfolder is entered, so the number
  // of open folders does not grow with depth.
  for (const auto& [name, is_folder] : entries) {
    if (is_folder) listing_order(folder / name, out);
    else if (name.ends_with(".mp3")) out.push_back((folder / name).string());
  }
}

TEST(Walk, DepthFirstInListingOrder) {
  test_support::TempDir dir;
  const fs::path root = dir.path() / "lib";
  // Every folder and file name differs, so that a folder shown with another's entries is seen.
  for (int a = 0; a < 6; ++a) {
    const std::string author = std::to_string(a);
    for (int b = 0; b < 5; ++b) {
      const std::string id = author + "-" + std::to_string(b);
      const fs::path book = root / ("Author " + author) / ("Book " + id);
      for (int t = 0; t < 3; ++t) write(book / (id + "-" + std::to_string(t) + ".mp3"));
      // A subfolder next to the tracks shows whether the walk enters it where the listing has it,
      // or puts it off until the folder's files are done.
      write(book / ("Disc " + id) / (id + ".mp3"));
    }
    write(root / ("Author " + author) / ("loose " + author + ".mp3"));
  }
  write(root / "top.mp3");
  std::vector<std::string> want;
  // Taken after the whole tree is written, since adding entries could change the order in which a
  // folder lists them.
  listing_order(root, want);
  // Each of 5 books has 3 tracks and 1 disc file, each of 6 authors adds 1 loose file, and there
  // is 1 at the top: 6 × (5 × 4 + 1) + 1 = 127.
  ASSERT_EQ(want.size(), 6u * (5u * 4u + 1u) + 1u);
  std::vector<std::string> got;
  for (const auto& f : collect_audio_files_from_path(root)) got.push_back(f.path);
  EXPECT_EQ(got, want);
}

TEST(Walk, RootsThatAreFilesBackupsOrMissing) {
  test_support::TempDir dir;
  write(dir.path() / "one.mp3");
  write(dir.path() / "backups" / "x.mp3");
  write(dir.path() / "notes.txt");
  // A root may be a single file, which is taken only if its extension is an audio one. The backup
  // rule applies to the root itself, so "backups" yields nothing even when asked for by name. A
  // missing root gives an empty list, not an error. The last row walks the whole folder and finds
  // one file, because the text file and the backup are left out.
  struct Case {
    fs::path root;
    std::size_t files;
  } cases[] = {
      {dir.path() / "one.mp3", 1}, {dir.path() / "notes.txt", 0}, {dir.path() / "backups", 0},
      {dir.path() / "missing", 0}, {dir.path().string() + "/", 1},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    const auto files = collect_audio_files_from_path(c.root);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(files.size(), c.files) << c.root;
  }
  const auto single = collect_audio_files_from_path(dir.path() / "one.mp3");
  ASSERT_EQ(single.size(), 1u);
  // For a root that is a file, the parent is the folder holding it, exactly as if the walk had
  // come through that folder.
  EXPECT_EQ(single[0], (RawFileData{(dir.path() / "one.mp3").string(), "one.mp3", dir.path().string()}));
  const auto trailing = collect_audio_files_from_path(dir.path().string() + "/");
  ASSERT_FALSE(trailing.empty());
  // The folder text serves as the grouping key, so a separator left at its end would make one
  // folder look like two.
  EXPECT_EQ(trailing[0].parent, dir.path().string()) << "no trailing separator in the folder text";
}

TEST(Collect, NestedRootsAndCancel) {
  test_support::TempDir dir;
  write(dir.path() / "A" / "top.mp3");
  write(dir.path() / "A" / "B" / "inner.mp3");
  const std::string a = (dir.path() / "A").string(), b = (dir.path() / "A" / "B").string();
  // The inner folder is reachable from both roots, in either order, and the last list names the
  // same root twice. In each case there must be two groups, one per folder, with one file each.
  for (const auto& paths : {std::vector<std::string>{a, b}, std::vector<std::string>{b, a},
                            std::vector<std::string>{a, a}}) {
    testing::internal::CaptureStdout();
    const auto groups = collect_and_group_files(paths);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(groups.size(), 2u) << paths[0] << " " << paths[1];
    for (const auto& g : groups) EXPECT_EQ(g.files.size(), 1u) << "a file listed twice in " << g.group_name;
  }

  // Set before the start, so nothing may be collected; the cancel line has to be the only output.
  auto flag = std::make_shared<std::atomic<bool>>(true);
  testing::internal::CaptureStdout();
  const auto none = collect_and_group_files({a}, flag);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(log, "Collection cancelled\n");
}

TEST(Collect, LinksIntoTheSystemsVirtualFoldersAreNotFollowed) {
  // /proc leads to every process's root and working folder, so following it walks the machine;
  // a book outside the library shows whether the walk got out.
  test_support::TempDir dir;
  // Lies outside the library and holds an audio file, so a walk that escapes through a process's
  // root or working folder would bring back an additional group.
  test_support::TempDir outside;
  write(outside.path() / "Elsewhere" / "other.mp3");
  const fs::path root = dir.path() / "lib";
  write(root / "Own Book" / "part1.mp3");
  for (const char* target : {"/proc", "/sys", "/dev"}) {
    SCOPED_TRACE(target);
    const fs::path link = root / "system";
    // Removes the link of the previous round and not what it points to; in the first round there
    // is nothing to remove, which is not an error.
    fs::remove(link);
    fs::create_directory_symlink(target, link);
    testing::internal::CaptureStdout();
    const auto groups = collect_and_group_files({root.string()});
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(groups.size(), 1u);
    ASSERT_EQ(groups[0].files.size(), 1u);
    EXPECT_EQ(groups[0].files[0].path, (root / "Own Book" / "part1.mp3").string());
  }
}

TEST(Grouping, ChapterFoldersGroupTypesAndNames) {
  struct Case {
    std::string name;
    std::vector<RawFileData> files;
    // Keyed by folder because the group name is not unique: "CD1" and "CD2" of one book give two
    // groups that are both called "My Book".
    std::map<std::string, std::pair<std::string, GroupType>> want;  // folder -> (name, type)
    // An empty list is a claim of its own: the case must print nothing at all.
    std::vector<std::string> log_lines;
  } cases[] = {
      {"cd folders stay apart",
       {raw("/l/My Book/CD1", "a.mp3"), raw("/l/My Book/CD2", "b.mp3")},
       {{"/l/My Book/CD1", {"My Book", GroupType::Single}}, {"/l/My Book/CD2", {"My Book", GroupType::Single}}},
       {"📂 Chapter folder 'CD1' detected - using grandparent 'My Book' as book title",
        "📂 Chapter folder 'CD2' detected - using grandparent 'My Book' as book title"}},
      {"chapter inside chapter keeps its name",
       {raw("/l/CD 2/Disc 1", "a.mp3"), raw("/l/CD 2/Disc 1", "b.mp3")},
       {{"/l/CD 2/Disc 1", {"Disc 1", GroupType::Chapters}}},
       {}},
      {"chapter folder without a named parent", {raw("/CD1", "a.mp3")}, {{"/CD1", {"CD1", GroupType::Single}}}, {}},
      {"plain names are chapters",
       {raw("/l/Plain", "Intro.mp3"), raw("/l/Plain", "Outro.mp3")},
       {{"/l/Plain", {"Plain", GroupType::Chapters}}},
       {}},
      {"numbered names are multipart",
       {raw("/l/Num", "01 Intro.mp3"), raw("/l/Num", "02 Outro.mp3")},
       {{"/l/Num", {"Num", GroupType::MultiPart}}},
       {}},
      {"keywords count as substrings",
       {raw("/l/Sub", "Inside.mp3"), raw("/l/Sub", "Outro.mp3")},
       {{"/l/Sub", {"Sub", GroupType::MultiPart}}},
       {}},
      {"roman numerals", {raw("/l/R", "Saga II.mp3"), raw("/l/R", "Saga III.mp3")}, {{"/l/R", {"R", GroupType::MultiPart}}}, {}},
      {"part with a short title",
       {raw("/l/Saga/Part 2 - The Return", "x.mp3")},
       {{"/l/Saga/Part 2 - The Return", {"Saga", GroupType::Single}}},
       {"📂 Chapter folder 'Part 2 - The Return' detected - using grandparent 'Saga' as book title"}},
      {"two spellings, two buckets",
       {raw("/l/Book", "a.mp3"), raw("/l/book", "b.mp3")},
       {{"/l/Book", {"Book", GroupType::Single}}, {"/l/book", {"book", GroupType::Single}}},
       {}},
  };
  // A chapter folder takes its parent's name, so "My Book/CD1" becomes "My Book". It keeps its own
  // name when the parent looks like a chapter folder too, as in "CD 2/Disc 1", or when there is no
  // named parent, as in "/CD1". One file makes a Single group whatever its name; with several,
  // numbers or keywords in the names make it MultiPart, and otherwise it is Chapters.
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    const auto groups = group_files_by_book(c.files);
    const std::string log = testing::internal::GetCapturedStdout();
    std::map<std::string, std::pair<std::string, GroupType>> got;
    for (const auto& g : groups) {
      // The folder is read from the first file's path, which relies on a group holding at least
      // one file.
      got[fs::path(g.files.front().path).parent_path().string()] = {g.group_name, g.group_type};
      EXPECT_EQ(g.scan_status, ScanStatus::NotScanned) << c.name;
      EXPECT_EQ(g.metadata.authors, std::vector<std::string>{"Unknown"}) << c.name;
      // These paths are not on disk, so the metadata can only be the default, whose title is the
      // name chosen for the group.
      EXPECT_EQ(g.metadata.title, g.group_name) << c.name;
    }
    EXPECT_EQ(got, c.want) << c.name;
    for (const auto& line : c.log_lines) EXPECT_THAT(log, testing::HasSubstr(line + "\n")) << c.name;
    if (c.log_lines.empty()) {
      EXPECT_EQ(log, "") << c.name;
    }
  }
}

TEST(Grouping, IdentifiersAreFreshVersion4Uuids) {
  const auto groups = group_files_by_book({raw("/l/A", "1.mp3"), raw("/l/A", "2.mp3"), raw("/l/B", "1.mp3")});
  // The third block must begin with 4, the version, and the fourth with 8, 9, a or b, the variant
  // bits of a random UUID.
  const auto& uuid = platform::regex::cached("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> ids;
  for (const auto& g : groups) {
    ids.insert(g.id);
    EXPECT_TRUE(uuid.is_match(g.id)) << g.id;
    for (const auto& f : g.files) {
      ids.insert(f.id);
      EXPECT_TRUE(uuid.is_match(f.id)) << f.id;
      EXPECT_EQ(f.status, "unchanged");
      EXPECT_TRUE(f.changes.empty());
    }
  }
  // Two groups and three files make five identifiers. The set would be smaller if one were used
  // twice, including between a group and a file.
  EXPECT_EQ(ids.size(), 5u);
}

TEST(Grouping, FileOrder) {
  struct Case {
    std::vector<std::string> walk;  // names in walk order
    std::vector<std::string> want;
  } cases[] = {
      {{"2-01 x.mp3", "1-02 x.mp3"}, {"1-02 x.mp3", "2-01 x.mp3"}},
      {{"Chapter 10.mp3", "Chapter 2.mp3"}, {"Chapter 2.mp3", "Chapter 10.mp3"}},
      {{"10 - Intro.mp3", "Intro.mp3", "Track 5.mp3"}, {"Track 5.mp3", "10 - Intro.mp3", "Intro.mp3"}},
      {{"b.mp3", "A.mp3", "a.mp3"}, {"A.mp3", "a.mp3", "b.mp3"}},  // case-only difference keeps walk order
      {{"a.mp3", "A.mp3"}, {"a.mp3", "A.mp3"}},
      {{"x10.mp3", "x9.mp3", "x09.mp3"}, {"x9.mp3", "x09.mp3", "x10.mp3"}},
      {{"Part 1b.mp3", "Part 1a.mp3", "Part 1.mp3"}, {"Part 1.mp3", "Part 1a.mp3", "Part 1b.mp3"}},
  };
  for (const auto& c : cases) {
    std::vector<RawFileData> files;
    for (const auto& n : c.walk) files.push_back(raw("/l/B", n));
    const auto groups = group_files_by_book(files);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(names_of(groups[0]), c.want) << c.walk[0];
  }
}

TEST(SortKeys, TrackKeysNaturalKeysAndComparison) {
  struct KeyCase {
    std::string name;
    std::optional<std::uint32_t> key;
  } keys[] = {
      {"1-05 Title.mp3", 105}, {"01 - Intro.mp3", 1}, {"Book Chapter 12.mp3", 12}, {"007.mp3", 7},
      {"99-999 x.mp3", 10899}, {"Intro.mp3", std::nullopt}, {"TRACK 3.mp3", 3}, {"١٢ - x.mp3", 0},
      {"01—Intro.mp3", 1}, {"part7.mp3", 7}, {"1234.mp3", 123},
  };
  for (const auto& c : keys) EXPECT_EQ(extract_sort_key(c.name), c.key) << c.name;

  using P = std::vector<NaturalSortPart>;
  // Text is lower-cased and each run of digits becomes a number, including the 3 of the extension,
  // which is why ".mp3" is split in two.
  EXPECT_EQ(natural_sort_key("Part 10b.MP3"),
            (P{std::string("part "), std::uint64_t{10}, std::string("b.mp"), std::uint64_t{3}}));
  // A run of digits too large for 64 bits becomes 0 and raises no error; the case after it shows
  // that the largest value that fits is kept exactly.
  EXPECT_EQ(natural_sort_key("1234567890123456789012345.M4B"),
            (P{std::uint64_t{0}, std::string(".m"), std::uint64_t{4}, std::string("b")}));
  EXPECT_EQ(natural_sort_key("18446744073709551615"), (P{std::uint64_t{18446744073709551615ULL}}));
  EXPECT_EQ(natural_sort_key(""), P{});

  // The wanted values are compared exactly, so the function must return -1, 0 or 1 and not just
  // any number of the right sign.
  struct CmpCase {
    std::string a, b;
    int want;
  } cmps[] = {
      {"1-02 x.mp3", "2-01 x.mp3", -1}, {"Track 5.mp3", "10 - Intro.mp3", -1}, {"Intro.mp3", "Track 5.mp3", 1},
      {"A.mp3", "a.mp3", 0},           {"x.mp3", "x.mp3.part", -1},           {"x2.mp3", "xa.mp3", -1},
  };
  for (const auto& c : cmps) EXPECT_EQ(natural_cmp(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(ChapterFolders, Names) {
  // A bare number of one or two digits is enough, alone or followed by a blank or an underscore.
  // "cd" and "disk" may touch their number, Roman numerals count after "part", and a short title
  // may follow a dash or colon.
  for (const char* yes : {"CD 2", "cd2", "Disk1", "disc 3", "Chapter 3", "Book 4", "Part IV", "Part 2 - The Return",
                          "part iv: Dawn", "01", "1 ", "03_Epilogue", "3_"}) {
    EXPECT_TRUE(is_chapter_folder(yes)) << yes;
  }
  // These sit just past the edges: three digits, numbers spelled as words, "Chapter" without a
  // blank before its number, a title that is too long, and a keyword that does not open the name.
  for (const char* no : {"Chapter One", "Part Two", "Book 4 Extra", "123", "My CD 2", "Part 2 - A title far too long here",
                         "Chapter3", ""}) {
    EXPECT_FALSE(is_chapter_folder(no)) << no;
  }
}

TEST(Sidecar, ReadBack) {
  struct Case {
    std::string name;
    // An empty text means that no sidecar is written at all, which differs from the empty object
    // "{}".
    std::string json;
    std::vector<std::string> covers;  // image files next to it
    ScanStatus status;
    std::string title, author;
    // Tells the two outcomes apart: a sidecar that was read but names no authors leaves this list
    // empty, while the default record holds "Unknown". The single author text reads "Unknown" in
    // both.
    std::vector<std::string> authors;
    // The cover is given as the part after the folder's path, because the temporary folder differs
    // from case to case.
    std::optional<std::string> year, series, sequence, subtitle, cover_end, cover_mime;
    // With a line break at its end this is the whole output; without one it is only the beginning,
    // used where the JSON reader's own message follows.
    std::string log;
  } cases[] = {
      {"empty object", "{}", {}, ScanStatus::LoadedFromFile, "Folder Name", "Unknown", {}, {}, {}, {}, {}, {}, {},
       "   ✅ Loaded metadata.json for 'Folder Name'\n"},
      {"empty title", R"({"title":""})", {}, ScanStatus::LoadedFromFile, "", "Unknown", {}, {}, {}, {}, {}, {}, {},
       "   ✅ Loaded metadata.json for ''\n"},
      {"numeric year", R"({"title":"T","publishedYear":2020})", {}, ScanStatus::NotScanned, "Default", "Unknown",
       {"Unknown"}, {}, {}, {}, {}, {}, {}, "   ⚠️ Failed to parse metadata.json: "},
      {"text year", R"({"title":"T","publishedYear":"2020","authors":["A","B"]})", {}, ScanStatus::LoadedFromFile,
       "T", "A", {"A", "B"}, "2020", {}, {}, {}, {}, {}, "   ✅ Loaded metadata.json for 'T'\n"},
      {"null authors", R"({"authors":null})", {}, ScanStatus::NotScanned, "Default", "Unknown", {"Unknown"}, {}, {}, {},
       {}, {}, {}, "   ⚠️ Failed to parse metadata.json: "},
      {"null subtitle", R"({"title":"T","subtitle":null})", {}, ScanStatus::LoadedFromFile, "T", "Unknown", {}, {}, {},
       {}, {}, {}, {}, "   ✅ Loaded metadata.json for 'T'\n"},
      {"two series", R"({"title":"T","series":[{"name":"S1","sequence":"2"},{"name":"S2"}]})", {},
       ScanStatus::LoadedFromFile, "T", "Unknown", {}, {}, "S1", "2", {}, {}, {}, "   ✅ Loaded metadata.json for 'T'\n"},
      {"series without name", R"({"series":[{"sequence":"1"}]})", {}, ScanStatus::NotScanned, "Default", "Unknown",
       {"Unknown"}, {}, {}, {}, {}, {}, {}, "   ⚠️ Failed to parse metadata.json: "},
      {"numeric sequence", R"({"series":[{"name":"S","sequence":1}]})", {}, ScanStatus::NotScanned, "Default",
       "Unknown", {"Unknown"}, {}, {}, {}, {}, {}, {}, "   ⚠️ Failed to parse metadata.json: "},
      {"key twice", R"({"title":"A","title":"B"})", {}, ScanStatus::NotScanned, "Default", "Unknown", {"Unknown"}, {},
       {}, {}, {}, {}, {}, "   ⚠️ Failed to parse metadata.json: "},
      {"text after the object", R"({"title":"A"} x)", {}, ScanStatus::NotScanned, "Default", "Unknown", {"Unknown"},
       {}, {}, {}, {}, {}, {}, "   ⚠️ Failed to parse metadata.json: "},
      {"a string document", R"("just text")", {}, ScanStatus::NotScanned, "Default", "Unknown", {"Unknown"}, {}, {},
       {}, {}, {}, {}, "   ⚠️ Failed to parse metadata.json: invalid type: string \"just text\", expected struct AbsMetadataJson"},
      // The server's form: series as "Name #sequence" texts.
      {"series texts", R"({"title":"T","series":["The Gearwood Cycle #3","Other"]})", {}, ScanStatus::LoadedFromFile,
       "T", "Unknown", {}, {}, "The Gearwood Cycle", "3", {}, {}, {}, "   ✅ Loaded metadata.json for 'T'\n"},
      {"series text without a sequence", R"({"series":["Saga"]})", {}, ScanStatus::LoadedFromFile, "Folder Name",
       "Unknown", {}, {}, "Saga", {}, {}, {}, {}, "   ✅ Loaded metadata.json for 'Folder Name'\n"},
      {"sequence after the last mark", R"({"series":["Book #1 of #2.5"]})", {}, ScanStatus::LoadedFromFile,
       "Folder Name", "Unknown", {}, {}, "Book #1 of", "2.5", {}, {}, {}, "   ✅ Loaded metadata.json for 'Folder Name'\n"},
      {"a mark followed by a blank is part of the name", R"({"series":["Saga #1 a"]})", {}, ScanStatus::LoadedFromFile,
       "Folder Name", "Unknown", {}, {}, "Saga #1 a", {}, {}, {}, {}, "   ✅ Loaded metadata.json for 'Folder Name'\n"},
      {"a series that is a number", R"({"series":[3]})", {}, ScanStatus::NotScanned, "Default", "Unknown",
       {"Unknown"}, {}, {}, {}, {}, {}, {}, "   ⚠️ Failed to parse metadata.json: invalid type: integer `3`, expected struct AbsSeriesJson"},
      {"keys inside metadata win", R"({"title":"Outer","metadata":{"title":"Inner","authors":["A"],"publishedYear":"1999"}})",
       {}, ScanStatus::LoadedFromFile, "Inner", "A", {"A"}, "1999", {}, {}, {}, {}, {},
       "   ✅ Loaded metadata.json for 'Inner'\n"},
      {"a key twice inside a series object", R"({"series":[{"name":"A","name":"B"}]})", {}, ScanStatus::NotScanned,
       "Default", "Unknown", {"Unknown"}, {}, {}, {}, {}, {}, {}, "   ⚠️ Failed to parse metadata.json: "},
      {"unknown keys ignored", R"({"title":"T","tags":["x"],"chapters":[{"a":1}],"subtitle":"Sub"})", {},
       ScanStatus::LoadedFromFile, "T", "Unknown", {}, {}, {}, {}, "Sub", {}, {}, "   ✅ Loaded metadata.json for 'T'\n"},
      {"cover.png beats folder.jpg", R"({"title":"T"})", {"folder.jpg", "cover.png"}, ScanStatus::LoadedFromFile, "T",
       "Unknown", {}, {}, {}, {}, {}, "/cover.png", "image/png", "   ✅ Loaded metadata.json for 'T' (with cover)\n"},
      {"folder.png last", R"({"title":"T"})", {"folder.png"}, ScanStatus::LoadedFromFile, "T", "Unknown", {}, {}, {},
       {}, {}, "/folder.png", "image/png", "   ✅ Loaded metadata.json for 'T' (with cover)\n"},
      {"no sidecar, no cover probe", "", {"cover.jpg"}, ScanStatus::NotScanned, "Default", "Unknown", {"Unknown"}, {},
       {}, {}, {}, {}, {}, ""},
      {"bytes that are not UTF-8", "{\"title\":\"\xff\"}", {}, ScanStatus::NotScanned, "Default", "Unknown",
       {"Unknown"}, {}, {}, {}, {}, {}, {}, "   ⚠️ Failed to read metadata.json: stream did not contain valid UTF-8\n"},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    // The folder's name and the default title passed below differ on purpose. A sidecar without a
    // title yields "Folder Name", while a sidecar that is missing or cannot be read yields
    // "Default".
    const fs::path folder = dir.path() / "Folder Name";
    fs::create_directories(folder);
    if (!c.json.empty()) write(folder / "metadata.json", c.json);
    // The bytes are not a real image; the expected type follows from the file's name.
    for (const auto& img : c.covers) write(folder / img, "img");
    testing::internal::CaptureStdout();
    auto [m, status] = load_folder_metadata(folder.string(), "Default");
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(m.title, c.title) << c.name;
    EXPECT_EQ(m.author, c.author) << c.name;
    EXPECT_EQ(m.authors, c.authors) << c.name;
    EXPECT_EQ(m.year, c.year) << c.name;
    // A series may be an object or a text. A text is split at its last mark, so "Book #1 of #2.5"
    // gives "Book #1 of" and "2.5". In "Saga #1 a" a blank follows the digits, so the whole text
    // stays the name.
    EXPECT_EQ(m.series, c.series) << c.name;
    EXPECT_EQ(m.sequence, c.sequence) << c.name;
    EXPECT_EQ(m.subtitle, c.subtitle) << c.name;
    // Only the first series is taken over, so a sidecar that lists two still gives one entry.
    EXPECT_EQ(m.all_series.size(), c.series ? 1u : 0u) << c.name;
    // Stays empty even for the case whose sidecar has tags, because that key is not read.
    EXPECT_TRUE(m.tags.empty()) << c.name;
    EXPECT_EQ(m.cover_mime, c.cover_mime) << c.name;
    if (c.cover_end) {
      EXPECT_EQ(m.cover_url, (folder.string() + *c.cover_end)) << c.name;
    } else {
      EXPECT_EQ(m.cover_url, std::nullopt) << c.name;
    }
    if (c.log.ends_with("\n")) {
      EXPECT_EQ(log, c.log) << c.name;
    } else {
      EXPECT_THAT(log, testing::StartsWith(c.log)) << c.name;
    }
  }
}

TEST(Sidecar, FolderNamedMetadataJsonAndFullRecord) {
  test_support::TempDir dir;
  // A folder under the sidecar's name has to be reported and skipped, leaving the default metadata
  // in place.
  fs::create_directories(dir.path() / "B" / "metadata.json");
  testing::internal::CaptureStdout();
  auto [m, status] = load_folder_metadata((dir.path() / "B").string(), "B");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "   ⚠️ Failed to read metadata.json: not a regular file\n");
  EXPECT_EQ(status, ScanStatus::NotScanned);
  EXPECT_EQ(m.title, "B");

  write(dir.path() / "C" / "metadata.json",
        R"({"title":"T","subtitle":"S","authors":["A1","A2"],"narrators":["N1","N2"],"series":[{"name":"Ser"}],)"
        R"("genres":["G"],"publishedYear":"1999","publisher":"P","description":"D","isbn":"I","asin":"B0","language":"en"})");
  testing::internal::CaptureStdout();
  auto [full, st] = load_folder_metadata((dir.path() / "C").string(), "C");
  testing::internal::GetCapturedStdout();
  // The whole record is compared, so a field that is filled without being listed here fails the
  // test just as a missing one does.
  scanner::types::BookMetadata want;
  want.title = "T";
  want.subtitle = "S";
  // The single author and narrator are the first entries of their lists.
  want.author = "A1";
  want.authors = {"A1", "A2"};
  want.narrator = "N1";
  want.narrators = {"N1", "N2"};
  want.series = "Ser";
  // The sidecar gives only a name, so the other two members of the entry stay empty.
  want.all_series = {{"Ser", std::nullopt, std::nullopt}};
  want.genres = {"G"};
  want.year = "1999";
  want.publisher = "P";
  want.description = "D";
  want.isbn = "I";
  want.asin = "B0";
  want.language = "en";
  EXPECT_EQ(st, ScanStatus::LoadedFromFile);
  EXPECT_EQ(full, want);
}

// Side files that are not plain regular files, asked about twice: through the walk (which knows
// them from its listing) and by path alone. Both must give the same answer, and nothing but a
// regular file (links followed) is ever opened.
TEST(Sidecar, OnlyRegularFilesAreReadWithOrWithoutAListing) {
  using Setup = std::function<void(const fs::path& folder, const fs::path& outside)>;
  // Opening a pipe for reading waits for a writer, and none comes here, so code that opened it
  // would hang instead of failing.
  auto fifo = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p; };
  struct Case {
    std::string name;
    Setup setup;
    ScanStatus status;
    std::string title;  // empty: the default title
    std::optional<std::string> cover;
    std::string log;  // the sidecar line, or empty for none
  } cases[] = {
      {"folder named metadata.json", [](auto& f, auto&) { fs::create_directory(f / "metadata.json"); },
       ScanStatus::NotScanned, "", {}, "   ⚠️ Failed to read metadata.json: not a regular file\n"},
      {"pipe named metadata.json", [&](auto& f, auto&) { fifo(f / "metadata.json"); }, ScanStatus::NotScanned, "",
       {}, "   ⚠️ Failed to read metadata.json: not a regular file\n"},
      {"link to a device", [](auto& f, auto&) { fs::create_symlink("/dev/zero", f / "metadata.json"); },
       ScanStatus::NotScanned, "", {}, "   ⚠️ Failed to read metadata.json: not a regular file\n"},
      {"link to a regular file",
       [](auto& f, auto& o) {
         write(o / "meta.json", R"({"title":"Linked"})");
         // The target lies beside the book folder, outside the root that is walked, so the title
         // can only arrive through the link.
         fs::create_symlink(o / "meta.json", f / "metadata.json");
       },
       ScanStatus::LoadedFromFile, "Linked", {}, "   ✅ Loaded metadata.json for 'Linked'\n"},
      {"link that leads nowhere", [](auto& f, auto& o) { fs::create_symlink(o / "gone.json", f / "metadata.json"); },
       ScanStatus::NotScanned, "", {}, ""},
      {"larger than the limit",
       [](auto& f, auto&) { write(f / "metadata.json", "{}" + std::string(kMaxSidecarBytes - 1, ' ')); },
       ScanStatus::NotScanned, "", {}, "   ⚠️ Failed to read metadata.json: larger than 16777216 bytes\n"},
      {"at the limit", [](auto& f, auto&) { write(f / "metadata.json", "{}" + std::string(kMaxSidecarBytes - 2, ' ')); },
       ScanStatus::LoadedFromFile, "Book", {}, "   ✅ Loaded metadata.json for 'Book'\n"},
      {"name in other letter case", [](auto& f, auto&) { write(f / "METADATA.json", R"({"title":"Upper"})"); },
       ScanStatus::NotScanned, "", {}, ""},
      {"covers that are not regular files are passed over",
       [&](auto& f, auto& o) {
         // The three "cover" names are a pipe, a folder and a link to a device, so the choice
         // falls to "folder.jpg", itself a link to a regular file. The expected address is that of
         // the link, not of its target.
         write(f / "metadata.json", R"({"title":"T"})");
         fifo(f / "cover.jpg");
         fs::create_directory(f / "cover.jpeg");
         // The device delivers bytes without end, so reading it as an image would not finish.
         fs::create_symlink("/dev/zero", f / "cover.png");
         write(o / "img.jpg", "JPEG");
         fs::create_symlink(o / "img.jpg", f / "folder.jpg");
       },
       ScanStatus::LoadedFromFile, "T", "/folder.jpg", "   ✅ Loaded metadata.json for 'T' (with cover)\n"},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    const fs::path folder = dir.path() / "Book";
    // Without an audio file the walk would form no group, and there would be nothing to compare
    // with the direct call.
    write(folder / "a.mp3");
    c.setup(folder, dir.path());
    const std::optional<std::string> cover = c.cover ? std::optional(folder.string() + *c.cover) : std::nullopt;

    testing::internal::CaptureStdout();
    // Asked by path alone, so each answer comes from the file system. The default title differs
    // from the folder's name here, while the walk below uses the folder's name as its default.
    auto [m, status] = load_folder_metadata(folder.string(), "Default");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.log) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(m.title, c.title.empty() ? "Default" : c.title) << c.name;
    EXPECT_EQ(m.cover_url, cover) << c.name;

    testing::internal::CaptureStdout();
    const Collected walked = collect_and_group({folder.string()});
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_EQ(walked.groups.size(), 1u) << c.name;
    const BookGroup& g = walked.groups[0];
    EXPECT_EQ(g.scan_status, c.status) << c.name;
    EXPECT_EQ(g.metadata.title, c.title.empty() ? "Book" : c.title) << c.name;
    EXPECT_EQ(g.metadata.cover_url, cover) << c.name;
    if (c.log.empty()) {
      EXPECT_THAT(log, testing::Not(testing::HasSubstr("metadata.json"))) << c.name;
    } else {
      // The walk may print lines of its own, so the sidecar's line is searched for and not
      // compared with the whole output.
      EXPECT_THAT(log, testing::HasSubstr(c.log)) << c.name;
    }
    EXPECT_EQ(walked.sides.count(folder.string()), 1u) << c.name << ": the listing is handed on";
  }
}

// What a listing settles without asking the file system, and when it asks anyway: a name
// listed as a link, a name in other letter case (a case-insensitive file system finds
// "cover.jpg" under "COVER.JPG"), and no listing at all.
TEST(SideFiles, ListingOrFileSystem) {
  test_support::TempDir dir;
  // Since the file is there in each case, "Absent" and "Other" can only come from the listing, and
  // "Regular" for a link or for the upper-case name can only come from asking the disk.
  write(dir.path() / "cover.jpg", "JPEG");  // on disk; some listings below say otherwise
  // The position of "cover.jpg" in the collector's list of side file names; it has to change if
  // that order does.
  constexpr std::size_t kCoverJpg = 1;
  struct Case {
    std::string name;
    std::optional<std::vector<std::pair<std::string, unsigned char>>> listing;  // none: no listing
    SideFiles::Kind kind;
    bool may_hold_cover;
  } cases[] = {
      {"listed as a regular file", {{{"cover.jpg", DT_REG}}}, SideFiles::Kind::Regular, true},
      {"not listed", {{{"a.mp3", DT_REG}}}, SideFiles::Kind::Absent, false},
      {"listed as a pipe", {{{"cover.jpg", DT_FIFO}}}, SideFiles::Kind::Other, false},
      {"listed as a folder", {{{"cover.jpg", DT_DIR}}}, SideFiles::Kind::Other, false},
      {"listed as a link: the file system says", {{{"cover.jpg", DT_LNK}}}, SideFiles::Kind::Regular, true},
      {"other letter case: the file system says", {{{"COVER.JPG", DT_REG}}}, SideFiles::Kind::Regular, true},
      {"no listing: the file system says", std::nullopt, SideFiles::Kind::Regular, true},
  };
  for (const auto& c : cases) {
    SideFiles side;
    if (c.listing) {
      // Marks that a listing exists. Without this call the object cannot take a missing name as
      // absent and has to ask the file system, which is what the last case checks.
      side.start();
      for (const auto& [name, type] : *c.listing) side.note(name, type);
    }
    EXPECT_EQ(side.kind(dir.path().string(), kCoverJpg), c.kind) << c.name;
    // May be false only when the listing alone rules a cover out; a link or a name in other letter
    // case leaves the question open and gives true.
    EXPECT_EQ(side.may_hold_cover(), c.may_hold_cover) << c.name;
  }
}

TEST(Grouping, SidecarNamesTheGroup) {
  test_support::TempDir dir;
  const fs::path cd = dir.path() / "Saga" / "CD1";
  write(cd / "a.mp3");
  // Has authors but no title. Without the sidecar this chapter folder would take the name "Saga"
  // from its parent; with it, the folder's own name is used.
  write(cd / "metadata.json", R"({"authors":["Ann"]})");
  testing::internal::CaptureStdout();
  const auto groups = group_files_by_book({{(cd / "a.mp3").string(), "a.mp3", cd.string()}});
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].group_name, "CD1") << "a sidecar without a title names the group after its own folder";
  EXPECT_EQ(groups[0].metadata.author, "Ann");
  EXPECT_EQ(groups[0].scan_status, ScanStatus::LoadedFromFile);
}

}  // namespace

/*
 * Drives the cache through its public calls against a real SQLite store and real cover files in a
 * temporary home. Typed values are encoded to bytes in the store, while a cover is a file of its
 * own with its media type kept as a store entry. The process shares one open store, so tests call
 * reopen() to close it before they change its files or home. The two disabled cases run as child
 * processes started by other tests and are switched on by an environment variable. Later tests
 * damage, delete or write-protect the store and check that reads still work or turn into misses.
 */
#include "cache/cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "platform/kv_store.h"

#include "cache/keys.h"
#include "scanner/types.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using scanner::types::BookMetadata;
using test_support::read_file;

// Every case gets its own HOME, and the cache opens its store there.
class Cache : public ::testing::Test {
 protected:
  // Lets go of a store opened under an earlier home. home_ is built before this runs and destroyed
  // after TearDown, so no store stays open in a folder that is gone.
  void SetUp() override { cache::testing::reopen(); }
  void TearDown() override { cache::testing::reopen(); }
  fs::path app() const { return home_.data_home() / "Quillane"; }
  test_support::ScopedHome home_;
};

TEST_F(Cache, FirstUseCreatesTheStoreFolderAndCoversOnlyWithACoverCall) {
  // Even a read that finds nothing opens the store and so creates its folder.
  EXPECT_FALSE(cache::get<std::string>("nothing").has_value());
  EXPECT_TRUE(fs::is_directory(app() / "cache2" / "db"));
  EXPECT_FALSE(fs::exists(app() / "cache2" / "covers"));
  // The answer is no, but merely asking creates the covers folder.
  EXPECT_FALSE(cache::has_cover("cover_x"));
  EXPECT_TRUE(fs::is_directory(app() / "cache2" / "covers"));
}

TEST_F(Cache, TypedValuesRoundTrip) {
  BookMetadata book;
  book.title = "Dune";
  book.author = "Frank Herbert";
  book.genres = {"Science Fiction"};
  book.runtime_minutes = 1263;
  ASSERT_TRUE(cache::set(cache::key_book(fs::path("/lib/Dune/01.mp3"), "Dune"), book).ok());
  ASSERT_TRUE(cache::set(cache::key_gpt("m", "p"), std::string("reply")).ok());
  using Pair = std::pair<std::string, std::string>;
  ASSERT_TRUE(cache::set("search_clean_x_y", Pair{"Title", "Author"}).ok());
  ASSERT_TRUE(cache::set("audible_none", std::optional<BookMetadata>()).ok());

  // Read back with the key written out, which pins its text form: the file name 01.mp3 is not part
  // of it. If the form changed, entries stored earlier would no longer be found.
  EXPECT_EQ(cache::get<BookMetadata>("book_/lib/Dune"), book);
  EXPECT_EQ(cache::get<std::string>(cache::key_gpt("m", "p")), "reply");
  EXPECT_EQ(cache::get<Pair>("search_clean_x_y"), (Pair{"Title", "Author"}));
  // A stored "no result" is a hit holding nothing, not a miss.
  auto none = cache::get<std::optional<BookMetadata>>("audible_none");
  // The outer optional tells hit from miss and the inner one holds the stored answer, so a search
  // known to find nothing need not be repeated.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(cache::entry_count().value(), 4u);

  // Setting an existing key replaces its value.
  ASSERT_TRUE(cache::set(cache::key_gpt("m", "p"), std::string("newer")).ok());
  EXPECT_EQ(cache::get<std::string>(cache::key_gpt("m", "p")), "newer");
}

TEST_F(Cache, DamagedOrForeignValuesAreMisses) {
  // A text is stored as an eight-byte length, lowest byte first, and then its bytes: 8 + 3 = 11.
  // The size is passed because the literal contains zero bytes.
  const std::string abc = std::string("\x03\0\0\0\0\0\0\0abc", 11);
  struct Case {
    const char* what;
    std::string stored;
    // No value means a miss is expected. In the case with the huge length the literal is split
    // before "abc", since those letters would otherwise be read as part of the hex escape.
    std::optional<std::string> want_text;
  } cases[] = {
      {"exact text", abc, "abc"},
      {"text followed by extra bytes", abc + "trailing", "abc"},
      {"text cut short", abc.substr(0, 10), std::nullopt},
      {"length cut short", abc.substr(0, 5), std::nullopt},
      {"length beyond the bytes", std::string("\xff\xff\xff\xff\xff\xff\xff\x7f" "abc", 11), std::nullopt},
      {"not UTF-8", std::string("\x02\0\0\0\0\0\0\0\xc3\x28", 10), std::nullopt},
      {"empty value", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // Stores the bytes without encoding them, which is how a damaged value gets in.
    ASSERT_TRUE(cache::set_bytes("k", c.stored).ok());
    EXPECT_EQ(cache::get<std::string>("k"), c.want_text) << c.what;
  }
  // A record asked for where a text was stored.
  ASSERT_TRUE(cache::set("text", std::string("abc")).ok());
  // The key exists, but its bytes do not decode as a book record, so the typed read reports a
  // miss.
  EXPECT_FALSE(cache::get<BookMetadata>("text").has_value());
  // A boolean byte other than 0 or 1, and a bad option tag.
  ASSERT_TRUE(cache::set_bytes("bool", "\x02").ok());
  EXPECT_FALSE(cache::get<bool>("bool").has_value());
  ASSERT_TRUE(cache::set_bytes("opt", "\x07").ok());
  EXPECT_FALSE(cache::get<std::optional<std::string>>("opt").has_value());
}

TEST_F(Cache, ScanPrefixListsMatchingKeysInByteOrderAndSkipsNonUtf8Keys) {
  // "dna_v3" lacks the final underscore of the prefix and must not match. Byte order puts
  // "dna_v3_10" before "dna_v3_2".
  for (const char* k : {"dna_v3_2", "dna_v3_10", "dna_v3_1", "dna_v2_1", "dna_v3", "age_rating_1"}) {
    ASSERT_TRUE(cache::set(k, std::string(k)).ok());
  }
  // The byte 0xFF never occurs in UTF-8, so this key matches the prefix but must be left out of
  // the result.
  ASSERT_TRUE(cache::set_bytes("dna_v3_\xff", "x").ok());
  auto rows = cache::scan_prefix("dna_v3_");
  std::vector<std::string> keys;
  for (const auto& [k, v] : rows) {
    keys.push_back(k);
    // The rows carry the encoded bytes, so the caller has to decode them.
    EXPECT_EQ(platform::bin::decode<std::string>(v).value(), k);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"dna_v3_1", "dna_v3_10", "dna_v3_2"}));
}

TEST_F(Cache, CoverFileNames) {
  // A readable start (letters, digits and "-" kept, anything else one "_") and the key's hash,
  // so that keys the readable part cannot tell apart still get files of their own.
  struct Case {
    // legacy is the plain name used for files before the hash was added. The last row shows the
    // limit of the readable part: 6 + 34 = 40 characters.
    std::string key, readable;
    std::optional<std::string> legacy;
  } cases[] = {
      {"cover_abc-123", "cover_abc-123", "cover_abc-123"},
      {"cover_Caf\u00e9", "cover_Caf\u00e9", "cover_Caf\u00e9"},  // accented letter stays
      {"cover_a/b c.d", "cover_a_b_c_d", std::nullopt},         // slash, space, full stop
      {"cover_../../etc/passwd", "cover_______etc_passwd", std::nullopt},
      {"cover_\u65e5\u672c\u0661", "cover_\u65e5\u672c\u0661", "cover_\u65e5\u672c\u0661"},
      {"cover_\u2603x", "cover__x", std::nullopt},  // one multi-byte symbol becomes one "_"
      {"Cover_MiXeD", "Cover_MiXeD", "Cover_MiXeD"},
      {"cover_" + std::string(300, 'x'), "cover_" + std::string(34, 'x'), std::nullopt},
  };
  std::set<std::string> names;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string name = cache::cover_file_name(c.key);
    EXPECT_THAT(name, testing::MatchesRegex(".*\\.[0-9a-f]{16}"));
    // The last 17 characters are the full stop and 16 hex digits of the hash.
    EXPECT_EQ(name.substr(0, name.size() - 17), c.readable);
    // insert reports false for a name already in the set, so two keys sharing a file name would
    // fail here.
    EXPECT_TRUE(names.insert(name).second);
    EXPECT_EQ(cache::cover_path(c.key).value(), app() / "cache2" / "covers" / name);
    if (c.legacy) {
      EXPECT_EQ(cache::legacy_cover_file_name(c.key), c.legacy);
    }
  }
  // The slash had to be replaced, so other keys could have had the same plain name, and no older
  // name is offered.
  EXPECT_EQ(cache::legacy_cover_file_name("cover_a/b"), std::nullopt);
}

// Ids the readable part cannot tell apart keep covers of their own, each with its own type.
TEST_F(Cache, CoversOfLookAlikeIdsStayApart) {
  // The readable part of all three is "cover_a_b"; only the hash keeps their files apart.
  const std::string ids[] = {"cover_a/b", "cover_a.b", "cover_a_b"};
  const std::string types[] = {"image/png", "image/jpeg", "image/webp"};
  // All three are stored before one is read, so a cover overwritten by a later one would show. The
  // different types do the same for the media-type entries.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(cache::set_cover(ids[i], "picture " + ids[i], types[i]).ok());
  for (int i = 0; i < 3; ++i) {
    auto got = cache::get_cover(ids[i]);
    ASSERT_TRUE(got.has_value()) << ids[i];
    EXPECT_EQ(got->first, "picture " + ids[i]);
    EXPECT_EQ(got->second, types[i]);
  }
}

// A cover stored under the name used before is still found, for a key that had that name to
// itself; a key that shared its name with others does not take the old file.
TEST_F(Cache, CoversUnderTheOlderNamesAreStillRead) {
  // Creates the folder, as an ofstream does not make missing folders.
  ASSERT_TRUE(cache::covers_dir().ok());
  std::ofstream(app() / "cache2" / "covers" / "cover_li_old", std::ios::binary) << "OLD";
  // The plain name that "cover_a/b" and "cover_a.b" would both have had, so neither may claim this
  // file.
  std::ofstream(app() / "cache2" / "covers" / "cover_a_b", std::ios::binary) << "SHARED";
  EXPECT_TRUE(cache::has_cover("cover_li_old"));
  EXPECT_EQ(cache::get_cover("cover_li_old")->first, "OLD");
  // stored_cover_path tells where the cover lies now, here under the older name. After the new
  // write below it gives the same path as cover_path.
  EXPECT_EQ(cache::stored_cover_path("cover_li_old"), app() / "cache2" / "covers" / "cover_li_old");
  EXPECT_FALSE(cache::has_cover("cover_a/b"));
  EXPECT_FALSE(cache::get_cover("cover_a.b").has_value());
  // A new cover is written under the current name and wins.
  ASSERT_TRUE(cache::set_cover("cover_li_old", "NEW", "image/png").ok());
  EXPECT_EQ(cache::get_cover("cover_li_old")->first, "NEW");
  EXPECT_EQ(cache::stored_cover_path("cover_li_old"), cache::cover_path("cover_li_old").value());
}

TEST_F(Cache, CoversRoundTripWithTheirMediaType) {
  // Holds line ends and zero bytes, which text-mode writing or C-string handling would change or
  // cut off.
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0", 10);
  ASSERT_TRUE(cache::set_cover("cover_1", png, "image/png").ok());
  EXPECT_TRUE(cache::has_cover("cover_1"));
  auto got = cache::get_cover("cover_1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, png);
  EXPECT_EQ(got->second, "image/png");
  // The media type lives in the store under the cover's key with "_mime" added, apart from the
  // picture file.
  EXPECT_EQ(cache::get<std::string>("cover_1_mime"), "image/png");
  EXPECT_EQ(read_file(cache::cover_path("cover_1").value()), png);

  // No temporary file is left beside the cover.
  int files = 0;
  for (const auto& e : fs::directory_iterator(app() / "cache2" / "covers")) files += e.is_regular_file();
  // Only the cover itself may be there; a file left over from writing would raise the count to 2.
  EXPECT_EQ(files, 1);

  EXPECT_FALSE(cache::get_cover("cover_missing").has_value());
  EXPECT_FALSE(cache::has_cover("cover_missing"));
}

TEST_F(Cache, CoverWithoutMediaTypeIsJpeg) {
  ASSERT_TRUE(cache::covers_dir().ok());
  // Written straight to the folder under the older name, so the store has no media type for it.
  std::ofstream(app() / "cache2" / "covers" / "cover_2", std::ios::binary) << "JPEGDATA";
  auto got = cache::get_cover("cover_2");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, "JPEGDATA");
  EXPECT_EQ(got->second, "image/jpeg");
  // An unreadable media-type entry counts as missing too.
  ASSERT_TRUE(cache::set_bytes("cover_2_mime", "\x01").ok());
  EXPECT_EQ(cache::get_cover("cover_2")->second, "image/jpeg");
}

TEST_F(Cache, CoverWriteFailureStoresNoMediaType) {
  ASSERT_TRUE(cache::covers_dir().ok());
  // With a folder at the cover's own path, the picture cannot be written there.
  fs::create_directories(cache::cover_path("cover_dir").value());  // a folder in the way
  auto st = cache::set_cover("cover_dir", "bytes", "image/png");
  EXPECT_FALSE(st.ok());
  // A failed picture must not leave a media type behind, which would describe a file that does not
  // exist.
  EXPECT_FALSE(cache::get<std::string>("cover_dir_mime").has_value());
}

TEST_F(Cache, ClearEmptiesStoreAndCoversButKeepsFolders) {
  ASSERT_TRUE(cache::set("a", std::string("1")).ok());
  ASSERT_TRUE(cache::set_cover("cover_1", "img", "image/png").ok());
  // clear() removes the files directly in the covers folder; a subfolder and its contents are left
  // alone.
  fs::create_directories(app() / "cache2" / "covers" / "sub");
  std::ofstream(app() / "cache2" / "covers" / "sub" / "inner") << "x";

  ASSERT_TRUE(cache::clear().ok());
  EXPECT_EQ(cache::entry_count().value(), 0u);
  EXPECT_FALSE(cache::get<std::string>("a").has_value());
  EXPECT_FALSE(cache::has_cover("cover_1"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(app() / "cache2" / "covers")) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"sub"});
  EXPECT_TRUE(fs::exists(app() / "cache2" / "covers" / "sub" / "inner"));
}

TEST_F(Cache, ValuesSurviveAReopen) {
  ASSERT_TRUE(cache::set("persist", std::string("yes")).ok());
  // Closes the store, so the value below has to come from disk.
  cache::testing::reopen();
  EXPECT_EQ(cache::get<std::string>("persist"), "yes");
}

// Runs in a child process and leaves without closing the store.
TEST(CacheChild, DISABLED_WritesAndExits) {
  // Keeps the case from doing anything if disabled tests are run by hand. It is a plain TEST
  // because the fixture would give the child a home of its own, and the parent could not see the
  // write.
  if (!std::getenv("QP_CACHE_CHILD")) GTEST_SKIP() << "runs in its own process";
  ASSERT_TRUE(cache::set("from_child", std::string("yes")).ok());
}

TEST_F(Cache, WritesOfAProcessThatExitsAreKept) {
  // The parent has not touched the cache yet, so it opens the store only after the child has
  // ended.
  ASSERT_EQ(test_support::run_self("CacheChild.DISABLED_WritesAndExits", {{"QP_CACHE_CHILD", "1"}}), 0);
  EXPECT_EQ(cache::get<std::string>("from_child"), "yes");
}

TEST_F(Cache, UnopenableStoreIsAMissAndAnErrorForWrites) {
  // A file where the cache folder should be.
  fs::create_directories(app());
  // A regular file where a folder is needed makes creating the store folder fail.
  std::ofstream(app() / "cache2") << "not a folder";
  EXPECT_FALSE(cache::get<std::string>("k").has_value());
  // The reason of the failure follows the fixed text.
  const std::string want = "Failed to open cache database: Failed to create the store folder: Not a directory";
  // Reads hide the failure as a miss, while writes, clear and the count return it, with the
  // underlying reason behind the fixed text.
  EXPECT_EQ(cache::set("k", std::string("v")).error(), want);
  EXPECT_EQ(cache::clear().error(), want);
  EXPECT_FALSE(cache::set_cover("cover_k", "img", "image/png").ok());
  EXPECT_EQ(cache::entry_count().error(), want);
  // The scan has no way to return an error, so an unopened store looks like one without entries.
  EXPECT_TRUE(cache::scan_prefix("").empty());
}

TEST_F(Cache, NoHomeDirectory) {
  // Both variables have to go, as either could still lead to a data folder.
  unsetenv("HOME");
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(cache::cache_dir().error(), "Could not find home directory");
  EXPECT_FALSE(cache::get<std::string>("k").has_value());
  EXPECT_EQ(cache::set("k", std::string("v")).error(),
            "Failed to open cache database: Could not find home directory");
  EXPECT_FALSE(cache::has_cover("cover_k"));
}

// The store is not open yet when the threads start, so their first calls race to open it.
TEST_F(Cache, ConcurrentFirstUseOpensOneStore) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 25; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        // The underscore keeps the names apart: without it thread 1 with number 11 and thread 11
        // with number 1 would both give "k111".
        std::string k = "k" + std::to_string(t) + "_" + std::to_string(i);
        (void)cache::set(k, k);
        (void)cache::get<std::string>(k);
      }
    });
  }
  for (auto& th : threads) th.join();
  // All 1250 writes must be in one store; a second one opened in the race would have taken some of
  // them.
  EXPECT_EQ(cache::entry_count().value(), 25u * 50u);
  for (int t = 0; t < 25; ++t) {
    EXPECT_EQ(cache::get<std::string>("k" + std::to_string(t) + "_49"),
              "k" + std::to_string(t) + "_49");
  }
}

fs::path store_file(const fs::path& app) { return app / "cache2" / "db" / "store.sqlite3"; }

// Fills the store with enough entries to span many pages, then closes it.
void fill_and_close(int n) {
  // 400 entries of 300 letters are about 120,000 bytes, far above the 32,768 that the damage test
  // asks for. An ASSERT in here leaves only this function, not the calling test.
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(cache::set("entry" + std::to_string(i), std::string(300, 'a' + i % 26)).ok());
  }
  ASSERT_EQ(cache::entry_count().value(), static_cast<std::uint64_t>(n));
  // Closes the store, so the caller changes a file that is not in use.
  cache::testing::reopen();
}

// Opening for both reading and writing keeps the present content; output alone would empty the
// file first.
void overwrite(const fs::path& file, std::size_t at, const std::string& bytes) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST_F(Cache, DamagedStoreIsMovedAsideAndAFreshOneServes) {
  struct Case {
    const char* what;
    // The third case overwrites bytes 12288 to 16383 and leaves the header intact, so the damage
    // shows only when the content is read.
    std::function<void(const fs::path&)> damage;
  } cases[] = {
      {"garbage header", [](const fs::path& f) { overwrite(f, 0, std::string(100, 'G')); }},
      {"half-truncated file", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) / 2); }},
      {"corrupted page", [](const fs::path& f) { overwrite(f, 4096 * 3, std::string(4096, '\xAB')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A home for each case, so that files moved aside in one are not counted in the next.
    test_support::ScopedHome home;
    cache::testing::reopen();
    const fs::path app = home.data_home() / "Quillane";
    fill_and_close(400);
    ASSERT_GT(fs::file_size(store_file(app)), 4096u * 8);
    c.damage(store_file(app));

    ::testing::internal::CaptureStdout();
    // Reading every entry meets the damage wherever it is.
    auto count = cache::entry_count();
    // Taken before the first ASSERT, so that the capture has ended even when the test stops there.
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(count.ok()) << count.error();
    // Nothing is carried over from the damaged file; the 400 entries are gone from the cache.
    EXPECT_EQ(count.value(), 0u);
    EXPECT_NE(log.find("is damaged ("), std::string::npos) << log;
    EXPECT_NE(log.find("and started a fresh one"), std::string::npos) << log;

    // The damaged file is kept beside the fresh one.
    int aside = 0;
    for (const auto& e : fs::directory_iterator(store_file(app).parent_path())) {
      // SQLite's "-wal" and "-shm" side files may be moved along with the main file, so only names
      // without those endings are counted.
      aside += e.path().filename().string().starts_with("store.sqlite3.damaged-") &&
               !e.path().filename().string().ends_with("-wal") &&
               !e.path().filename().string().ends_with("-shm");
    }
    EXPECT_EQ(aside, 1);

    ASSERT_TRUE(cache::set("after", std::string("works")).ok());
    EXPECT_EQ(cache::get<std::string>("after"), "works");
    // The fresh store must also stand clearing and reopening, not just a first write.
    ASSERT_TRUE(cache::clear().ok());
    ASSERT_TRUE(cache::set("again", std::string("kept")).ok());
    cache::testing::reopen();
    EXPECT_EQ(cache::get<std::string>("again"), "kept");
    // Closes the store before this round's home is destroyed at the end of the loop body.
    cache::testing::reopen();
  }
}

TEST_F(Cache, WritesAfterTheFileIsDeletedUnderTheRunningProcessAreKept) {
  ASSERT_TRUE(cache::set("before", std::string("1")).ok());
  ASSERT_EQ(cache::entry_count().value(), 1u);
  // On POSIX systems an open file stays usable after its name is removed. Writes would seem to
  // succeed and vanish with the process, unless the cache notices.
  for (const auto& e : fs::directory_iterator(store_file(app()).parent_path())) fs::remove(e.path());

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(cache::set("after", std::string("2")).ok());
  auto count = cache::entry_count();
  const std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(count.ok()) << count.error();
  EXPECT_NE(log.find("was deleted or replaced; started a fresh one"), std::string::npos) << log;

  // Another handle on the same place, as another process would see it.
  platform::KvOptions direct;
  direct.flush_interval_ms = 0;
  // Opens by path and so sees what is on disk, not what the cache's own handle still holds.
  auto other = platform::KvStore::open(store_file(app()).parent_path(), direct);
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_TRUE(other.value()->get("after").value().has_value());
  // Only "after" is there; "before" went with the deleted file.
  EXPECT_EQ(other.value()->count().value(), 1u);
}

// Runs in a child process: reads and writes a store whose folder it cannot write.
TEST(CacheChild, DISABLED_ReadOnlyStore) {
  if (!std::getenv("QP_CACHE_READONLY_CHILD")) GTEST_SKIP() << "runs in its own process";
  // Root writes anywhere; the check needs an ordinary user.
  if (geteuid() == 0) {
    // The group has to change first, because a process that has given up root may no longer change
    // it.
    ASSERT_EQ(setgid(65534), 0);
    ASSERT_EQ(setuid(65534), 0);
  }
  ::testing::internal::CaptureStdout();
  // The first cache call in this process opens the store, so the notice about reads only is
  // printed here.
  EXPECT_EQ(cache::get<std::string>("stored"), "value");
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("cannot be written ("), std::string::npos) << log;
  EXPECT_NE(log.find("serving reads only"), std::string::npos) << log;
  auto refused = cache::set("new", std::string("x"));
  ASSERT_FALSE(refused.ok());
  // SQLite's own reason, not only that something failed.
  EXPECT_NE(refused.error().find("attempt to write a readonly database"), std::string::npos) << refused.error();
  // A refused clear must leave the entries in place, as the next read shows.
  EXPECT_FALSE(cache::clear().ok());
  EXPECT_EQ(cache::get<std::string>("stored"), "value");
}

TEST_F(Cache, ReadOnlyStoreServesReads) {
  ASSERT_TRUE(cache::set("stored", std::string("value")).ok());
  // Closes the store, so the child starts from a finished file and the permissions change while it
  // is not in use.
  cache::testing::reopen();
  const fs::path db = store_file(app()).parent_path();
  for (fs::path p = home_.home(); ; p = p.parent_path()) {
    fs::permissions(p, fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
    if (p == home_.home()) break;
  }
  // The child may run as another user and needs read and enter rights on the folders down to the
  // store.
  for (const auto& e : fs::recursive_directory_iterator(home_.home())) {
    fs::permissions(e.path(), fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
  }
  // Both the file and its folder lose write permission, the folder because SQLite creates side
  // files next to the database.
  fs::permissions(db / "store.sqlite3", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(db, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                          fs::perms::others_exec);
  EXPECT_EQ(test_support::run_self("CacheChild.DISABLED_ReadOnlyStore", {{"QP_CACHE_READONLY_CHILD", "1"}}), 0);
  // Gives the owner write access again, without which the files in this folder could not be
  // deleted with the temporary home.
  fs::permissions(db, fs::perms::owner_all);
}

TEST_F(Cache, SharedClientIsOneClient) {
  auto a = cache::SHARED_CLIENT.get();
  auto b = cache::SHARED_CLIENT.get();
  ASSERT_TRUE(a.ok() && b.ok());
  // Both calls must hand out the same underlying client state and not build a new client each
  // time.
  EXPECT_EQ(a.value().state, b.value().state);
}

}  // namespace

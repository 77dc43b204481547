#include "cache/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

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
  void SetUp() override { cache::testing::reopen(); }
  void TearDown() override { cache::testing::reopen(); }
  fs::path app() const { return home_.data_home() / "Quillane"; }
  test_support::ScopedHome home_;
};

TEST_F(Cache, FirstUseCreatesTheStoreFolderAndCoversOnlyWithACoverCall) {
  EXPECT_FALSE(cache::get<std::string>("nothing").has_value());
  EXPECT_TRUE(fs::is_directory(app() / "cache2" / "db"));
  EXPECT_FALSE(fs::exists(app() / "cache2" / "covers"));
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

  EXPECT_EQ(cache::get<BookMetadata>("book_/lib/Dune"), book);
  EXPECT_EQ(cache::get<std::string>(cache::key_gpt("m", "p")), "reply");
  EXPECT_EQ(cache::get<Pair>("search_clean_x_y"), (Pair{"Title", "Author"}));
  // A stored "no result" is a hit holding nothing, not a miss.
  auto none = cache::get<std::optional<BookMetadata>>("audible_none");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(cache::entry_count().value(), 4u);

  ASSERT_TRUE(cache::set(cache::key_gpt("m", "p"), std::string("newer")).ok());
  EXPECT_EQ(cache::get<std::string>(cache::key_gpt("m", "p")), "newer");
}

TEST_F(Cache, DamagedOrForeignValuesAreMisses) {
  const std::string abc = std::string("\x03\0\0\0\0\0\0\0abc", 11);
  struct Case {
    const char* what;
    std::string stored;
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
    ASSERT_TRUE(cache::set_bytes("k", c.stored).ok());
    EXPECT_EQ(cache::get<std::string>("k"), c.want_text) << c.what;
  }
  // A record asked for where a text was stored.
  ASSERT_TRUE(cache::set("text", std::string("abc")).ok());
  EXPECT_FALSE(cache::get<BookMetadata>("text").has_value());
  // A boolean byte other than 0 or 1, and a bad option tag.
  ASSERT_TRUE(cache::set_bytes("bool", "\x02").ok());
  EXPECT_FALSE(cache::get<bool>("bool").has_value());
  ASSERT_TRUE(cache::set_bytes("opt", "\x07").ok());
  EXPECT_FALSE(cache::get<std::optional<std::string>>("opt").has_value());
}

TEST_F(Cache, ScanPrefixListsMatchingKeysInByteOrderAndSkipsNonUtf8Keys) {
  for (const char* k : {"dna_v3_2", "dna_v3_10", "dna_v3_1", "dna_v2_1", "dna_v3", "age_rating_1"}) {
    ASSERT_TRUE(cache::set(k, std::string(k)).ok());
  }
  ASSERT_TRUE(cache::set_bytes("dna_v3_\xff", "x").ok());
  auto rows = cache::scan_prefix("dna_v3_");
  std::vector<std::string> keys;
  for (const auto& [k, v] : rows) {
    keys.push_back(k);
    EXPECT_EQ(platform::bin::decode<std::string>(v).value(), k);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"dna_v3_1", "dna_v3_10", "dna_v3_2"}));
}

TEST_F(Cache, CoverFileNames) {
  struct Case {
    std::string key, want;
  } cases[] = {
      {"cover_abc-123", "cover_abc-123"},
      {"cover_Caf\u00e9", "cover_Caf\u00e9"},        // accented letter stays
      {"cover_a/b c.d", "cover_a_b_c_d"},            // slash, space, full stop
      {"cover_../../etc/passwd", "cover_______etc_passwd"},
      {"cover_\u65e5\u672c\u0661", "cover_\u65e5\u672c\u0661"},  // CJK letters, Arabic-Indic digit
      {"cover_\u2603x", "cover__x"},                 // one multi-byte symbol becomes one "_"
      {"Cover_MiXeD", "Cover_MiXeD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cache::cover_file_name(c.key), c.want) << c.key;
    EXPECT_EQ(cache::cover_path(c.key).value(), app() / "cache2" / "covers" / c.want);
  }
}

TEST_F(Cache, CoversRoundTripWithTheirMediaType) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0", 10);
  ASSERT_TRUE(cache::set_cover("cover_1", png, "image/png").ok());
  EXPECT_TRUE(cache::has_cover("cover_1"));
  auto got = cache::get_cover("cover_1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, png);
  EXPECT_EQ(got->second, "image/png");
  EXPECT_EQ(cache::get<std::string>("cover_1_mime"), "image/png");
  EXPECT_EQ(read_file(app() / "cache2" / "covers" / "cover_1"), png);

  // No temporary file is left beside the cover.
  int files = 0;
  for (const auto& e : fs::directory_iterator(app() / "cache2" / "covers")) files += e.is_regular_file();
  EXPECT_EQ(files, 1);

  EXPECT_FALSE(cache::get_cover("cover_missing").has_value());
  EXPECT_FALSE(cache::has_cover("cover_missing"));
}

TEST_F(Cache, CoverWithoutMediaTypeIsJpeg) {
  ASSERT_TRUE(cache::covers_dir().ok());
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
  fs::create_directories(app() / "cache2" / "covers" / "cover_dir");  // a folder in the way
  auto st = cache::set_cover("cover_dir", "bytes", "image/png");
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(cache::get<std::string>("cover_dir_mime").has_value());
}

TEST_F(Cache, ClearEmptiesStoreAndCoversButKeepsFolders) {
  ASSERT_TRUE(cache::set("a", std::string("1")).ok());
  ASSERT_TRUE(cache::set_cover("cover_1", "img", "image/png").ok());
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
  cache::testing::reopen();
  EXPECT_EQ(cache::get<std::string>("persist"), "yes");
}

// Runs in a child process and leaves without closing the store.
TEST(CacheChild, DISABLED_WritesAndExits) {
  if (!std::getenv("QP_CACHE_CHILD")) GTEST_SKIP() << "runs in its own process";
  ASSERT_TRUE(cache::set("from_child", std::string("yes")).ok());
}

TEST_F(Cache, WritesOfAProcessThatExitsAreKept) {
  ASSERT_EQ(test_support::run_self("CacheChild.DISABLED_WritesAndExits", {{"QP_CACHE_CHILD", "1"}}), 0);
  EXPECT_EQ(cache::get<std::string>("from_child"), "yes");
}

TEST_F(Cache, UnopenableStoreIsAMissAndAnErrorForWrites) {
  // A file where the cache folder should be.
  fs::create_directories(app());
  std::ofstream(app() / "cache2") << "not a folder";
  EXPECT_FALSE(cache::get<std::string>("k").has_value());
  const std::string want = "Failed to open cache database";
  EXPECT_EQ(cache::set("k", std::string("v")).error(), want);
  EXPECT_EQ(cache::clear().error(), want);
  EXPECT_FALSE(cache::set_cover("cover_k", "img", "image/png").ok());
  EXPECT_EQ(cache::entry_count().error(), want);
  EXPECT_TRUE(cache::scan_prefix("").empty());
}

TEST_F(Cache, NoHomeDirectory) {
  unsetenv("HOME");
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(cache::cache_dir().error(), "Could not find home directory");
  EXPECT_FALSE(cache::get<std::string>("k").has_value());
  EXPECT_EQ(cache::set("k", std::string("v")).error(), "Failed to open cache database");
  EXPECT_FALSE(cache::has_cover("cover_k"));
}

TEST_F(Cache, ConcurrentFirstUseOpensOneStore) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 25; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        std::string k = "k" + std::to_string(t) + "_" + std::to_string(i);
        (void)cache::set(k, k);
        (void)cache::get<std::string>(k);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(cache::entry_count().value(), 25u * 50u);
  for (int t = 0; t < 25; ++t) {
    EXPECT_EQ(cache::get<std::string>("k" + std::to_string(t) + "_49"),
              "k" + std::to_string(t) + "_49");
  }
}

TEST_F(Cache, SharedClientIsOneClient) {
  auto a = cache::SHARED_CLIENT.get();
  auto b = cache::SHARED_CLIENT.get();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value().state, b.value().state);
}

}  // namespace

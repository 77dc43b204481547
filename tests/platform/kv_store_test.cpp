/*
 * Exercises a persistent key-value store through its public calls, with the tests that open one
 * working in a temporary folder. Many tests open two handles on one folder: a write goes through
 * the first, and the second shows what has really been committed. The flush interval in the
 * options picks the mode: zero makes a put visible to other handles at once, a long interval
 * leaves commits to explicit flushes and closing, and a short one lets a background thread commit.
 * Later tests hold the database's write lock, damage its file, or run many threads against one
 * handle.
 */
#include "platform/kv_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace {

using platform::KvStore;
using test_support::TempDir;

// A failed open is recorded with its error text and gives a null pointer, so a caller can stop
// with ASSERT_TRUE before using it.
std::shared_ptr<KvStore> open_store(const std::filesystem::path& dir) {
  auto s = KvStore::open(dir);
  EXPECT_TRUE(s.ok()) << s.error();
  return s.ok() ? s.value() : nullptr;
}

// Keeps the order of the rows, so comparing the result also checks the order in which a scan
// returns keys.
std::vector<std::string> keys_of(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::vector<std::string> out;
  for (const auto& [k, v] : rows) out.push_back(k);
  return out;
}

TEST(KvStore, BinaryKeysAndValuesRoundTrip) {
  TempDir dir;
  auto store = open_store(dir.path() / "db");
  ASSERT_TRUE(store);
  struct Case {
    std::string key, value;
  } cases[] = {
      {"plain", "value"},
      {"", "empty key"},
      {"empty value", ""},
      {std::string("nul\0inside", 10), std::string("\0\xff\x80", 3)},
      {std::string(10000, 'k'), std::string(1 << 20, 'v')},
  };
  for (const auto& c : cases) ASSERT_TRUE(store->put(c.key, c.value).ok());
  for (const auto& c : cases) {
    auto got = store->get(c.key);
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_TRUE(got.value().has_value()) << "key of size " << c.key.size();
    EXPECT_EQ(*got.value(), c.value) << "key of size " << c.key.size();
  }
  // "nul" is the part of a stored key before its zero byte. Finding a value here would mean that
  // keys are cut at the first zero.
  auto missing = store->get("nul");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing.value().has_value());
  // Five distinct keys went in, the empty one included, so a lower count would mean two of them
  // had collided.
  EXPECT_EQ(store->count().value(), std::size(cases));
}

TEST(KvStore, LaterWriteReplacesEarlier) {
  TempDir dir;
  auto store = open_store(dir.path());
  ASSERT_TRUE(store->put("k", "first").ok());
  ASSERT_TRUE(store->put("k", "second").ok());
  EXPECT_EQ(store->get("k").value().value_or(""), "second");
  EXPECT_EQ(store->count().value(), 1u);
}

// The bound is the smallest string above everything that starts with the prefix. Trailing 0xff
// bytes can't be raised, so they are dropped and the last remaining byte goes up by one:
// "a\xff\xff" becomes "a", then "b". A prefix that is empty or all 0xff has no bound.
TEST(KvStore, PrefixUpperBound) {
  struct Case {
    std::string prefix;
    std::optional<std::string> want;
  } cases[] = {
      {"abc", "abd"},
      {"a\xff", "b"},
      {"a\xff\xff", "b"},
      {"\x7f", "\x80"},
      {"\xff", std::nullopt},
      {"\xff\xff\xff", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KvStore::prefix_upper_bound(c.prefix), c.want) << c.prefix;
  }
}

TEST(KvStore, PrefixScanUsesUnsignedByteOrderAndLiteralPrefixes) {
  TempDir dir;
  auto store = open_store(dir.path());
  // Stored out of order on purpose. "`" and "b" are the bytes on either side of "a", so a range
  // that is off by one at an end would pick them up. With signed bytes "a\x80" would sort before
  // "a%".
  const std::vector<std::string> keys = {
      "a",      "a%",         "a_b",       "ab",      "abc",          "a\x7f",
      "a\x80",  "a\xff",      "a\xff\x01", "b",       "`",            "A",
      "\xff",   "\xff\xff",   std::string("\xff\x00x", 3), "gpt_1",   "gpt_2",        "gpt",
  };
  for (const auto& k : keys) ASSERT_TRUE(store->put(k, "v:" + k).ok());

  struct Case {
    std::string prefix;
    std::vector<std::string> want;
  } cases[] = {
      {"gpt_", {"gpt_1", "gpt_2"}},
      {"a_", {"a_b"}},  // "_" and "%" match only themselves
      {"a%", {"a%"}},
      {"ab", {"ab", "abc"}},
      {"a\xff", {"a\xff", "a\xff\x01"}},
      {"\xff", {"\xff", std::string("\xff\x00x", 3), "\xff\xff"}},
      {"a", {"a", "a%", "a_b", "ab", "abc", "a\x7f", "a\x80", "a\xff", "a\xff\x01"}},
      {"zz", {}},
  };
  // The "\xff" case has no upper bound, so its scan must run to the end of the keys. "zz" matches
  // nothing and must give an empty list, not an error.
  for (const auto& c : cases) {
    auto rows = store->scan_prefix(c.prefix);
    ASSERT_TRUE(rows.ok()) << rows.error();
    EXPECT_EQ(keys_of(rows.value()), c.want) << "prefix " << c.prefix;
    // Each value was built from its own key, so this catches a row that pairs a key with another
    // key's value.
    for (const auto& [k, v] : rows.value()) EXPECT_EQ(v, "v:" + k);
  }
  auto all = store->scan_prefix("");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all.value().size(), keys.size());
}

TEST(KvStore, ClearRemovesEverything) {
  TempDir dir;
  auto store = open_store(dir.path());
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(store->put("k" + std::to_string(i), "v").ok());
  EXPECT_EQ(store->count().value(), 100u);
  ASSERT_TRUE(store->clear().ok());
  EXPECT_EQ(store->count().value(), 0u);
  EXPECT_FALSE(store->get("k1").value().has_value());
  EXPECT_TRUE(store->scan_prefix("k").value().empty());
}

TEST(KvStore, DataSurvivesReopen) {
  TempDir dir;
  {
    // The inner scope destroys this handle before the next one opens. Nothing calls flush, so the
    // value must be on disk by the time closing is done.
    auto store = open_store(dir.path() / "db");
    ASSERT_TRUE(store->put("persist", "me").ok());
  }
  auto store = open_store(dir.path() / "db");
  EXPECT_EQ(store->get("persist").value().value_or(""), "me");
}

TEST(KvStore, WritesAreVisibleToASecondProcessStyleHandleWithoutFlush) {
  // Two handles on one folder behave like two processes sharing the store.
  TempDir dir;
  platform::KvOptions no_flush;
  no_flush.flush_interval_ms = 0;
  auto a = KvStore::open(dir.path(), no_flush);
  auto b = KvStore::open(dir.path(), no_flush);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(a.value()->put("shared", "1").ok());
  EXPECT_EQ(b.value()->get("shared").value().value_or(""), "1");
  // This handle has written nothing, and a flush with nothing to commit must still succeed.
  ASSERT_TRUE(b.value()->flush().ok());
}

TEST(KvStore, BufferedWritesReachTheDatabaseOnFlush) {
  TempDir dir;
  platform::KvOptions slow;
  slow.flush_interval_ms = 60000;  // only explicit flushes and closing commit
  platform::KvOptions direct;
  direct.flush_interval_ms = 0;
  auto writer = KvStore::open(dir.path(), slow);
  auto other = KvStore::open(dir.path(), direct);
  ASSERT_TRUE(writer.ok() && other.ok());
  ASSERT_TRUE(writer.value()->put("k", "v1").ok());
  EXPECT_EQ(writer.value()->get("k").value(), std::optional<std::string>("v1"));
  EXPECT_EQ(other.value()->get("k").value(), std::nullopt) << "not committed yet";
  ASSERT_TRUE(writer.value()->flush().ok());
  EXPECT_EQ(other.value()->get("k").value(), std::optional<std::string>("v1"));

  // Order matters within the buffer: the clear must wipe both the committed "v1" and the buffered
  // "v2" and "gone", yet leave the "v3" put after it. Replaying the puts without regard to the
  // clear would bring "gone" back.
  ASSERT_TRUE(writer.value()->put("k", "v2").ok());
  ASSERT_TRUE(writer.value()->put("gone", "x").ok());
  ASSERT_TRUE(writer.value()->clear().ok());
  ASSERT_TRUE(writer.value()->put("k", "v3").ok());
  // This is the only reference to the writer, so resetting it destroys the store.
  writer.value().reset();  // closing commits the buffer
  EXPECT_EQ(other.value()->get("k").value(), std::optional<std::string>("v3"));
  EXPECT_EQ(other.value()->get("gone").value(), std::nullopt);
  EXPECT_EQ(other.value()->count().value(), 1u);
}

TEST(KvStore, RemoveHidesTheEntryAtOnceAndDeletesItOnCommit) {
  // Buffered and direct stores: a removed key reads as absent before and after the commit, a
  // put after the removal brings it back, and removing a missing key is no error.
  for (int interval : {60000, 0}) {
    SCOPED_TRACE(interval);
    TempDir dir;
    platform::KvOptions opts;
    opts.flush_interval_ms = interval;
    platform::KvOptions direct;
    direct.flush_interval_ms = 0;
    auto store = KvStore::open(dir.path(), opts);
    auto other = KvStore::open(dir.path(), direct);
    ASSERT_TRUE(store.ok() && other.ok());
    KvStore& s = *store.value();
    ASSERT_TRUE(s.put("committed", "1").ok());
    ASSERT_TRUE(s.put("back", "1").ok());
    ASSERT_TRUE(s.put("stay", "1").ok());
    ASSERT_TRUE(s.flush().ok());
    // Written after the flush, so with the long interval this key exists only in the buffer when
    // it is removed, while "committed" is already in the database.
    ASSERT_TRUE(s.put("buffered", "2").ok());
    // A committed value just read may be kept in memory: the removal must hide it too.
    ASSERT_EQ(s.get("committed").value(), std::optional<std::string>("1"));

    for (const char* k : {"committed", "buffered", "back", "never-there"}) ASSERT_TRUE(s.remove(k).ok()) << k;
    // The removal of "back" is still pending here in buffered mode. The later put has to replace
    // it, or the commit would delete the new value.
    ASSERT_TRUE(s.put("back", "3").ok());
    EXPECT_EQ(s.get("committed").value(), std::nullopt);
    EXPECT_EQ(s.get("buffered").value(), std::nullopt);
    EXPECT_EQ(s.get("back").value(), std::optional<std::string>("3"));

    ASSERT_TRUE(s.flush().ok());
    EXPECT_EQ(other.value()->get("committed").value(), std::nullopt);
    EXPECT_EQ(other.value()->get("buffered").value(), std::nullopt);
    EXPECT_EQ(other.value()->get("back").value(), std::optional<std::string>("3"));
    // Of the five keys used, "committed" and "buffered" were removed and "never-there" must not
    // have been created, which leaves two.
    EXPECT_EQ(keys_of(s.scan_prefix("").value()), (std::vector<std::string>{"back", "stay"}));
    EXPECT_EQ(s.count().value(), 2u);
  }
}

TEST(KvStore, FlushesRacingWritesKeepTheLastValue) {
  TempDir dir;
  platform::KvOptions fast;
  fast.flush_interval_ms = 1;
  constexpr int kThreads = 8, kFlushes = 300;
  std::atomic<int> stale{0};
  // Each writer touches only its own slot, and the slots are read after the threads are joined, so
  // no lock is needed.
  std::vector<int> last(kThreads, -1);
  {
    auto store = KvStore::open(dir.path(), fast);
    ASSERT_TRUE(store.ok());
    std::atomic<bool> done{false};
    std::atomic<int> started{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        const std::string key = "key" + std::to_string(t);
        // The first round runs even if done is already set, so each key is written at least once
        // and last[t] is never left at -1.
        for (int r = 0; r == 0 || !done; ++r) {
          (void)store.value()->put(key, std::to_string(r));
          // A writer always reads back what it wrote, whatever the flusher is doing.
          if (store.value()->get(key).value() != std::to_string(r)) ++stale;
          last[t] = r;
          if (r == 0) ++started;
        }
      });
    }
    while (started.load() < kThreads) std::this_thread::yield();
    // Starts only after all writers have finished a round, so the flushes overlap with running
    // writes and with the 1 ms background commits.
    for (int i = 0; i < kFlushes; ++i) (void)store.value()->flush();
    done = true;
    for (auto& w : writers) w.join();
  }
  EXPECT_EQ(stale.load(), 0);
  // The first store has been closed by now, so these reads show what reached the disk, including
  // writes made after the last explicit flush.
  auto reopened = KvStore::open(dir.path());
  ASSERT_TRUE(reopened.ok());
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(reopened.value()->get("key" + std::to_string(t)).value(),
              std::optional<std::string>(std::to_string(last[t])));
  }
  EXPECT_EQ(reopened.value()->count().value(), static_cast<std::uint64_t>(kThreads));
}

// Reads key from store until it reads want or two minutes have passed (a bound for a broken
// test); returns the last value read.
std::optional<std::string> read_until(KvStore& store, const std::string& key,
                                      const std::optional<std::string>& want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  std::optional<std::string> seen = store.get(key).value();
  // Polls because the moment of a background commit can't be predicted. A slow machine only waits
  // longer, and a value that never comes ends the loop at the deadline.
  while (seen != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    seen = store.get(key).value();
  }
  return seen;
}

// The writer stays open and is never flushed here, so neither an explicit flush nor closing can
// explain the value showing up in the other handle.
TEST(KvStore, BackgroundCommitReachesTheDatabaseWithoutAFlush) {
  TempDir dir;
  platform::KvOptions quick;
  quick.flush_interval_ms = 20;
  platform::KvOptions direct;
  direct.flush_interval_ms = 0;
  auto writer = KvStore::open(dir.path(), quick);
  auto other = KvStore::open(dir.path(), direct);
  ASSERT_TRUE(writer.ok() && other.ok());
  ASSERT_TRUE(writer.value()->put("k", "v").ok());
  // What a crash at this point would leave: only what the background thread committed.
  EXPECT_EQ(read_until(*other.value(), "k", "v"), std::optional<std::string>("v"));
}

// Another process holding the store's write lock, as long as the object lives.
struct WriteLock {
  sqlite3* db = nullptr;
  explicit WriteLock(const std::filesystem::path& folder) {
    EXPECT_EQ(sqlite3_open((folder / "store.sqlite3").c_str(), &db), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock straight away. A plain BEGIN would wait for the first
    // write and leave the store free to commit.
    EXPECT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  // Rolling back releases the lock without changing data, so the store can commit again as soon as
  // the enclosing block ends.
  ~WriteLock() {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
};

TEST(KvStore, WritesFailWhileTheStoreCannotCommitAndRecoverAfterwards) {
  TempDir dir;
  platform::KvOptions opt;
  opt.flush_interval_ms = 3600 * 1000;  // only explicit flushes
  // A commit gives up after about 20 ms of waiting for the lock, which keeps the expected failures
  // quick.
  opt.busy_timeout_ms = 20;
  auto store = KvStore::open(dir.path(), opt);
  ASSERT_TRUE(store.ok()) << store.error();
  KvStore& s = *store.value();

  ASSERT_TRUE(s.put("accepted", "1").ok());
  {
    WriteLock lock(dir.path());
    EXPECT_FALSE(s.flush().ok());
    // The failed commit is reported to later writers instead of buffering without end.
    auto refused = s.put("refused", "2");
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("locked"), std::string::npos) << refused.error();
    EXPECT_EQ(s.get("accepted").value(), std::optional<std::string>("1")) << "still visible";
    // A refused put must leave no trace, not even for reads through the same handle.
    EXPECT_EQ(s.get("refused").value(), std::nullopt);
  }
  // Once a commit goes through, what was accepted is in the database and writes work again.
  ASSERT_TRUE(s.flush().ok());
  platform::KvOptions direct;
  direct.flush_interval_ms = 0;
  auto other = KvStore::open(dir.path(), direct);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other.value()->get("accepted").value(), std::optional<std::string>("1"));
  ASSERT_TRUE(s.put("later", "3").ok());

  // A clear that fails empties the buffer; the store still notices when it can write again.
  {
    WriteLock lock(dir.path());
    // Accepted despite the lock, because the last commit succeeded and a buffered put doesn't need
    // the database. The flush below is what discovers the problem.
    ASSERT_TRUE(s.put("x", "4").ok());
    EXPECT_FALSE(s.flush().ok());
    EXPECT_FALSE(s.clear().ok());
    EXPECT_FALSE(s.put("y", "5").ok());
  }
  // The buffer is empty after the failed clear, yet this flush must still end the refusal of
  // writes, as the put that follows shows.
  ASSERT_TRUE(s.flush().ok());
  ASSERT_TRUE(s.put("y", "5").ok());
  ASSERT_TRUE(s.flush().ok());
  EXPECT_EQ(other.value()->get("y").value(), std::optional<std::string>("5"));
}

TEST(KvStore, OpenFailsOnUnusablePlaces) {
  TempDir dir;
  // A regular file stands where a parent folder is needed, so the store's folder can't be created
  // beneath it.
  std::ofstream(dir.path() / "file") << "x";
  auto under_file = KvStore::open(dir.path() / "file" / "db");
  EXPECT_FALSE(under_file.ok());
  EXPECT_NE(under_file.error().find("Not a directory"), std::string::npos) << under_file.error();
}

TEST(KvStore, AFileThatIsNotADatabaseIsMovedAsideAtOpen) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "junk");
  std::ofstream(dir.path() / "junk" / "store.sqlite3") << std::string(4096, 'J');
  auto junk = KvStore::open(dir.path() / "junk");
  ASSERT_TRUE(junk.ok()) << junk.error();
  ASSERT_TRUE(junk.value()->put("k", "v").ok());
  EXPECT_EQ(junk.value()->get("k").value(), std::optional<std::string>("v"));
  // Exactly one file must be set aside, with its bytes unchanged, so the old content can still be
  // examined.
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "junk")) {
    if (e.path().filename().string().starts_with("store.sqlite3.damaged-")) {
      ++aside;
      EXPECT_EQ(test_support::read_file(e.path()), std::string(4096, 'J'));
    }
  }
  EXPECT_EQ(aside, 1);
}

TEST(KvStore, ReadsSeeAnotherHandlesCommitsWithinOneInterval) {
  // Values kept in memory from reads are dropped when another process commits.
  TempDir dir;
  platform::KvOptions quick;
  quick.flush_interval_ms = 10;
  platform::KvOptions direct;
  direct.flush_interval_ms = 0;
  auto reader = KvStore::open(dir.path(), quick);
  auto other = KvStore::open(dir.path(), direct);
  ASSERT_TRUE(reader.ok() && other.ok());
  ASSERT_TRUE(other.value()->put("k", "old").ok());
  // This read matters beyond its check: it gives the reader a value to keep in memory, which the
  // next commit must make it drop.
  EXPECT_EQ(reader.value()->get("k").value(), std::optional<std::string>("old"));
  ASSERT_TRUE(other.value()->put("k", "new").ok());
  EXPECT_EQ(read_until(*reader.value(), "k", "new"), std::optional<std::string>("new"));
  ASSERT_TRUE(other.value()->clear().ok());
  EXPECT_EQ(read_until(*reader.value(), "k", std::nullopt), std::nullopt);
}

TEST(KvStore, ManyThreadsReadAndWriteAtOnce) {
  TempDir dir;
  auto store = open_store(dir.path());
  constexpr int kThreads = 25;
  constexpr int kOps = 400;
  std::atomic<int> failures{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOps; ++i) {
        // The underscore ends the thread number, so a scan for "t1_" doesn't also match the keys
        // of thread 10, such as "t10_0".
        std::string own = "t" + std::to_string(t) + "_" + std::to_string(i);
        if (!store->put(own, own).ok()) ++failures;
        if (!store->put("shared", std::to_string(t)).ok()) ++failures;
        auto got = store->get(own);
        if (!got.ok()) ++failures;
        else if (got.value() != own) ++wrong;
        auto shared = store->get("shared");
        // This thread has just put "shared" and nothing removes it, so it must exist, though its
        // value may come from another thread.
        if (!shared.ok() || !shared.value()) ++failures;
        if (i % 50 == 0 && !store->scan_prefix("t" + std::to_string(t) + "_").ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  // 25 threads with 400 own keys each make 10000, plus the one shared key: 10001.
  EXPECT_EQ(store->count().value(), static_cast<std::uint64_t>(kThreads * kOps + 1));
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(store->scan_prefix("t" + std::to_string(t) + "_").value().size(),
              static_cast<std::size_t>(kOps));
  }
}

}  // namespace

#include "platform/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

struct ScopedUmask {
  mode_t old;
  explicit ScopedUmask(mode_t m) : old(::umask(m)) {}
  ~ScopedUmask() { ::umask(old); }
};

TEST(WriteFileAtomic, WritesWholeContentWithTheModeAndLeavesNoTemporary) {
  ScopedUmask um(022);
  struct Case {
    std::string content;
    mode_t mode, want_mode;
    bool existed;
  };
  const Case cases[] = {
      {std::string("{\"a\":1}\0\r\n\xff", 11), 0600, 0600, false},
      {"", 0644, 0644, true},
      {std::string((1 << 20) + 1, 'x'), 0666, 0644, true},  // the umask narrows the bits
  };
  for (const Case& tc : cases) {
    TempDir dir;
    fs::path p = dir.path() / "config.json";
    if (tc.existed) {
      ASSERT_TRUE(platform::fs::write_file_atomic(p, "old content that is longer than some", 0644).ok());
    }
    auto st = platform::fs::write_file_atomic(p, tc.content, tc.mode);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(read_file(p), tc.content);
    struct stat sb {};
    ASSERT_EQ(::stat(p.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, tc.want_mode);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.json"});
  }
}

TEST(WriteFileAtomic, TheExactModeIsNotNarrowedByTheUmask) {
  ScopedUmask um(077);
  for (const mode_t mode : {mode_t{0644}, mode_t{0664}, mode_t{0400}}) {
    TempDir dir;
    const fs::path p = dir.path() / "metadata.json";
    ASSERT_TRUE(platform::fs::write_file_atomic_exact_mode(p, "x", mode).ok());
    struct stat sb {};
    ASSERT_EQ(::stat(p.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, mode);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"metadata.json"});
  }
}

// A link put back in one step over whatever is there; a folder in the way stays.
TEST(ReplaceWithSymlink, PutsTheLinkInPlaceOrLeavesThePathAsItWas) {
  struct Case {
    const char* name;
    void (*plant)(const fs::path&);
    bool ok;
  };
  const Case cases[] = {
      {"nothing there", [](const fs::path&) {}, true},
      {"a file", [](const fs::path& p) { std::ofstream(p) << "file"; }, true},
      {"another link", [](const fs::path& p) { fs::create_symlink("elsewhere", p); }, true},
      {"a folder with a file", [](const fs::path& p) {
         fs::create_directories(p);
         std::ofstream(p / "inside") << "x";
       }, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path p = dir.path() / "metadata.json";
    c.plant(p);
    const auto st = platform::fs::replace_with_symlink(p, "../shared/metadata.json");
    EXPECT_EQ(st.ok(), c.ok) << c.name;
    if (c.ok) {
      ASSERT_TRUE(fs::is_symlink(p)) << c.name;
      EXPECT_EQ(fs::read_symlink(p), "../shared/metadata.json") << c.name;
    } else {
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(p))) << c.name;
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"metadata.json"}) << c.name;
  }
}

TEST(WriteFileAtomic, ReplacesASymlinkInsteadOfWritingThroughIt) {
  TempDir dir;
  fs::path victim = dir.path() / "victim.txt";
  ASSERT_TRUE(platform::fs::write_file_atomic(victim, "precious").ok());
  fs::path link = dir.path() / "metadata.json";
  fs::create_symlink(victim, link);
  ASSERT_TRUE(platform::fs::write_file_atomic(link, "new").ok());
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(read_file(link), "new");
  EXPECT_EQ(read_file(victim), "precious");
}

TEST(WriteFileAtomic, FailuresLeaveNoTemporaryAndNameTheStep) {
  TempDir dir;
  fs::path occupied = dir.path() / "cover";
  fs::create_directories(occupied / "inside");  // a non-empty folder cannot be renamed over
  auto st = platform::fs::write_file_atomic(occupied, "bytes");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("rename failed"), std::string::npos) << st.error();
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"cover"});

  auto missing = platform::fs::write_file_atomic(dir.path() / "no" / "such" / "file", "bytes");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("cannot create temporary file"), std::string::npos) << missing.error();

  if (::geteuid() != 0) {  // permission bits do not stop root
    fs::path ro = dir.path() / "ro";
    fs::create_directory(ro);
    fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(platform::fs::write_file_atomic(ro / "f", "bytes").ok());
    fs::permissions(ro, fs::perms::owner_all);
    EXPECT_TRUE(names_in(ro).empty());
  }
}

TEST(WriteFileAtomic, ReadersNeverSeeAPartialFile) {
  TempDir dir;
  fs::path p = dir.path() / "settings.json";
  const std::string a(256 << 10, 'a'), b(256 << 10, 'b');
  ASSERT_TRUE(platform::fs::write_file_atomic(p, a).ok());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      std::string got = read_file(p);
      if (got != a && got != b) ++bad;
      ++reads;
    }
  });
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(platform::fs::write_file_atomic(p, i % 2 ? a : b).ok());
  stop = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(bad.load(), 0);
}

TEST(ReadFile, GivesEveryByteOrTheSystemsReason) {
  TempDir dir;
  const std::string binary("\0\xff\r\n{}", 6);
  const std::string large((64 << 10) * 3 + 7, 'z');  // more than one read's worth
  struct Case {
    std::string name;
    const std::string* content;  // null: nothing is written there
    std::string error;           // empty when the read succeeds
  };
  const Case cases[] = {
      {"missing.json", nullptr, "No such file or directory"},
      {"binary.jpg", &binary, ""},
      {"large.bin", &large, ""},
  };
  for (const Case& c : cases) {
    const fs::path p = dir.path() / c.name;
    if (c.content) {
      ASSERT_TRUE(platform::fs::write_file_atomic(p, *c.content).ok());
    }
    auto got = platform::fs::read_file(p);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
      EXPECT_EQ(got.value(), *c.content) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error(), c.error) << c.name;
    }
  }
  auto folder = platform::fs::read_file(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Is a directory");
}

TEST(ReadRegularFile, ReadsOnlyARegularFileNeverThroughALink) {
  TempDir dir;
  const fs::path file = dir.path() / "metadata.json";
  ASSERT_TRUE(platform::fs::write_file_atomic(file, std::string("old\xff", 4)).ok());
  fs::create_symlink(file, dir.path() / "link.json");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.json").c_str(), 0600), 0);  // would block a plain open
  fs::create_directory(dir.path() / "folder.json");
  struct Case {
    std::string name;
    std::string want;  // the content, or the error text after "!"
  };
  const Case cases[] = {
      {"metadata.json", std::string("old\xff", 4)},
      {"link.json", "!Too many levels of symbolic links"},
      {"pipe.json", "!not a regular file"},
      {"folder.json", "!not a regular file"},
      {"missing.json", "!No such file or directory"},
  };
  for (const Case& c : cases) {
    auto got = platform::fs::read_regular_file(dir.path() / c.name, 1 << 20, platform::fs::Links::kRefuse);
    EXPECT_EQ(got.ok() ? got.value() : "!" + got.error(), c.want) << c.name;
  }
}

TEST(ReadRegularFile, FollowingLinksAndALimit) {
  TempDir dir;
  const fs::path file = dir.path() / "cover.jpg";
  ASSERT_TRUE(platform::fs::write_file_atomic(file, "0123456789").ok());
  fs::create_symlink(file, dir.path() / "link.jpg");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.jpg").c_str(), 0600), 0);
  fs::create_symlink(dir.path() / "pipe.jpg", dir.path() / "to-pipe.jpg");
  fs::create_symlink("/dev/zero", dir.path() / "to-device.jpg");  // endless if it were read
  fs::create_symlink(dir.path() / "gone.jpg", dir.path() / "dangling.jpg");
  // A regular file whose size says 0 until it is read: the limit holds while reading too.
  fs::create_symlink("/proc/self/maps", dir.path() / "sizeless.txt");
  fs::create_directory(dir.path() / "folder.jpg");
  fs::create_symlink(dir.path() / "folder.jpg", dir.path() / "to-folder.jpg");
  using platform::fs::Links;
  struct How {
    bool follow_links;
    std::size_t max_bytes;
  };
  struct Case {
    std::string name;
    How how;
    std::string want;  // the content, or the error text after "!"
  };
  const Case cases[] = {
      {"link.jpg", {true, 1 << 20}, "0123456789"},
      {"link.jpg", {false, 1 << 20}, "!Too many levels of symbolic links"},
      {"to-pipe.jpg", {true, 1 << 20}, "!not a regular file"},
      {"to-device.jpg", {true, 1 << 20}, "!not a regular file"},
      {"to-folder.jpg", {true, 1 << 20}, "!not a regular file"},
      {"dangling.jpg", {true, 1 << 20}, "!No such file or directory"},
      {"cover.jpg", {false, 10}, "0123456789"},
      {"cover.jpg", {false, 9}, "!larger than 9 bytes"},
      {"link.jpg", {true, 9}, "!larger than 9 bytes"},
      {"sizeless.txt", {true, 9}, "!larger than 9 bytes"},
  };
  for (const Case& c : cases) {
    auto got = platform::fs::read_regular_file(dir.path() / c.name, c.how.max_bytes,
                                               c.how.follow_links ? Links::kFollow : Links::kRefuse);
    EXPECT_EQ(got.ok() ? got.value() : "!" + got.error(), c.want)
        << c.name << " follow=" << c.how.follow_links << " max=" << c.how.max_bytes;
  }
}

TEST(WriteFileAtomic, ReasonOnlyWordingGivesTheSystemsText) {
  TempDir dir;
  fs::create_directories(dir.path() / "taken" / "inside");
  using platform::fs::ErrorText;
  auto st = platform::fs::write_file_atomic(dir.path() / "taken", "x", 0644, ErrorText::kReasonOnly);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Is a directory");
  auto missing = platform::fs::write_file_atomic(dir.path() / "no" / "f", "x", 0644, ErrorText::kReasonOnly);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});
}

}  // namespace

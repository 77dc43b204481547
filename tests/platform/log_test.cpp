/*
 * Checks the text helpers of the log and the wholeness of its output lines. Quoting, optional
 * values and lists are compared with tables of expected strings. The threaded test points standard
 * output at a file, logs from eight threads, then reads the file back after the redirection has
 * ended.
 */
#include "platform/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace log = platform::log;

namespace {

TEST(Log, DebugQuote) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {"", R"("")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {std::string("\n\r\t\0", 4), R"("\n\r\t\0")"},
      {"it's", R"("it's")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"\u0085", R"("\u{85}")"},
      {"Café 日本 😀", R"("Café 日本 😀")"},
      {"e\u0301", R"("e\u{301}")"},  // combining mark
      {"a\u00A0b", R"("a\u{a0}b")"},  // separators other than the space
      {"\u200B\uFEFF", R"("\u{200b}\u{feff}")"},
      {"\u2028", R"("\u{2028}")"},
      {"\xff", "\"\uFFFD\""},
  };
  for (const Case& c : cases) EXPECT_EQ(log::debug_quote(c.in), c.want) << c.in;
}

TEST(Log, OptionsAndLists) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {log::opt(std::nullopt), "None"},
      {log::opt(std::string("Dune")), R"(Some("Dune"))"},
      {log::opt(std::string("a \"b\"\n")), R"(Some("a \"b\"\n"))"},
      {log::list({}), "[]"},
      {log::list({"a"}), R"(["a"])"},
      {log::list({"a", "b \"c\"", ""}), R"(["a", "b \"c\"", ""])"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// Redirects standard output into a file for the object's lifetime.
class CaptureStdout {
 public:
  // Flushing first sends earlier text to the real output. Closing f is fine because descriptor 1
  // keeps the file open.
  explicit CaptureStdout(const std::string& path) {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    FILE* f = std::fopen(path.c_str(), "w");
    dup2(fileno(f), STDOUT_FILENO);
    std::fclose(f);
  }
  // Text still buffered must be flushed before the descriptor is restored, or it would miss the
  // file.
  ~CaptureStdout() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

TEST(Log, LinesFromManyThreadsStayWhole) {
  test_support::TempDir dir;
  const std::string path = (dir.path() / "out.txt").string();
  constexpr int kThreads = 8, kLines = 300;
  {
    CaptureStdout capture(path);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        // Long lines make a torn write visible.
        std::string body(2000, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) log::line("   t" + std::to_string(t) + " " + body);
      });
    }
    for (auto& th : threads) th.join();
  }
  std::istringstream in(test_support::read_file(path));
  std::string l;
  int count = 0;
  std::set<int> threads_seen;
  while (std::getline(in, l)) {
    ++count;
    // Three spaces, "t" with one digit, a space and the body: 2006 characters. The single digit
    // holds for up to ten threads.
    ASSERT_EQ(l.size(), 3 + 2 + 1 + 2000u) << l.substr(0, 40);
    int t = l[4] - '0';
    threads_seen.insert(t);
    EXPECT_EQ(l.substr(6), std::string(2000, static_cast<char>('a' + t)));
  }
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_EQ(threads_seen.size(), static_cast<std::size_t>(kThreads));
}

}  // namespace

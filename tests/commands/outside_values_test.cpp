// Outside values in error texts and log lines: a huge argument is quoted by its start only, and
// control and bidirectional characters in it show escaped, whichever command echoes it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "commands/abs_server.h"
#include "commands/covers.h"
#include "commands/scan.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

const std::string kHuge(10u << 20, 'a');
// Characters that would act on a log or a dialog, or turn the text around.
const std::string kHostile = "x\n\r\x1b[31m\u202e\u2066gpj.exe";

class OutsideValues : public testing::Test {
 protected:
  void SetUp() override {
    cache::testing::reopen();
    // A server address where nothing listens: every request fails at once.
    const fs::path p = home_.data_home() / "Quillane" / "config.json";
    fs::create_directories(p.parent_path());
    std::ofstream(p) << R"({"abs_base_url":"http://127.0.0.1:9","abs_api_token":"t","abs_library_id":"l",)"
                     << R"("openai_api_key":"","backup_tags":false,"genre_enforcement":false,"custom_providers":[]})";
  }
  void TearDown() override { cache::testing::reopen(); }
  test_support::ScopedHome home_;
};

// No byte that a terminal or a bidirectional text would act on.
void expect_inert(const std::string& text) {
  for (unsigned char c : text) EXPECT_TRUE(c >= 0x20 && c != 0x7f) << static_cast<int>(c) << " in " << text;
  for (const char* mark : {"\u202e", "\u2066"}) EXPECT_THAT(text, testing::Not(testing::HasSubstr(mark)));
}

TEST_F(OutsideValues, HugeAndHostileArgumentsGiveShortInertErrors) {
  namespace covers = commands::covers;
  struct Case {
    const char* name;
    std::function<platform::Status(const std::string&)> call;
    std::string prefix;  // put before the argument
  } cases[] = {
      {"download_cover_from_url",
       [](const std::string& v) { return covers::download_cover_from_url("g1", v); }, "http://127.0.0.1:9/"},
      {"set_cover_from_file", [](const std::string& v) { return covers::set_cover_from_file("g1", v); },
       "/no/such/folder/"},
      {"get_abs_chapters",
       [](const std::string& v) -> platform::Status {
         auto r = commands::abs_server::get_abs_chapters(v);
         if (r.ok()) return {};
         return platform::Err{r.error()};
       },
       ""},
  };
  for (const Case& c : cases) {
    for (const std::string& value : {kHuge, kHostile}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(value.size()));
      const platform::Status st = c.call(c.prefix + value);
      ASSERT_FALSE(st.ok());
      EXPECT_LT(st.error().size(), 300u) << st.error().substr(0, 400);
      expect_inert(st.error());
    }
  }
}

// Unknown field names of a rescan are reported on one short line, however many and however long.
TEST_F(OutsideValues, UnknownRescanFieldsAreReportedOnceWithACount) {
  struct Case {
    std::vector<std::string> fields;
    std::string want;
  } cases[] = {
      {{"authors", "bogus"}, "⚠️ Unknown field 'bogus', ignoring\n"},
      {{kHostile, "authors"}, "⚠️ Unknown field 'x\\n\\r\\u{1b}[31m\\u{202e}\\u{2066}gpj.exe', ignoring\n"},
      {[] {
         std::vector<std::string> many(100000, "nope");
         many[0] = kHuge;
         return many;
       }(),
       "⚠️ 100000 unknown fields, the first '" + std::string(100, 'a') + "…', ignoring\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    (void)commands::scan::parse_refresh_fields(c.fields);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log, c.want);
    EXPECT_LT(log.size(), 300u);
  }
}

}  // namespace

// inspect_file_tags through the built quillane-harness binary.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <string>

#include <nlohmann/json.hpp>

#include "support/audio_fixtures.h"
#include "support/test_support.h"

namespace {

namespace audio = test_support::audio;

// Runs the command once for a readable file and once for each way it can refuse: a missing file,
// two paths that are no regular files, and a missing argument.
TEST(InspectFileTagsCommand, AnswersTheRecordOrTheReadersError) {
  test_support::TempDir dir;
  const auto file = dir.path() / "book.m4b";
  ASSERT_TRUE(audio::write_silence(audio::Format::M4a, 2.0, file));
  // Two seconds of silence with a title and a composer are what the first case expects back:
  // duration 2, and the composer under the key "Composer (Narrator?)".
  ASSERT_TRUE(audio::set_tags(file, {{"TITLE", {"Book"}}, {"COMPOSER", {"Nora"}}}));
  const std::string missing = (dir.path() / "missing.mp3").string();
  // Neither a FIFO (opening it waits for a writer) nor a link to /dev/zero (reading it never
  // ends) is read.
  const auto fifo = dir.path() / "pipe.m4b";
  // The pipe and the link carry audio extensions, so a refusal cannot be put down to the file
  // name.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto zero = dir.path() / "zero.mp3";
  std::filesystem::create_symlink("/dev/zero", zero);
  struct Case {
    std::string args;
    int status;
    std::string want;  // JSON when status is 0, else the error text
  };
  // The expected record leaves out bitrate and sample rate, which are dealt with separately in the
  // loop.
  const Case cases[] = {
      {nlohmann::json{{"filePath", file.string()}}.dump(), 0,
       nlohmann::json{{"file_path", file.string()},
                      {"file_format", "Mp4"},
                      {"duration_seconds", 2},
                      {"tags",
                       {{{"key", "Title"}, {"value", "Book"}, {"tag_type", "Mp4Ilst"}},
                        {{"key", "Composer (Narrator?)"}, {"value", "Nora"}, {"tag_type", "Mp4Ilst"}}}}}
           .dump()},
      {nlohmann::json{{"filePath", missing}}.dump(), 1, "No such file or directory"},
      {nlohmann::json{{"filePath", fifo.string()}}.dump(), 1, "not a regular file"},
      {nlohmann::json{{"filePath", zero.string()}}.dump(), 1, "not a regular file"},
      {"{}", 1, "invalid args `filePath` for command `inspect_file_tags`: command inspect_file_tags missing required key filePath"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto run = test_support::run_harness(QP_HARNESS_BIN, "inspect_file_tags", c.args);
    EXPECT_EQ(run.status, c.status);
    if (c.status != 0) {
      EXPECT_EQ(run.result, c.want);
      continue;
    }
    auto got = nlohmann::json::parse(run.result);
    // These two values depend on how the fixture was encoded. They only have to be numbers and are
    // then removed, so that the rest can be compared exactly.
    ASSERT_TRUE(got["bitrate"].is_number() && got["sample_rate"].is_number()) << run.result;
    got.erase("bitrate");
    got.erase("sample_rate");
    EXPECT_EQ(got, nlohmann::json::parse(c.want));
  }
}

}  // namespace

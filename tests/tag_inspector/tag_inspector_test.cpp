// Tag inspection over real files of every format, written by the test with ffmpeg and TagLib.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json_record.h"
#include "support/audio_fixtures.h"
#include "support/test_support.h"
#include "tag_inspector.h"

namespace {

namespace audio = test_support::audio;
using audio::Format;
using tag_inspector::TagEntry;

struct Fixture {
  test_support::TempDir dir;
  std::string make(const std::string& name, Format f, double seconds, const audio::Properties& props) {
    const auto path = dir.path() / name;
    EXPECT_TRUE(audio::write_silence(f, seconds, path)) << name;
    if (!props.empty()) {
      EXPECT_TRUE(audio::set_tags(path, props)) << name;
    }
    return path.string();
  }
};

std::vector<TagEntry> with_type(std::vector<std::pair<std::string, std::string>> kv, const std::string& type) {
  std::vector<TagEntry> out;
  for (auto& [k, v] : kv) out.push_back({k, v, type});
  return out;
}

TEST(InspectFileTags, EveryFormatListsAccessorsGenresComposersAndRemainingItems) {
  Fixture fx;
  const audio::Properties props = {{"TITLE", {"The Book"}}, {"ARTIST", {"Ann Author"}},
                                   {"ALBUM", {"The Album"}}, {"DATE", {"2001"}},
                                   {"COMMENT", {"a note"}},  {"GENRE", {"x", "y", "z"}},
                                   {"COMPOSER", {"Nora Narrator"}}, {"ALBUMARTIST", {"Ann Author"}}};
  const std::vector<std::pair<std::string, std::string>> head = {
      {"Title", "The Book"},  {"Artist/Author", "Ann Author"}, {"Album", "The Album"},
      {"Year", "2001"},       {"Comment", "a note"},            {"Genre #1", "x"},
      {"Genre #2", "y"},      {"Genre #3", "z"},                {"Composer (Narrator?)", "Nora Narrator"}};
  struct Case {
    const char* name;
    Format format;
    const char* file_format;
    const char* tag_type;
    // The items after the fixed head: the album artist repeats the artist's text but is not a
    // "(Raw)" label, so it stays; the date shows as RecordingDate in every format.
    std::vector<std::pair<std::string, std::string>> rest;
  };
  const Case cases[] = {
      {"book.mp3", Format::Mp3, "Mpeg", "Id3v2", {{"AlbumArtist", "Ann Author"}, {"RecordingDate", "2001"}}},
      {"book.m4b", Format::M4a, "Mp4", "Mp4Ilst", {{"AlbumArtist", "Ann Author"}, {"RecordingDate", "2001"}}},
      {"book.m4a", Format::M4a, "Mp4", "Mp4Ilst", {{"AlbumArtist", "Ann Author"}, {"RecordingDate", "2001"}}},
      {"book.flac", Format::Flac, "Flac", "VorbisComments", {{"AlbumArtist", "Ann Author"}, {"RecordingDate", "2001"}}},
      {"book.ogg", Format::Ogg, "Vorbis", "VorbisComments", {{"AlbumArtist", "Ann Author"}, {"RecordingDate", "2001"}}},
      {"book.opus", Format::Opus, "Opus", "VorbisComments", {{"AlbumArtist", "Ann Author"}, {"RecordingDate", "2001"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = fx.make(c.name, c.format, 2.0, props);
    auto r = tag_inspector::inspect_file_tags(path);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->file_path, path);
    EXPECT_EQ(r->file_format, c.file_format);
    EXPECT_EQ(r->duration_seconds, std::optional<std::uint64_t>(2));
    EXPECT_TRUE(r->sample_rate.has_value());
    EXPECT_TRUE(r->bitrate.has_value());
    auto want = with_type(head, c.tag_type);
    // The remaining items come in the tag's stored order, which differs per format: compare
    // them as a set.
    ASSERT_GE(r->tags.size(), want.size());
    std::vector<TagEntry> got_head(r->tags.begin(), r->tags.begin() + static_cast<long>(want.size()));
    EXPECT_EQ(got_head, want);
    std::vector<TagEntry> got_rest(r->tags.begin() + static_cast<long>(want.size()), r->tags.end());
    auto want_rest = with_type(c.rest, c.tag_type);
    auto by_key = [](const TagEntry& a, const TagEntry& b) { return a.key < b.key; };
    std::sort(got_rest.begin(), got_rest.end(), by_key);
    std::sort(want_rest.begin(), want_rest.end(), by_key);
    EXPECT_EQ(got_rest, want_rest);
  }
}

TEST(InspectFileTags, RawTitlesAreListedOnlyWhenTheirTextIsNotShownYet) {
  Fixture fx;
  struct Case {
    const char* name;
    Format format;
    audio::Properties props;
    std::vector<std::pair<std::string, std::string>> want;
    const char* tag_type;
  };
  const Case cases[] = {
      {"one.mp3", Format::Mp3, {{"TITLE", {"A"}}}, {{"Title", "A"}}, "Id3v2"},
      {"two.mp3", Format::Mp3, {{"TITLE", {"A", "B"}}}, {{"Title", "A"}, {"TrackTitle (Raw)", "B"}}, "Id3v2"},
      {"two.flac", Format::Flac, {{"TITLE", {"A", "B"}}}, {{"Title", "A"}, {"TrackTitle (Raw)", "B"}}, "VorbisComments"},
      {"two.m4b", Format::M4a, {{"TITLE", {"A", "B"}}}, {{"Title", "A"}, {"TrackTitle (Raw)", "B"}}, "Mp4Ilst"},
      // An album named like the title is not listed again; an empty title still shows.
      {"same.ogg", Format::Ogg, {{"TITLE", {"A"}}, {"ALBUM", {"A"}}}, {{"Title", "A"}, {"Album", "A"}}, "VorbisComments"},
      {"empty.m4b", Format::M4a, {{"TITLE", {""}}, {"GENRE", {""}}}, {{"Title", ""}, {"Genre #1", ""}}, "Mp4Ilst"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = tag_inspector::inspect_file_tags(fx.make(c.name, c.format, 1.0, c.props));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->tags, with_type(c.want, c.tag_type));
  }
}

// Empty values stored in the file are listed where the accessors and the genre numbering show
// them, and the numbering counts them; other empty items still give no entry.
TEST(InspectFileTags, EmptyStoredValuesAreListedAndCounted) {
  Fixture fx;
  const audio::Properties stored = {{"TITLE", {""}}, {"GENRE", {"", "y"}}, {"ARTIST", {"Ann"}}};
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Title", ""}, {"Artist/Author", "Ann"}, {"Genre #1", ""}, {"Genre #2", "y"}};
  struct Case {
    const char* name;
    Format format;
    const char* tag_type;
  };
  const Case cases[] = {
      {"empty.mp3", Format::Mp3, "Id3v2"},
      {"empty.flac", Format::Flac, "VorbisComments"},
      {"empty.ogg", Format::Ogg, "VorbisComments"},
      {"empty.opus", Format::Opus, "VorbisComments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = fx.make(c.name, c.format, 1.0, {});
    ASSERT_TRUE(audio::set_stored_texts(path, stored));
    auto r = tag_inspector::inspect_file_tags(path);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->tags, with_type(want, c.tag_type));
  }
}

TEST(InspectFileTags, BinaryItemsAndSecondaryTags) {
  Fixture fx;
  // A private frame of 123456 bytes, and one of 0 bytes that gives no entry.
  const std::string bin = fx.make("bin.mp3", Format::Mp3, 1.0, {{"TITLE", {"T"}}});
  ASSERT_TRUE(audio::add_id3v2_private(bin, 123456));
  ASSERT_TRUE(audio::add_id3v2_private(bin, 0));
  // An ID3v1 tag next to the ID3v2 tag.
  const std::string both = fx.make("both.mp3", Format::Mp3, 1.0, {{"TITLE", {"Primary"}}});
  ASSERT_TRUE(audio::add_id3v1(both, "Old Title", "Old Artist"));
  // Only an ID3v1 tag: everything comes from the secondary listing.
  const std::string only_v1 = fx.make("v1.mp3", Format::Mp3, 1.0, {});
  ASSERT_TRUE(audio::add_id3v1(only_v1, "Only", "Someone"));
  ASSERT_TRUE(audio::strip_id3v2(only_v1));

  struct Case {
    std::string path;
    std::vector<TagEntry> want;
  };
  const Case cases[] = {
      {bin, {{"Title", "T", "Id3v2"}, {"Custom: PRIV", "<binary data: 123456 bytes>", "Id3v2"}}},
      {both,
       {{"Title", "Primary", "Id3v2"},
        {"TrackTitle", "Old Title", "Id3v1 (Secondary)"},
        {"TrackArtist", "Old Artist", "Id3v1 (Secondary)"}}},
      {only_v1,
       {{"TrackTitle", "Only", "Id3v1 (Secondary)"}, {"TrackArtist", "Someone", "Id3v1 (Secondary)"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = tag_inspector::inspect_file_tags(c.path);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->tags, c.want);
  }
}

TEST(InspectFileTags, DurationIsWholeSecondsAndNullBelowOne) {
  Fixture fx;
  struct Case {
    const char* name;
    double seconds;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {{"long.flac", 61.7, 61}, {"short.flac", 0.9, std::nullopt}, {"one.flac", 1.0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = tag_inspector::inspect_file_tags(fx.make(c.name, Format::Flac, c.seconds, {}));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->duration_seconds, c.want);
    EXPECT_EQ(r->sample_rate, std::optional<std::uint32_t>(44100));
    EXPECT_TRUE(r->tags.empty());
    // null, not a missing key, in the command's JSON.
    const auto j = nlohmann::json::parse(platform::json::to_text(r.value()));
    ASSERT_TRUE(j.contains("duration_seconds"));
    EXPECT_EQ(j["duration_seconds"].is_null(), !c.want.has_value());
  }
}

// A preallocated or half-downloaded file is mostly zeros: without audio near its start (or near
// its end) the file is not searched for it to its other end, which takes minutes at this size,
// but answers at once with the tags it holds and no duration. The files are sparse: they take
// no room on the disk.
TEST(InspectFileTags, AHugeFileOfZerosAnswersAtOnce) {
  Fixture fx;
  constexpr std::uintmax_t kSize = 8ull << 30;
  // An ID3v2.3 tag with one title frame, as a download would have written first.
  const std::string title = "Zero Book";
  const std::size_t body = 1 + title.size();
  const std::string frame = "TIT2" + std::string{'\0', '\0', static_cast<char>(body >> 8), static_cast<char>(body & 0xff),
                                                 '\0', '\0', '\0'} + title;
  const std::string id3 = std::string("ID3\x03\x00\x00", 6) +
                          std::string{'\0', '\0', static_cast<char>(frame.size() >> 7),
                                      static_cast<char>(frame.size() & 0x7f)} +
                          frame;
  // An ID3v1 tag as TagLib writes it, taken from the end of a small file.
  const auto small = fx.dir.path() / "small.mp3";
  std::ofstream(small, std::ios::binary) << id3 << std::string(4096, '\0');
  const bool v1_added = audio::add_id3v1(small, "End Title", "End Artist");
  std::ifstream v1_in(small, std::ios::binary);
  v1_in.seekg(-128, std::ios::end);
  std::string id3v1(128, '\0');
  v1_in.read(id3v1.data(), 128);
  // Zeros between `head` and `tail`.
  auto zeros = [&](const char* name, const std::string& head, const std::string& tail = "") {
    const auto path = fx.dir.path() / name;
    std::ofstream(path, std::ios::binary) << head;
    std::filesystem::resize_file(path, kSize - tail.size());
    std::ofstream(path, std::ios::binary | std::ios::app) << tail;
    return path.string();
  };
  // A real recording, then zeros: a download cut off.
  auto cut_off = [&](const char* name, Format format) {
    const std::string path = fx.make(name, format, 1.0, {{"TITLE", {"Half Book"}}});
    std::filesystem::resize_file(path, kSize);
    return path;
  };
  struct Case {
    std::string path;
    std::string file_format;
    std::vector<TagEntry> want;
  };
  ASSERT_TRUE(v1_added && v1_in && id3v1.starts_with("TAG"));
  const Case cases[] = {
      {zeros("part1.mp3", ""), "Mpeg", {}},
      {zeros("tagged.mp3", id3), "Mpeg", {{"Title", "Zero Book", "Id3v2"}}},
      {zeros("both.mp3", id3, id3v1),
       "Mpeg",
       {{"Title", "Zero Book", "Id3v2"},
        {"TrackTitle", "End Title", "Id3v1 (Secondary)"},
        {"TrackArtist", "End Artist", "Id3v1 (Secondary)"}}},
      {cut_off("half.mp3", Format::Mp3), "Mpeg", {{"Title", "Half Book", "Id3v2"}}},
      {cut_off("half.ogg", Format::Ogg), "Vorbis", {{"Title", "Half Book", "VorbisComments"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto started = std::chrono::steady_clock::now();
    auto r = tag_inspector::inspect_file_tags(c.path);
    // A normal read takes milliseconds, a search of the whole file minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->file_format, c.file_format);
    EXPECT_EQ(r->duration_seconds, std::nullopt);
    // The encoder's own items follow the title in a recording.
    ASSERT_GE(r->tags.size(), c.want.size());
    EXPECT_EQ(std::vector<TagEntry>(r->tags.begin(), r->tags.begin() + static_cast<long>(c.want.size())), c.want);
  }
}

TEST(InspectFileTags, UnreadableFilesFailWithTheReadersText) {
  Fixture fx;
  const auto text_file = fx.dir.path() / "notes.txt";
  const auto fake_mp3 = fx.dir.path() / "fake.flac";
  {
    std::FILE* f = std::fopen(text_file.c_str(), "w");
    std::fputs("hello", f);
    std::fclose(f);
    f = std::fopen(fake_mp3.c_str(), "w");
    std::fputs("this is not audio at all, only some text", f);
    std::fclose(f);
  }
  // Only regular files are opened: a FIFO would wait for a writer, /dev/zero never ends.
  const auto fifo = fx.dir.path() / "pipe.mp3";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto zero = fx.dir.path() / "zero.flac";
  std::filesystem::create_symlink("/dev/zero", zero);
  // A real MP3 under an unknown extension is not sniffed.
  const std::string disguised = fx.make("audio.bin", Format::Mp3, 1.0, {{"TITLE", {"T"}}});
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {(fx.dir.path() / "missing.mp3").string(), "No such file or directory"},
      {text_file.string(), "No audio format is known for the file extension \"txt\""},
      {disguised, "No audio format is known for the file extension \"bin\""},
      {fake_mp3.string(), "The file could not be read as Flac audio"},
      {fx.dir.path().string(), "Is a directory"},
      {fifo.string(), "not a regular file"},
      {zero.string(), "not a regular file"},
      {"/dev/zero", "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = tag_inspector::inspect_file_tags(c.path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.want);
  }
}

}  // namespace

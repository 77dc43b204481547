// List thumbnails: pictures made at test time with ImageMagick come back as JPEGs whose long side
// is at most 200 pixels; what is no JPEG or PNG, or has more pixels than a cover, is refused
// before anything is decoded.
#include "platform/image.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "platform/fs.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace {

namespace image = platform::image;

// The width and height in a JPEG's first frame header.
std::optional<std::pair<int, int>> jpeg_size(const std::string& b) {
  for (std::size_t i = 2; i + 9 <= b.size();) {
    const auto u = [&](std::size_t k) { return static_cast<unsigned char>(b[k]); };
    if (u(i) != 0xff) return std::nullopt;
    const unsigned marker = u(i + 1);
    if (marker == 0xc0 || marker == 0xc2) return std::pair{(u(i + 7) << 8) | u(i + 8), (u(i + 5) << 8) | u(i + 6)};
    i += 2 + ((u(i + 2) << 8) | u(i + 3));
  }
  return std::nullopt;
}

std::string made(const test_support::TempDir& dir, const std::string& name, const std::string& size,
                 const std::string& interlace) {
  const auto path = dir.path() / name;
  auto run = platform::process::run({"convert", "-size", size, "gradient:red-blue", "-interlace", interlace, path.string()});
  EXPECT_TRUE(run.ok() && run->code == 0) << name;
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Thumbnail, ScaledToTheLongSideNeverEnlarged) {
  test_support::TempDir dir;
  struct Case {
    const char* name;
    const char* size;
    const char* interlace;
    std::pair<int, int> want;
  } cases[] = {
      {"wide.png", "640x480", "None", {200, 150}},
      {"tall.jpg", "100x300", "None", {67, 200}},
      {"progressive.jpg", "1000x1000", "Plane", {200, 200}},
      {"small.png", "50x40", "None", {50, 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string picture = made(dir, c.name, c.size, c.interlace);
    auto small = image::thumbnail(picture);
    ASSERT_TRUE(small.ok()) << small.error();
    EXPECT_EQ(small->mime_type, "image/jpeg");
    EXPECT_EQ(jpeg_size(small->bytes), c.want);
    // The same read from the file in pieces.
    auto fd = platform::fs::open_regular_file(dir.path() / c.name, 1u << 20);
    ASSERT_TRUE(fd.ok()) << fd.error();
    auto from_file = image::thumbnail_of_file(fd.value(), 1u << 20);
    ASSERT_TRUE(from_file.ok()) << from_file.error();
    EXPECT_EQ(jpeg_size(from_file->bytes), c.want);
  }
}

TEST(Thumbnail, RefusedBeforeDecoding) {
  test_support::TempDir dir;
  // A PNG header naming a picture of 100,000 by 100,000 pixels, and a JPEG cut before its frame.
  const std::string huge_png = std::string("\x89PNG\r\n\x1A\n\0\0\0\x0dIHDR\0\x01\x86\xa0\0\x01\x86\xa0\x08\x02\0\0\0", 29);
  const std::string cut_jpeg = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10);
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"text", "just some words", "Not a JPEG or PNG picture"},
      {"webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "Not a JPEG or PNG picture"},
      {"cut jpeg", cut_jpeg, "Not a JPEG or PNG picture"},
      {"huge png", huge_png, "The picture is too large to decode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = image::thumbnail(c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.want);
  }
  // A file larger than the caller allows is not read past that.
  const std::string picture = made(dir, "big.png", "640x480", "None");
  auto fd = platform::fs::open_regular_file(dir.path() / "big.png", 1u << 20);
  ASSERT_TRUE(fd.ok());
  auto r = image::thumbnail_of_file(fd.value(), 100);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "larger than 100 bytes");
}

}  // namespace

// Pure rules of the cover commands: which bytes count as a picture the server accepts, and what
// an address says about its picture's size.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "commands/covers.h"

namespace {

using commands::covers::cover_image_type;
using commands::covers::size_from_url;

// The lengths are passed explicitly because the RIFF rows hold zero bytes, at which a plain C
// string would end. Those two rows share their first eight bytes, so WEBP against WAVE in bytes 8
// to 11 decides between a type and none. The first two bytes of a JPEG alone are too few.
TEST(CoverImageType, OnlyJpegPngAndWebpByTheirFirstBytes) {
  struct Case {
    std::string bytes;
    std::optional<std::string> want;
  } cases[] = {
      {std::string("\xFF\xD8\xFF\xE0rest", 8), "image/jpeg"},
      {std::string("\x89PNG\r\n\x1A\nrest", 12), "image/png"},
      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
      {std::string("RIFF\x10\x00\x00\x00WAVEfmt ", 16), std::nullopt},
      {"GIF89a....", std::nullopt},  // the server refuses GIF covers
      {"<!DOCTYPE html><html>", std::nullopt},
      {std::string("\xFF\xD8", 2), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cover_image_type(c.bytes), c.want) << c.bytes;
}

TEST(SizeFromUrl, StatedSizesOnlyElseZero) {
  using Size = std::pair<std::uint32_t, std::uint32_t>;
  // One number after _SL or _SX stands for both sides, so _SL500_ gives 500 by 500, while _SL_
  // without digits gives 0 by 0. Digits around an x are not enough: a9x9 and 99999999x2 both give
  // zero.
  struct Case {
    std::string url;
    Size want;
  } cases[] = {
      {"https://m.media-amazon.com/images/I/51abc._SL500_.jpg", {500, 500}},
      {"https://m.media-amazon.com/images/I/51abc._SX300_.jpg", {300, 300}},
      {"https://m.media-amazon.com/images/I/51abc._SL_.jpg", {0, 0}},
      {"https://is1-ssl.mzstatic.com/image/thumb/Music/v4/aa/600x600bb.jpg", {600, 600}},
      {"https://is1-ssl.mzstatic.com/image/thumb/x/1400x1200.jpg", {1400, 1200}},
      {"https://books.google.com/books/content?id=x&zoom=1", {0, 0}},
      {"https://covers.example/box.jpg", {0, 0}},
      {"https://covers.example/a9x9.jpg", {0, 0}},
      {"https://covers.example/99999999x2.jpg", {0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(size_from_url(c.url), c.want) << c.url;
}

}  // namespace

// Small pictures for lists: a JPEG or PNG picture decoded at a reduced size and written again
// as a JPEG whose long side is at most kThumbnailSide pixels. A picture file is read in pieces,
// and a JPEG is decoded straight at about the size wanted, so memory stays near the size of the
// thumbnail whatever the picture's size. Any thread may call these; at most two pictures are
// decoded at once in the process (others wait), which bounds the memory of a batch.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform::image {

// The long side of a thumbnail, in pixels.
inline constexpr int kThumbnailSide = 200;

struct Thumbnail {
  std::string bytes;  // a JPEG picture
  std::string mime_type = "image/jpeg";
};

// The thumbnail of a JPEG or PNG picture (a smaller one is not enlarged, only written again).
// Fails with "Not a JPEG or PNG picture", "The picture is too large to decode" (more pixels
// than a cover has) or the decoder's text.
Result<Thumbnail> thumbnail(std::string_view picture);

// As thumbnail(), for the picture read from fd (taken over and closed) in pieces, at most
// max_bytes of it. Fails as above, with the system's text or with "larger than N bytes".
Result<Thumbnail> thumbnail_of_file(int fd, std::size_t max_bytes);

}  // namespace platform::image

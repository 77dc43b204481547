#include "platform/image.h"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "platform/fs.h"
#include "platform/limiter.h"

namespace platform::image {
namespace {

// What is decoded at once in the process, in MiB of decoded pixels: a batch of thumbnails waits
// here rather than holding every full-size picture at the same time.
constexpr std::size_t kDecodeBudgetMiB = 64;
// A baseline JPEG is decoded at down to an eighth of each side, so it may have more pixels than
// a PNG, which is decoded whole before it is scaled, or a progressive JPEG, whose coefficients
// for the whole picture are kept until its last scan.
constexpr std::uint64_t kMaxScaledPixels = 400'000'000;
constexpr std::uint64_t kMaxWholePixels = 16'000'000;
// How much of a picture's start is read to find its size (a JPEG may open with large metadata).
constexpr std::size_t kHeadBytes = 1u << 20;
constexpr std::size_t kChunk = 256u << 10;
constexpr const char* kQuality = "80";
constexpr const char* kUndecodable = "The picture could not be decoded";

enum class Type { Jpeg, Png };

struct Header {
  Type type;
  std::uint32_t width = 0, height = 0;
  bool progressive = false;  // a JPEG in several scans
};

Limiter& decode_budget() {
  static Limiter budget(kDecodeBudgetMiB);
  return budget;
}

std::uint32_t be16(std::string_view b, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 8) |
         static_cast<unsigned char>(b[at + 1]);
}
std::uint32_t be32(std::string_view b, std::size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }

// The frame size of a JPEG: its first start-of-frame segment, found by walking the segments.
std::optional<Header> jpeg_header(std::string_view b) {
  std::size_t i = 2;
  while (i + 4 <= b.size()) {
    if (static_cast<unsigned char>(b[i]) != 0xff) return std::nullopt;
    const unsigned marker = static_cast<unsigned char>(b[i + 1]);
    if (marker == 0xff) {  // fill byte
      ++i;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd8)) {  // markers without a length
      i += 2;
      continue;
    }
    const bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
    if (frame) {
      if (i + 9 > b.size()) return std::nullopt;
      const bool progressive = marker == 0xc2 || marker == 0xc6 || marker == 0xca || marker == 0xce;
      return Header{Type::Jpeg, be16(b, i + 7), be16(b, i + 5), progressive};
    }
    i += 2 + be16(b, i + 2);
  }
  return std::nullopt;
}

// The type and size a picture's first bytes show; none for anything but a JPEG or PNG whose
// size is in those bytes.
std::optional<Header> header(std::string_view b) {
  if (b.starts_with("\xFF\xD8\xFF")) return jpeg_header(b);
  if (b.size() >= 24 && b.starts_with("\x89PNG\r\n\x1A\n") && b.substr(12, 4) == "IHDR") {
    return Header{Type::Png, be32(b, 16), be32(b, 20), false};
  }
  return std::nullopt;
}

// The size with the long side brought down to kThumbnailSide (never enlarged, never below 1).
std::pair<int, int> scaled(std::uint32_t w, std::uint32_t h) {
  const std::uint32_t side = static_cast<std::uint32_t>(kThumbnailSide);
  if (w <= side && h <= side) return {static_cast<int>(w), static_cast<int>(h)};
  auto part = [&](std::uint32_t a, std::uint32_t b) {
    const std::uint64_t v = (static_cast<std::uint64_t>(a) * side + b / 2) / b;
    return static_cast<int>(v < 1 ? 1 : v);
  };
  return w >= h ? std::pair{static_cast<int>(side), part(h, w)} : std::pair{part(w, h), static_cast<int>(side)};
}

// One picture being decoded at the thumbnail's size; the pieces come through write().
class Decoder {
 public:
  explicit Decoder(const Header& h) {
    loader_ = gdk_pixbuf_loader_new_with_type(h.type == Type::Jpeg ? "jpeg" : "png", &error_);
    if (!loader_) return;
    const auto [w, h2] = scaled(h.width, h.height);
    gdk_pixbuf_loader_set_size(loader_, w, h2);
  }
  ~Decoder() {
    if (loader_) {
      if (!closed_) gdk_pixbuf_loader_close(loader_, nullptr);
      g_object_unref(loader_);
    }
    if (error_) g_error_free(error_);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  bool write(std::string_view piece) {
    return loader_ && gdk_pixbuf_loader_write(loader_, reinterpret_cast<const guchar*>(piece.data()),
                                              piece.size(), &error_);
  }

  // The thumbnail of what was written, as a JPEG.
  Result<Thumbnail> finish() {
    if (!loader_) return failure();
    closed_ = true;
    if (!gdk_pixbuf_loader_close(loader_, &error_)) return failure();
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader_);  // owned by the loader
    if (!pixbuf) return Err{std::string(kUndecodable)};
    GdkPixbuf* flat = nullptr;
    if (gdk_pixbuf_get_has_alpha(pixbuf)) {
      // Transparent parts show on white, as the page shows a picture.
      flat = gdk_pixbuf_composite_color_simple(pixbuf, gdk_pixbuf_get_width(pixbuf),
                                               gdk_pixbuf_get_height(pixbuf), GDK_INTERP_BILINEAR, 255, 8,
                                               0xffffff, 0xffffff);
      if (!flat) return Err{std::string(kUndecodable)};
    }
    gchar* buffer = nullptr;
    gsize size = 0;
    const gboolean saved = gdk_pixbuf_save_to_buffer(flat ? flat : pixbuf, &buffer, &size, "jpeg", &error_,
                                                     "quality", kQuality, nullptr);
    if (flat) g_object_unref(flat);
    if (!saved) return failure();
    Thumbnail out;
    out.bytes.assign(buffer, size);
    g_free(buffer);
    return out;
  }

  Err failure() const { return Err{std::string(error_ ? error_->message : kUndecodable)}; }

 private:
  GdkPixbufLoader* loader_ = nullptr;
  GError* error_ = nullptr;
  bool closed_ = false;
};

bool scaled_while_decoded(const Header& h) { return h.type == Type::Jpeg && !h.progressive; }

// The header of a picture, checked against the pixel limits.
Result<Header> checked_header(std::string_view head) {
  auto h = header(head);
  if (!h) return Err{std::string("Not a JPEG or PNG picture")};
  const std::uint64_t pixels = static_cast<std::uint64_t>(h->width) * h->height;
  if (pixels == 0) return Err{std::string("Not a JPEG or PNG picture")};
  if (pixels > (scaled_while_decoded(*h) ? kMaxScaledPixels : kMaxWholePixels)) {
    return Err{std::string("The picture is too large to decode")};
  }
  return *h;
}

// The share of the decode budget a picture takes, in MiB: its decoded pixels (a baseline JPEG's
// at an eighth of each side, where the decoder starts), or a progressive JPEG's coefficients
// (two bytes for each of three components).
std::size_t budget_units(const Header& h) {
  const std::uint64_t pixels = static_cast<std::uint64_t>(h.width) * h.height;
  const std::uint64_t bytes = scaled_while_decoded(h) ? pixels / 64 * 4 : pixels * (h.progressive ? 6 : 4);
  return static_cast<std::size_t>(bytes >> 20) + 1;
}

// Holds a share of the decode budget; a large share's pixels, freed once the decode is done, are
// handed back to the system before the share is released. Without that the allocator keeps
// them in the arena of each thread that decoded, and a batch on many threads holds many
// full-size pictures' worth of memory long after it decoded them.
class Budget {
 public:
  explicit Budget(const Header& h) : units_(budget_units(h)), hold_(decode_budget().hold(units_)) {}
  ~Budget() {
    if (units_ >= kTrimFromMiB) ::malloc_trim(0);
  }
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

 private:
  static constexpr std::size_t kTrimFromMiB = 4;
  std::size_t units_;
  Limiter::Hold hold_;
};

// Reads up to n bytes into out (appending); false on a read error, with errno kept.
bool read_some(int fd, std::string& out, std::size_t n) {
  const std::size_t start = out.size();
  out.resize(start + n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out.data() + start + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      out.resize(start + got);
      return false;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(start + got);
  return true;
}

}  // namespace

Result<Thumbnail> thumbnail(std::string_view picture) {
  auto h = checked_header(picture.substr(0, kHeadBytes));
  if (!h) return Err{h.error()};
  Budget budget(h.value());  // outlives the decoder
  Decoder decoder(h.value());
  for (std::size_t at = 0; at < picture.size(); at += kChunk) {
    if (!decoder.write(picture.substr(at, kChunk))) return decoder.failure();
  }
  return decoder.finish();
}

Result<Thumbnail> thumbnail_of_file(int fd, std::size_t max_bytes) {
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::string piece;
  if (!read_some(fd, piece, kHeadBytes)) return Err{std::string(std::strerror(errno))};
  if (piece.size() > max_bytes) return Err{fs::too_large_text(max_bytes)};
  auto h = checked_header(piece);
  if (!h) return Err{h.error()};
  Budget budget(h.value());  // outlives the decoder
  Decoder decoder(h.value());
  std::size_t total = 0;
  while (!piece.empty()) {
    total += piece.size();
    if (total > max_bytes) return Err{fs::too_large_text(max_bytes)};
    if (!decoder.write(piece)) return decoder.failure();
    piece.clear();
    if (!read_some(fd, piece, kChunk)) return Err{std::string(std::strerror(errno))};
  }
  return decoder.finish();
}

}  // namespace platform::image

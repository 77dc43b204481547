// The page's cover commands: a book's picture for the list and the detail panel, the online cover
// options, and setting a book's cover from an address or a file. Pictures the user sets are stored
// in the cover cache under "cover_" + the book's id, the cover the push uploads; pictures fetched
// only for display are cached under keys of their own, so a second look sends nothing. Which books
// came from the server and which from local folders is learnt from the import and scan answers
// (and the item cache). Any thread may call any function; the book registry has its own lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/record.h"
#include "platform/result.h"
#include "scanner/types.h"

namespace commands::covers {

// The width asked of the server for a list thumbnail (twice the row's picture, for sharp screens).
inline constexpr int kThumbnailWidth = 112;

// Notes the books of an import from the server: their ids are server item ids.
void remember_server_books(const std::vector<std::string>& ids);
void remember_server_books(const std::vector<scanner::types::BookGroup>& groups);
// Notes the books of a folder scan or import: each book's folder is its first file's folder.
void remember_local_books(const std::vector<scanner::types::BookGroup>& groups);

// The book's picture as the page reads it: JSON null, or {"data": [bytes], "mime_type": text,
// "size_kb": number}. In order: the cover set for the book; for a server book the server's cover
// (small when `thumbnail`); for a local book its folder's cover file; the image at `cover_url`
// (http or https). With `thumbnail` every source's picture comes scaled down to a list
// thumbnail (platform/image.h; a picture of at most 24 KB as it is), and one that cannot be
// scaled counts as absent. Each fetched picture is cached. Fails only when the answer cannot be
// written.
platform::Result<std::string> get_cover_for_group(const std::string& group_id,
                                                  const std::optional<std::string>& cover_url, bool thumbnail);

// A cover option's picture for the page to show (the page may not load outside addresses): the
// answer of get_cover_for_group for the picture at url (http or https), cached under the address.
// Fails with the download's text, or when the bytes are no JPEG, PNG or WebP picture.
platform::Result<std::string> get_cover_preview(const std::string& url);

// One cover the user may pick.
struct CoverOption {
  std::string url;
  std::string source;
  std::uint32_t width = 0;   // 0 when unknown
  std::uint32_t height = 0;  // 0 when unknown
  std::string size_estimate;
  bool operator==(const CoverOption&) const = default;
};

// The covers the server's cover search finds with its providers and those the enabled custom
// providers name, each address once, in that order. The ISBN is searched for when there is no
// title. Never fails: a source that fails or is slow (15 s) gives nothing.
std::vector<CoverOption> search_cover_options(const std::optional<std::string>& title,
                                              const std::optional<std::string>& author,
                                              const std::optional<std::string>& isbn);

// Downloads the image at url (http or https, at most an image's size) and stores it as the book's
// cover. Fails with the download's text or when the bytes are no JPEG, PNG or WebP picture.
platform::Status download_cover_from_url(const std::string& group_id, const std::string& url);

// Reads the regular file at image_path (at most an image's size; a FIFO or device is refused
// without waiting) and stores it as the book's cover. Fails with a text naming the problem.
platform::Status set_cover_from_file(const std::string& group_id, const std::string& image_path);

// The picture type the first bytes show among those the server accepts (JPEG, PNG, WebP), or absent.
std::optional<std::string> cover_image_type(std::string_view bytes);

// Width and height an address states itself (Audible "._SL500_.", iTunes "600x600bb"), else 0.
std::pair<std::uint32_t, std::uint32_t> size_from_url(std::string_view url);

namespace testing {
// Forgets every remembered book and every server cover known to be missing.
void forget_books();
}  // namespace testing

constexpr auto describe(platform::record::Tag<CoverOption>) {
  using namespace platform::record;
  using T = CoverOption;
  return fields<T>("CoverOption", field("url", &T::url, required), field("source", &T::source, required),
                   field("width", &T::width, required), field("height", &T::height, required),
                   field("size_estimate", &T::size_estimate, required));
}

}  // namespace commands::covers

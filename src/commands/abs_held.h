// What the server held for each item when this process last read it (the library import, or an
// item read just before an update), and the media update that carries only what a book changed
// from those values, so that a push never rewrites what nobody touched. Any thread may call any
// function; the store lives for the whole process, is created on first use and is guarded by its
// own mutex, which is held only to find, copy or replace one entry, never during a request.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/abs.h"
#include "config/config.h"
#include "platform/http.h"
#include "platform/result.h"
#include "scanner/types.h"

namespace commands::abs {

// The members of one item a media update may change, as the server holds them: names one entry
// per person, series with their sequences as text, tags from the item (else its media).
struct ServerValues {
  std::optional<std::string> title, subtitle, description, publisher, published_year, isbn;
  std::vector<std::string> authors;
  std::vector<std::string> narrators;
  std::vector<SeriesInfo> series;
  std::vector<std::string> genres;
  std::vector<std::string> tags;
};

// The values of a decoded server item (its lists as sent; nothing cleaned).
ServerValues server_values_of(const AbsFullItem& item);

// Remembers what the server at `server` (its address) holds for the item, replacing what was
// remembered before.
void remember_server_values(const std::string& server, const std::string& item_id, ServerValues values);
// What was remembered for the item of that server, or nothing.
std::optional<ServerValues> remembered_server_values(const std::string& server, const std::string& item_id);
// Forgets everything remembered (for tests).
void forget_server_values();

// The authors, narrators and series lists of items, read in bulk (POST /api/items/batch/get).
struct NameLists {
  std::vector<AbsAuthor> authors;
  std::vector<std::string> narrators;
  std::vector<AbsSeries> series;
};
// Why reading from the server failed: the text, and the status when the server answered.
struct ReadFailure {
  std::string reason;
  std::optional<int> status;
};
// Ids per request of the bulk read, and requests in flight at once.
inline constexpr std::size_t kBatchIds = 100;
inline constexpr std::size_t kBatchesInFlight = 4;
// The lists of every id the server still has, in bulk requests of kBatchIds, each answer read
// into these lists as it arrives. An id a bulk answer leaves out is then read on its own
// (GET /api/items/{id}); one the server answers 404 (or with an unreadable item) is missing from
// the map. Fails with the first request that failed ("Status <code> <reason>", the transport
// error, or the bulk answer's decoding error).
std::variant<std::unordered_map<std::string, NameLists>, ReadFailure> fetch_name_lists(
    const platform::http::Client& client, const config::Config& settings, const std::vector<std::string>& ids);

// A text of names cut at "," and "&", trimmed, empty pieces dropped; a run of pieces that
// together spell one of the known names (with their separators) stays that one name.
std::vector<std::string> split_names(std::string_view text, const std::vector<std::string>& known = {});

// The "authors" member of a media update: {"id": "new-<n>", "name"} per name, numbered from 1
// (the server reads only the names; plain strings would remove every author).
nlohmann::json author_entries(const std::vector<std::string>& names);

// The media update of a book against what the server holds: only the members that differ
// ("metadata" with them, top-level "tags"), and the values the server holds once it took them.
// An untouched member is left out: an unset optional text, an empty genre or tag list, a name
// text equal to the held names joined with ", ", an unchanged series list. A book's series list
// (else its series text) takes the place of the first held series, the other held series staying
// with their sequences; a book without any series has none. `body` is an empty object when
// nothing differs.
struct MediaChanges {
  nlohmann::json body = nlohmann::json::object();
  ServerValues after;
  bool empty() const { return body.empty(); }
};
MediaChanges media_changes(const BookMetadata& book, const ServerValues& held);

}  // namespace commands::abs

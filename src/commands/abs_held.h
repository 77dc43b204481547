// What the server held for each item when this process last read it (the library import, or an
// item read just before an update), and the media update that carries only what a book changed
// from those values, so that a push never rewrites what nobody touched. Any thread may call any
// function; the store lives for the whole process, is created on first use and is guarded by its
// own mutex, which is held only to find, copy or replace one entry, never during a request.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/abs.h"
#include "config/config.h"
#include "platform/http.h"
#include "platform/reach.h"
#include "platform/record.h"
#include "platform/result.h"
#include "scanner/types.h"

namespace commands::abs {

// The members of one item a media update may change, as the server holds them: names one entry
// per person, series with their sequences as text, tags from the item (else its media).
struct ServerValues {
  std::optional<std::string> title, subtitle, description, publisher, published_year, isbn, asin, language;
  std::optional<bool> explicit_, abridged;
  std::vector<std::string> authors;
  std::vector<std::string> narrators;
  std::vector<SeriesInfo> series;
  std::vector<std::string> genres;
  std::vector<std::string> tags;
};

// The values of a decoded server item (its lists as sent; nothing cleaned).
ServerValues server_values_of(const AbsFullItem& item);

// Names of people, compared as written.
using KnownNames = std::unordered_set<std::string>;
// Every author and narrator name remembered for the items of `server`.
KnownNames remembered_names(const std::string& server);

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

// What the server holds for every id it still has, read in requests of kBatchIds (ids it does
// not know are missing from the map). Fails as fetch_name_lists does.
using ServerValuesRead = std::variant<std::unordered_map<std::string, ServerValues>, ReadFailure>;
ServerValuesRead fetch_server_values(const platform::http::Client& client, const config::Config& settings,
                                     const std::vector<std::string>& ids);
// The same read, handing each request's ids and answer (or failure) to on_run as it comes, on
// the calling thread, one at a time. With a watch, the requests go through it (platform/reach.h).
void read_server_values(const platform::http::Client& client, const config::Config& settings,
                        const std::vector<std::string>& ids,
                        const std::function<void(const std::vector<std::string>& asked, ServerValuesRead read)>& on_run,
                        platform::reach::Watch* watch = nullptr);

// The people a typed name text stands for: a run of pieces between "," and "&" that spells one
// of the known names (with its separators) stays that one name; the rest is split as the local
// scan splits credits (normalize::split_people: "Surname, Given" stays one person, " & " and
// "; " separate, commas only between full names). Trimmed, empty pieces dropped.
std::vector<std::string> split_names(std::string_view text, const KnownNames& known = {});

// The members of a bulk answer that its reader keeps, as compact JSON text: the "libraryItems"
// list, and of each item its "id", "tags" and "media" with only the media's "metadata" and "tags"
// (a value of another shape than expected is kept whole). Everything else is passed over without
// being decoded: an expanded item is mostly audio files, chapters and library files. Nullopt when
// the text's structure is broken (an unterminated string, brackets that do not match, a value
// that is no JSON value): the caller then reads the whole text, which reports the fault.
std::optional<std::string> kept_of_batch_answer(std::string_view text);

// The "authors" member of a media update: {"id": "new-<n>", "name"} per name, numbered from 1
// (the server reads only the names; plain strings would remove every author).
nlohmann::json author_entries(const std::vector<std::string>& names);

// Where a pushed book came from. A book loaded from the server holds every value the server had,
// so an empty list or an unticked box on it is the user's clearing; a book from a local scan
// holds only what its files said, so there an empty list, no series or no box means "no value".
enum class BookKind { Server, Local };

// The push rule: the media update of a book against what the server holds, carrying only the
// members that differ ("metadata" with them, top-level "tags"), and the values the server holds
// once it took them. Per member:
// - title: sent when not empty (an empty title would blank the server's);
// - subtitle, description, publisher, publishedYear, isbn, asin, language: sent when set, "" clears;
// - explicit, abridged: sent when set; on a server book an unset box is false;
// - authors, narrators: the book's list when its text is empty, that list joined with ", " or
//   its first name alone,
//   the held names when the text is theirs joined, else the text split by split_names with the
//   known names (plus the held and the book's own). Authors are never emptied; a narrator text
//   of "" empties the narrators;
// - series: `all_series` is the whole list (a series it leaves out is removed); without it a
//   series text takes the place of the first held series, the others kept; a book with neither
//   sends an empty list when it is a server book and nothing when it is a local one;
// - genres, tags: sent when they differ; an empty list only for a server book.
// `body` is an empty object when nothing differs.
struct MediaChanges {
  nlohmann::json body = nlohmann::json::object();
  ServerValues after;
  bool empty() const { return body.empty(); }
};
MediaChanges media_changes(const BookMetadata& book, const ServerValues& held, BookKind kind,
                           const KnownNames& known = {});

// ---- record declarations ----

constexpr auto describe(platform::record::Tag<ServerValues>) {
  using namespace platform::record;
  using T = ServerValues;
  return fields<T>("ServerValues", field("title", &T::title), field("subtitle", &T::subtitle),
                   field("description", &T::description), field("publisher", &T::publisher),
                   field("published_year", &T::published_year), field("isbn", &T::isbn), field("asin", &T::asin),
                   field("language", &T::language), field("explicit", &T::explicit_),
                   field("abridged", &T::abridged), field("authors", &T::authors),
                   field("narrators", &T::narrators), field("series", &T::series), field("genres", &T::genres),
                   field("tags", &T::tags));
}

}  // namespace commands::abs

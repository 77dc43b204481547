// Writing edited books back to the Audiobookshelf server: the media update body, the in-memory
// listing of the server library (kept 300 s, shared by consecutive pushes), the matching of local
// paths to server items, and the two push commands (local books by path, imported books by id).
// Any thread may call any function. The listing cache is created on first use and guarded by its
// own mutex, which is held only to test, copy, replace or drop the listing, never during a request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "main/events.h"
#include "platform/http.h"
#include "platform/reach.h"
#include "platform/record.h"
#include "platform/result.h"
#include "scanner/types.h"

#include "commands/abs.h"  // the server's wire records, AbsLibraryItem and AbsItemsResponse among them

namespace commands::abs {

// ---- media update body ----

// The JSON body of PATCH /api/items/{id}/media for a local book against a server that holds
// nothing: the push rule (media_changes, BookKind::Local) with the tag policy applied to the tags;
// "metadata" is always present. Pure; never fails.
nlohmann::json build_update_payload(const scanner::types::BookMetadata& metadata);

// ---- library listing and matching ----

// Normalized server path -> item, and item name (last path part) -> the keys ending in it.
struct Listing {
  std::unordered_map<std::string, AbsLibraryItem> by_path;
  std::unordered_map<std::string, std::vector<std::string>> by_name;
};
using ListingPtr = std::shared_ptr<const Listing>;

// Trimmed, back-slashes turned into "/", trailing slashes removed ("/" stays "/").
std::string normalize_path(std::string_view path);

// A listing of the given items: keyed by normalized path, empty keys left out, a later item
// replacing an earlier one with the same key.
Listing make_listing(const std::vector<AbsLibraryItem>& items);

// The server item a (normalized) local path stands for: the exact key, else the one item whose
// path ends in the book-folder part of the path (a whole path part, not a part of a name), else
// the nearest ancestor folder. Nothing when none matches; an error naming the candidates when
// the book-folder part names several items and no ancestor matches.
platform::Result<std::optional<AbsLibraryItem>> find_matching_item(std::string_view path, const Listing& listing);

// The listing of the configured library: the held one while fewer than 300 whole seconds old,
// else downloaded in pages of 200 and stored. Emits "push_progress" "fetching" events. Fails with
// the request or decode error (the held listing stays), or when the server repeats a page.
platform::Result<ListingPtr> fetch_abs_library_items_with_progress(const platform::http::Client& client,
                                                                   const config::Config& settings,
                                                                   const events::Window& window);

// Forgets the held listing; answers "Library cache cleared".
std::string clear_abs_library_cache();

// ---- push of local books ----

struct PushItem {
  std::string path;
  scanner::types::BookMetadata metadata;
  std::string group_id;
  bool cover = false;  // the user set a cover for the book: it goes up with it
};
struct PushRequest {
  std::vector<PushItem> items;
};
struct PushFailure {
  std::string path;
  std::string reason;
  std::optional<std::uint16_t> status;
};
struct PushResult {
  std::uint64_t updated = 0;
  std::uint64_t unchanged = 0;  // matched books with nothing to change (no cover either)
  std::vector<std::string> unmatched;
  std::vector<PushFailure> failed;  // books the server refused, or whose update failed otherwise
  std::uint64_t covers_uploaded = 0;
  std::vector<std::string> not_sent;  // paths of matched books whose update never reached the server
  std::optional<std::string> stopped;  // why sending stopped early (unreachable server, cancel)
};

// What the server said to a media update with a 2xx status.
enum class UpdateOutcome { Updated, Unchanged, NotUpdated };
// A media update that got no 2xx answer or an unreadable one.
struct UpdateFailure {
  std::string reason;
  std::optional<std::uint16_t> status;
};

// Sends the media update of one item. Updated for "updated": true, Unchanged when the 2xx reply
// has no "updated" (or null: the server leaves it out when nothing changed), NotUpdated for false;
// a failure with "Status <code> <reason>" for another status, or the transport/decode error.
std::variant<UpdateOutcome, UpdateFailure> update_abs_item(const platform::http::Client& client,
                                                           const config::Config& settings, const std::string& item_id,
                                                           const scanner::types::BookMetadata& metadata);

// Uploads the cached cover "cover_" + group_id as the multipart file part "cover", once: the same
// cover is not sent to the same item again. True when the server accepted it, false for another
// status, when no cover is cached or when it was uploaded before; an error when the
// cached media type is not a plain "type/subtype" token or the request failed.
// With a watch, the upload goes through it (see platform/reach.h).
platform::Result<bool> upload_cover_to_abs(const platform::http::Client& client, const config::Config& settings,
                                           const std::string& item_id, const std::string& group_id,
                                           platform::reach::Watch* watch = nullptr);

// push_abs_updates: matches every path to a server item, updates each matched item once (with
// the first request item's metadata), uploads the cover of each item marked `cover` that the
// server took; "push_progress" events.
// Fails only when the settings cannot be loaded, the client cannot be built or the listing cannot
// be obtained. When the server cannot be reached on several requests in a row (or the push is
// cancelled) the rest is not sent: those books are listed in not_sent and `stopped` says why.
platform::Result<PushResult> push_abs_updates(const PushRequest& request, const events::Window& window);

// ---- push of imported books ----

struct AbsPushItem {
  std::string id;
  scanner::types::BookMetadata metadata;
  bool cover = false;  // the user set a cover for the book: it goes up with it
};
struct AbsPushRequest {
  std::vector<AbsPushItem> items;
};
struct AbsPushFailure {
  std::string id;
  std::string reason;
};
struct AbsPushResult {
  std::uint64_t updated = 0;
  std::uint64_t unchanged = 0;  // books with nothing to change: no request was sent
  std::uint64_t failed = 0;     // books the server refused, or whose update failed otherwise
  std::vector<std::string> errors;       // "<title>: <reason>" of each failed book
  std::vector<AbsPushFailure> failures;  // the same books by id
  std::vector<std::string> not_sent;     // ids of books whose update never reached the server
  std::optional<std::string> stopped;    // why sending stopped early (unreachable server, cancel)
};

// push_abs_imports: one media update per item by its server id (only what differs from the
// server's values), up to 4 attempts (5xx and transport failures retried after 1, 2 and 4 s), and
// the cover of an item marked `cover`; "push_progress" events. Fails only when the settings
// cannot be loaded or the client cannot be built. Stops early as push_abs_updates does.
platform::Result<AbsPushResult> push_abs_imports(const AbsPushRequest& request, const events::Window& window);

// Stops the pushes that are running: requests under way end, the rest is not sent.
void cancel_abs_push();

// ---- for tests ----

// How retry back-off waits; null restores sleeping.
void set_retry_wait(std::function<void(std::chrono::milliseconds)> wait);
// The clock the listing's age is read from; null restores the steady clock.
void set_listing_clock(std::function<std::chrono::steady_clock::time_point()> now);

// ---- record declarations ----

constexpr auto describe(platform::record::Tag<PushItem>) {
  using namespace platform::record;
  using T = PushItem;
  return fields<T>("PushItem", field("path", &T::path, required), field("metadata", &T::metadata, required),
                   field("group_id", &T::group_id, required), field("cover", &T::cover));
}
constexpr auto describe(platform::record::Tag<PushRequest>) {
  using namespace platform::record;
  using T = PushRequest;
  return fields<T>("PushRequest", field("items", &T::items, required));
}
constexpr auto describe(platform::record::Tag<PushFailure>) {
  using namespace platform::record;
  using T = PushFailure;
  return fields<T>("PushFailure", field("path", &T::path, required), field("reason", &T::reason, required),
                   field("status", &T::status));
}
constexpr auto describe(platform::record::Tag<PushResult>) {
  using namespace platform::record;
  using T = PushResult;
  return fields<T>("PushResult", field("updated", &T::updated, required), field("unchanged", &T::unchanged),
                   field("unmatched", &T::unmatched, required),
                   field("failed", &T::failed, required), field("covers_uploaded", &T::covers_uploaded, required),
                   field("not_sent", &T::not_sent), field("stopped", &T::stopped));
}
constexpr auto describe(platform::record::Tag<AbsPushItem>) {
  using namespace platform::record;
  using T = AbsPushItem;
  return fields<T>("AbsPushItem", field("id", &T::id, required), field("metadata", &T::metadata, required),
                   field("cover", &T::cover));
}
constexpr auto describe(platform::record::Tag<AbsPushRequest>) {
  using namespace platform::record;
  using T = AbsPushRequest;
  return fields<T>("AbsPushRequest", field("items", &T::items, required));
}
constexpr auto describe(platform::record::Tag<AbsPushFailure>) {
  using namespace platform::record;
  using T = AbsPushFailure;
  return fields<T>("AbsPushFailure", field("id", &T::id, required), field("reason", &T::reason, required));
}
constexpr auto describe(platform::record::Tag<AbsPushResult>) {
  using namespace platform::record;
  using T = AbsPushResult;
  return fields<T>("AbsPushResult", field("updated", &T::updated, required), field("unchanged", &T::unchanged),
                   field("failed", &T::failed, required),
                   field("errors", &T::errors, required), field("failures", &T::failures),
                   field("not_sent", &T::not_sent), field("stopped", &T::stopped));
}

}  // namespace commands::abs

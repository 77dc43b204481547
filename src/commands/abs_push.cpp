/*
 * Sends edited book metadata and covers to an AudiobookShelf server, for local books that are
 * first matched by path to a library listing, and for imported books that already carry the
 * server's id. Both pushes take the same path per book: get the values the server holds, reduce
 * the book to its differences with media_changes, PATCH those, remember the new values and upload
 * the cover. Books run in parallel through fan_out, and each push has one watch for its item
 * requests, through which cancel_abs_push can stop it. The listing cache, the running watches and
 * the test hooks are process-wide, each behind its own mutex.
 */
#include "commands/abs_push.h"

#include <algorithm>
#include <condition_variable>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

#include "cache/cache.h"
#include "../genres.h"  // the vocabulary; "genres.h" here would be this folder's header
#include "platform/fanout.h"
#include "platform/json_record.h"
#include "platform/log.h"
#include "platform/siphash.h"
#include "platform/text.h"

#include "abs_cache/cache.h"
#include "commands/abs_held.h"

namespace commands::abs {
namespace {

namespace http = platform::http;
namespace reach = platform::reach;
using scanner::types::BookMetadata;
using Clock = std::chrono::steady_clock;

// Sent as the page limit and also used to detect the end: a page with fewer items than this is
// taken as the last one.
constexpr std::size_t kListingPage = 200;
// Compared with an age cut to whole seconds, so a listing 299.9 s old is still used and one 300 s
// old is fetched anew.
constexpr std::int64_t kListingMaxAgeSeconds = 300;
constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr auto kConnectTimeout = std::chrono::seconds(5);
// Counts the first try too: four attempts have three waits between them, 1 + 2 + 4 = 7 s at most
// besides the requests themselves.
constexpr int kImportAttempts = 4;

// ---- process-wide state ----

struct ListingCache {
  std::mutex mu;
  // The time the listing was completed and the listing itself; empty until a fetch has succeeded
  // and again after clear_abs_library_cache.
  std::optional<std::pair<Clock::time_point, ListingPtr>> held;
};
ListingCache& listing_cache() {
  static ListingCache cache;
  return cache;
}

// Replacements for waiting and for the listing's clock. An empty function means the real one is
// used.
struct Seams {
  std::mutex mu;
  std::function<void(std::chrono::milliseconds)> wait;
  std::function<Clock::time_point()> now;
};
Seams& seams() {
  static Seams s;
  return s;
}

Clock::time_point now() {
  // The function is copied under the lock and called after it is released, so a replacement may
  // take its time, or call the setters, without holding up or deadlocking other threads.
  std::function<Clock::time_point()> f;
  {
    std::lock_guard lock(seams().mu);
    f = seams().now;
  }
  return f ? f() : Clock::now();
}

// Waits `d` before a retry, or less when the watch gives up meanwhile.
void wait_for(std::chrono::milliseconds d, const reach::Watch& watch) {
  std::function<void(std::chrono::milliseconds)> f;
  {
    std::lock_guard lock(seams().mu);
    f = seams().wait;
  }
  // A replacement gets the whole duration in one call and decides alone how long to wait; the
  // watch is not asked here.
  if (f) {
    f(d);
    return;
  }
  // Slept in slices of 20 ms so that a cancelled push ends its wait soon instead of after up to 4
  // s. The real clock is read directly: a replaced now() that stands still would keep this loop
  // from ending.
  const auto until = Clock::now() + d;
  while (!reach::stopped(watch) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// The pushes that are running, for cancel_abs_push.
struct Running {
  std::mutex mu;
  // Plain pointers to watches that live in the stack frames of the pushes. An entry must be gone
  // before its watch is destroyed, which Enrolled sees to.
  std::vector<reach::Watch*> watches;
};
Running& running() {
  static Running r;
  return r;
}
// Lists a push's watch as running while it lives.
struct Enrolled {
  reach::Watch& watch;
  // Must be declared after the watch it lists, so that it is destroyed first and the list never
  // points to a dead watch.
  explicit Enrolled(reach::Watch& w) : watch(w) {
    std::lock_guard lock(running().mu);
    running().watches.push_back(&watch);
  }
  // Takes the same mutex as cancel_abs_push, so a watch cannot go away while it is being
  // cancelled.
  ~Enrolled() {
    std::lock_guard lock(running().mu);
    std::erase(running().watches, &watch);
  }
  // Not copyable: the end of a copy would take the watch off the list while its push still runs,
  // and cancelling would miss it.
  Enrolled(const Enrolled&) = delete;
  Enrolled& operator=(const Enrolled&) = delete;
};

void invalidate_item_cache() {
  ::abs_cache::invalidate_cache();
}

// A total of 0 stands for "not known yet", as while the listing is being paged.
void progress(const events::Window& window, std::string phase, std::string message, std::uint64_t current,
              std::uint64_t total) {
  events::emit(window, events::kPushProgress,
               events::ProgressPayload{current, std::move(message), std::move(phase), total, std::nullopt});
}

http::Header bearer(const config::Config& settings) { return {"Authorization", "Bearer " + settings.abs_api_token}; }

// The id is encoded as one path segment, so a "/" or "?" in it cannot change which endpoint is
// called. `what` is appended as it is and has to bring its own leading "/" or "?".
std::string item_url(const config::Config& settings, const std::string& item_id, std::string_view what) {
  return settings.abs_base_url + "/api/items/" + http::encode_path_segment(item_id) + std::string(what);
}

platform::Result<http::Client> push_client() {
  http::Options options;
  options.total_timeout = kRequestTimeout;
  options.connect_timeout = kConnectTimeout;
  return http::make_client(options);
}

http::Request media_update(const config::Config& settings, const std::string& item_id, const nlohmann::json& body) {
  // With the replace handler, bytes that are not valid UTF-8 (a badly encoded file tag, say)
  // become the replacement character; the default handler would throw and the book could not be
  // sent.
  const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  http::Request req = http::json_request("PATCH", item_url(settings, item_id, "/media"), text);
  req.headers.push_back(bearer(settings));
  req.max_body_bytes = http::kMaxJsonBody;
  return req;
}

std::string text_of(std::size_t n) { return std::to_string(n); }

// The part of the path that names the book: the last bracketed part, else the last non-empty
// part that is not an audio file name. Nothing for a path of one part.
std::optional<std::string> book_folder_name(std::string_view normalized) {
  // Splits at every "/" and keeps empty parts, so "/Title" counts as two parts and still yields
  // "Title".
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  while (true) {
    const std::size_t slash = normalized.find('/', from);
    parts.push_back(normalized.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  if (parts.size() < 2) return std::nullopt;
  // Searched from the end, so the deepest bracketed folder wins: "/books/Ann [x]/Title
  // [B7]/01.mp3" gives "Title [B7]".
  for (auto it = parts.rbegin(); it != parts.rend(); ++it)
    if (it->find('[') != std::string_view::npos && it->ends_with(']')) return std::string(*it);
  // Without brackets, "/books/Ann/Title/01.mp3" skips the audio file and gives "Title". Empty
  // parts, from a leading or doubled slash, are passed over.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (it->empty()) continue;
    const bool audio = it->size() >= 4 && (it->ends_with(".m4b") || it->ends_with(".m4a") || it->ends_with(".mp3"));
    if (!audio) return std::string(*it);
  }
  return std::nullopt;
}

// The last part of a key (the whole key when it has no "/").
std::string_view last_part(std::string_view key) {
  const std::size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

// Builds by_name from by_path and throws away what it held, so it has to run after the last item
// was added. Several paths may share a last part; they all stay in the list, and sorting puts them
// in a fixed order for matching and for the ambiguity message.
void index_names(Listing& listing) {
  listing.by_name.clear();
  for (const auto& [key, item] : listing.by_path) listing.by_name[std::string(last_part(key))].push_back(key);
  for (auto& [name, keys] : listing.by_name) std::sort(keys.begin(), keys.end());
}

// Adds the page's items; returns how many of them had ids not seen before.
std::size_t add_items(Listing& listing, std::unordered_set<std::string>& seen, std::vector<AbsLibraryItem> items) {
  std::size_t fresh = 0;
  for (AbsLibraryItem& item : items) {
    // Counted before the path is looked at, so an item without a path still shows that the page
    // brought something new.
    if (seen.insert(item.id).second) ++fresh;
    std::string key = normalize_path(item.path.value_or(""));
    // An item without a path cannot be matched and is left out; this also means that by_path never
    // has an empty key.
    if (key.empty()) continue;
    // When two items have the same normalized path, the later one replaces the earlier.
    listing.by_path.insert_or_assign(std::move(key), std::move(item));
  }
  return fresh;
}

platform::Result<std::vector<AbsLibraryItem>> fetch_page(const http::Client& client, const config::Config& settings,
                                                         std::size_t page) {
  http::Request req;
  req.url = settings.abs_base_url + "/api/libraries/" + http::encode_path_segment(settings.abs_library_id) +
            "/items?limit=" + text_of(kListingPage) + "&page=" + text_of(page);
  req.headers.push_back(bearer(settings));
  req.max_body_bytes = http::kMaxJsonBody;
  auto res = http::send(client, req);
  if (!res) return platform::Err{"Failed to fetch library items: " + res.error()};
  auto decoded = platform::json::read_text<AbsItemsResponse>(res->body);
  if (!decoded) {
    if (res->status < 200 || res->status > 299)
      return platform::Err{"Failed to fetch library items: Status " + http::status_line(res->status)};
    return platform::Err{"Failed to parse library items: " + decoded.error()};
  }
  return std::move(decoded->results);
}

// True for "type/subtype" made of token characters only.
bool plain_media_type(std::string_view t) {
  // An empty half fails, and so does a space, ";" or second "/": "image/png" passes, "image/png;
  // q=1" and "a/b/c" do not. The text ends up in the header of a form part, where a line break
  // would split the header.
  auto token = [](std::string_view s) {
    if (s.empty()) return false;
    // Read as unsigned char because std::isalnum is undefined for negative values, which a plain
    // char above 127 can have.
    for (unsigned char c : s) {
      const bool ok = std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                             std::string_view::npos;
      if (!ok) return false;
    }
    return true;
  };
  const std::size_t slash = t.find('/');
  return slash != std::string_view::npos && token(t.substr(0, slash)) && token(t.substr(slash + 1));
}

http::Request read_item(const config::Config& settings, const std::string& item_id) {
  http::Request req;
  req.url = item_url(settings, item_id, "?expanded=1");
  req.headers.push_back(bearer(settings));
  req.max_body_bytes = http::kMaxJsonBody;
  return req;
}

// The 2xx answer to a request sent up to kImportAttempts times: server errors (5xx) and
// transport failures are tried again after 1, 2 and 4 s; any other status is final. Otherwise
// the last error: "HTTP <code> <reason>" with the status, or the client's text. on_answer sees
// every answer. Requests go through the watch; once it gives up no attempt follows.
std::variant<http::Response, ReadFailure> send_with_retries(const http::Client& client, const http::Request& req,
                                                            reach::Watch& watch,
                                                            const std::function<void(const http::Response&)>& on_answer) {
  // Filled by the first attempt whenever that attempt does not return, so the failure handed back
  // always has a reason from a real attempt.
  ReadFailure last;
  for (int attempt = 0; attempt < kImportAttempts; ++attempt) {
    // Doubles with each retry: 1000 << 0, 1 and 2 give 1000, 2000 and 4000 ms.
    if (attempt > 0) wait_for(std::chrono::milliseconds(1000 << (attempt - 1)), watch);
    // Asked after the wait, since the watch may have given up during it. The error of the attempt
    // before is then what the caller gets.
    if (attempt > 0 && reach::stopped(watch)) break;
    auto res = reach::send(client, req, watch);
    if (!res) {
      last = {res.error(), std::nullopt};
      continue;
    }
    // Callers that don't want to see the answers pass nullptr, which makes an empty function.
    if (on_answer) on_answer(*res);
    if (res->status >= 200 && res->status <= 299) return std::move(res).value();
    last = {"HTTP " + http::status_line(res->status), res->status};
    // Trying again helps only when the server itself failed: a 503 goes round again, a 404 ends
    // the loop at once.
    if (res->status < 500 || res->status > 599) break;
  }
  return last;
}

// What the server holds for one item, read on its own now (and kept).
std::variant<ServerValues, ReadFailure> read_held_values(const http::Client& client, const config::Config& settings,
                                                         const std::string& item_id, reach::Watch& watch) {
  auto read = send_with_retries(client, read_item(settings, item_id), watch, nullptr);
  if (auto* f = std::get_if<ReadFailure>(&read)) return std::move(*f);
  const http::Response& res = std::get<http::Response>(read);
  auto item = platform::json::read_text<AbsFullItem>(res.body);
  if (!item) return ReadFailure{"Failed to parse item: " + item.error(), res.status};
  ServerValues held = server_values_of(*item);
  // Kept before it is returned, so the next push of this item needs no read.
  remember_server_values(settings.abs_base_url, item_id, held);
  return held;
}

// The values of the ids this process does not hold, read in bulk (POST /api/items/batch/get,
// kBatchIds a request) on a thread of its own while the updates go out: a worker waits only for
// the request that holds its id. An id a request did not answer (or a request that failed) is
// left for held_values to read on its own, so nothing is ever guessed.
struct BulkRead {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu once the reader runs. The constructor fills it completely before starting the
  // thread, so a worker that asks early still finds its id here and waits.
  std::unordered_set<std::string> pending;  // ids whose request has not been answered yet
  std::thread reader;

  BulkRead(const http::Client& client, const config::Config& settings, const std::vector<std::string>& ids,
           reach::Watch& watch) {
    std::vector<std::string> missing;
    // Ids already remembered are not read again, and an id listed twice is asked for once, because
    // the second insert into pending fails.
    for (const auto& id : ids)
      if (!remembered_server_values(settings.abs_base_url, id) && pending.insert(id).second) missing.push_back(id);
    // No thread is started then; pending is empty, so wait_for returns at once and the destructor
    // has nothing to join.
    if (missing.empty()) return;
    // The thread uses this object, the client, the settings and the watch by reference, so all of
    // them must outlive it; the join in the destructor ensures that as long as they are declared
    // before the BulkRead.
    reader = std::thread([this, &client, &settings, &watch, missing = std::move(missing)] {
      read_server_values(client, settings, missing, [&](const std::vector<std::string>& asked, ServerValuesRead read) {
        if (const auto* f = std::get_if<ReadFailure>(&read))
          platform::log::line("   ⚠️  Bulk read of " + text_of(asked.size()) + " items failed (" + f->reason +
                              "); each is read on its own");
        else
          for (auto& [id, values] : std::get<0>(read)) remember_server_values(settings.abs_base_url, id, std::move(values));
        // The values were stored above before the ids leave pending. In the other order a woken
        // worker could find nothing remembered and read the item a second time. A failed request
        // releases its ids as well, or their workers would wait forever.
        std::lock_guard lock(mu);
        for (const auto& id : asked) pending.erase(id);
        cv.notify_all();
      }, &watch);
    });
  }
  ~BulkRead() {
    // Waits for the reader to finish, since destroying a thread that is still joinable ends the
    // process.
    if (reader.joinable()) reader.join();
  }
  // Returns once the request holding the id was answered (at once for an id not asked).
  void wait_for(const std::string& id) {
    std::unique_lock lock(mu);
    // The condition is checked before sleeping and after each wake-up, so an answer that came
    // before this call, or one for other ids, does no harm.
    cv.wait(lock, [&] { return !pending.contains(id); });
  }
};

// What the server holds for the item: as this process last read it (or the bulk read brought),
// else read now on its own.
std::variant<ServerValues, ReadFailure> held_values(const http::Client& client, const config::Config& settings,
                                                    const std::string& item_id, BulkRead& bulk, reach::Watch& watch) {
  // Has to come before the lookup: an id still in flight is not remembered yet and would be
  // requested twice.
  bulk.wait_for(item_id);
  if (auto held = remembered_server_values(settings.abs_base_url, item_id)) return std::move(*held);
  return read_held_values(client, settings, item_id, watch);
}

std::string one_decimal(double seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", seconds);
  return buf;
}

}  // namespace

// ---- media update body ----

nlohmann::json build_update_payload(const BookMetadata& m) {
  // Works on a copy so that the tag policy can be applied without changing the caller's book.
  BookMetadata book = m;
  book.tags = ::genres::enforce_tag_policy_with_dna(m.tags);
  // Compared with empty server values, so each value the book has counts as a difference and is
  // sent. As a local book, its empty lists are left out and clear nothing on the server.
  nlohmann::json body = media_changes(book, ServerValues{}, BookKind::Local).body;
  // The member is present even when no metadata differs, so the smallest body is {"metadata": {}}
  // and not {}.
  if (!body.contains("metadata")) body["metadata"] = nlohmann::json::object();
  return body;
}

// ---- library listing and matching ----

std::string normalize_path(std::string_view path) {
  std::string s = platform::text::trim(path);
  std::replace(s.begin(), s.end(), '\\', '/');
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Gives the same listing as a fetch, from items already at hand: add first, then index.
Listing make_listing(const std::vector<AbsLibraryItem>& items) {
  Listing listing;
  std::unordered_set<std::string> seen;
  add_items(listing, seen, items);
  index_names(listing);
  return listing;
}

platform::Result<std::optional<AbsLibraryItem>> find_matching_item(std::string_view path, const Listing& listing) {
  // Matching goes from the surest to the loosest: the same path, then the book's folder name
  // wherever it lies, then a parent folder. The path is looked up as given, so the caller must
  // normalize it first.
  if (auto it = listing.by_path.find(std::string(path)); it != listing.by_path.end()) return {it->second};

  // Kept instead of returned at once, because a parent folder found below can still settle the
  // match.
  std::optional<std::string> ambiguity;
  if (auto name = book_folder_name(normalize_path(path))) {
    if (auto hit = listing.by_name.find(*name); hit != listing.by_name.end()) {
      std::vector<const AbsLibraryItem*> items;
      // Items are told apart by id, so one item listed under two paths counts once and is no
      // ambiguity.
      for (const std::string& key : hit->second) {
        const AbsLibraryItem& item = listing.by_path.at(key);
        if (std::none_of(items.begin(), items.end(), [&](const AbsLibraryItem* i) { return i->id == item.id; }))
          items.push_back(&item);
      }
      if (items.size() == 1) return {*items.front()};
      // The paths can be dereferenced for the message: only items with a non-empty path get into
      // by_path.
      if (items.size() > 1)
        ambiguity = "Ambiguous match: " + text_of(items.size()) + " server items are named \"" + *name + "\" (" +
                    *items[0]->path + ", " + *items[1]->path + (items.size() > 2 ? ", ..." : "") + ")";
    }
  }

  // Cuts one part at a time and takes the nearest folder the server lists: "/lib/Ann/Title/01.mp3"
  // tries "/lib/Ann/Title", then "/lib/Ann", then "/lib".
  std::string_view prefix = path;
  for (std::size_t slash = prefix.rfind('/'); slash != std::string_view::npos; slash = prefix.rfind('/')) {
    prefix = prefix.substr(0, slash);
    if (auto it = listing.by_path.find(std::string(prefix)); it != listing.by_path.end()) return {it->second};
  }
  if (ambiguity) return platform::Err{*ambiguity};
  return {std::nullopt};
}

platform::Result<ListingPtr> fetch_abs_library_items_with_progress(const http::Client& client,
                                                                   const config::Config& settings,
                                                                   const events::Window& window) {
  {
    // Held for the look at the cache only and not during the requests below, so two callers that
    // find it stale may both fetch; the one that finishes last is kept.
    std::lock_guard lock(listing_cache().mu);
    const auto& held = listing_cache().held;
    if (held && std::chrono::duration_cast<std::chrono::seconds>(now() - held->first).count() < kListingMaxAgeSeconds) {
      const std::size_t k = held->second->by_path.size();
      progress(window, "fetching", "Using cached library (" + text_of(k) + " items)", k, k);
      return held->second;
    }
  }

  // Filled privately and published only when complete, so a page that fails leaves the cache as it
  // was.
  auto listing = std::make_shared<Listing>();
  std::unordered_set<std::string> seen;
  for (std::size_t page = 0;; ++page) {
    const std::size_t k = listing->by_path.size();
    progress(window, "fetching",
             "Fetching library page " + text_of(page + 1) + "... (" + text_of(k) + " items so far)", k, 0);
    auto items = fetch_page(client, settings, page);
    if (!items) return platform::Err{items.error()};
    const std::size_t count = items->size();
    const std::size_t fresh = add_items(*listing, seen, std::move(items).value());
    // With 450 items the pages hold 200, 200 and 50, and the third ends the loop. With exactly
    // 400, a third, empty page does.
    if (count < kListingPage) break;
    // A full page of items listed before: the server ignores `page` and would never end.
    if (fresh == 0)
      return platform::Err{"Library listing stopped at page " + text_of(page + 1) +
                           ": the server answered the same items again (it ignores the page parameter)"};
  }
  index_names(*listing);
  const std::size_t k = listing->by_path.size();
  progress(window, "fetching", "Library loaded: " + text_of(k) + " items", k, k);
  ListingPtr done = std::move(listing);
  {
    std::lock_guard lock(listing_cache().mu);
    // The age counts from the end of the fetch, not from its first page.
    listing_cache().held.emplace(now(), done);
  }
  return done;
}

std::string clear_abs_library_cache() {
  std::lock_guard lock(listing_cache().mu);
  // Drops only the cache's own reference; a push that already took the listing goes on using it.
  listing_cache().held.reset();
  return "Library cache cleared";
}

// ---- push of local books ----

namespace {

// Sends one media update body; the outcome as update_abs_item describes it.
std::variant<UpdateOutcome, UpdateFailure> send_media_update(const http::Client& client, const config::Config& settings,
                                                             const std::string& item_id, const nlohmann::json& payload,
                                                             reach::Watch* watch) {
  // Sent once, without retries. The watch may be null, as for update_abs_item, which belongs to no
  // running push.
  auto res = reach::send(client, media_update(settings, item_id, payload), watch);
  if (!res) return UpdateFailure{res.error(), std::nullopt};
  const auto status = static_cast<std::uint16_t>(res->status);
  // From here on each failure carries the status, since the server did answer; the transport
  // failure above has none.
  if (res->status < 200 || res->status > 299) return UpdateFailure{"Status " + http::status_line(res->status), status};
  auto body = platform::json::parse(res->body);
  if (!body) return UpdateFailure{"Failed to parse update response: " + body.error(), status};
  if (!body->is_object()) return UpdateFailure{"Failed to parse update response: not a JSON object", status};
  const auto updated = body->find("updated");
  // The server leaves "updated" out when the edit changed nothing.
  if (updated == body->end() || updated->is_null()) return UpdateOutcome::Unchanged;
  if (!updated->is_boolean())
    return UpdateFailure{"Failed to parse update response: \"updated\" is not a boolean", status};
  return updated->get<bool>() ? UpdateOutcome::Updated : UpdateOutcome::NotUpdated;
}

}  // namespace

std::variant<UpdateOutcome, UpdateFailure> update_abs_item(const http::Client& client, const config::Config& settings,
                                                           const std::string& item_id, const BookMetadata& metadata) {
  // Neither reads the item first nor remembers anything afterwards: the body comes from the book
  // alone.
  return send_media_update(client, settings, item_id, build_update_payload(metadata), nullptr);
}

platform::Result<bool> upload_cover_to_abs(const http::Client& client, const config::Config& settings,
                                           const std::string& item_id, const std::string& group_id,
                                           reach::Watch* watch) {
  // False means that no upload was accepted: no cover is cached, this one was sent before, or the
  // server answered outside 2xx. An error is kept for an unusable media type and for a request
  // that got no answer.
  auto cover = cache::get_cover("cover_" + group_id);
  if (!cover) return false;
  auto& [bytes, media_type] = *cover;
  // The cover set for the book is uploaded once: the fingerprint of the last upload is kept.
  const std::string sent_key = "cover_pushed_" + platform::cache_hash({settings.abs_base_url, item_id});
  // Covers the media type as well as the bytes, and has to be computed before the bytes are moved
  // into the form below.
  const std::string fingerprint = platform::cache_hash({media_type, bytes});
  // The key is made of the server address and the item id, so the same picture still goes to
  // another item or another server.
  if (cache::get_bytes(sent_key) == fingerprint) return false;
  if (!plain_media_type(media_type)) return platform::Err{"Multipart error: invalid media type"};
  const std::string ext = media_type == "image/png" ? "png" : media_type == "image/webp" ? "webp" : "jpg";
  http::Request req;
  req.method = "POST";
  req.url = item_url(settings, item_id, "/cover");
  req.headers.push_back(bearer(settings));
  req.form.push_back({"cover", "cover." + ext, media_type, std::move(bytes)});
  req.max_body_bytes = http::kMaxJsonBody;
  auto res = reach::send(client, std::move(req), watch);
  if (!res) return platform::Err{res.error()};
  const bool taken = res->status >= 200 && res->status <= 299;
  // Noted only after a 2xx answer, so a refused cover is tried again by the next push. If the note
  // itself cannot be written, the upload still counts and the next push repeats it.
  if (taken) {
    if (auto kept = cache::set_bytes(sent_key, fingerprint); !kept)
      platform::log::line("   ⚠️  Could not note the uploaded cover: " + kept.error());
  }
  return taken;
}

platform::Result<PushResult> push_abs_updates(const PushRequest& request, const events::Window& window) {
  // Taken from the real clock, as is the end time, so a replaced listing clock does not distort
  // the reported duration.
  const Clock::time_point started = Clock::now();
  const std::size_t n = request.items.size();
  std::size_t c;
  {
    // This load only sizes the push for the first log line and progress event. If it fails, the
    // defaults serve here, and the load below returns the error.
    auto first = config::Config::load();
    const config::Config sizing = first ? std::move(first).value() : config::Config::defaults();
    c = sizing.get_concurrency(config::ConcurrencyOperation::AbsPush);
  }
  platform::log::line("⚡ PUSH TO ABS: " + text_of(n) + " items (concurrency: " + text_of(c) + ")");
  progress(window, "connecting", "Connecting to AudiobookShelf...", 0, n);

  auto loaded = config::Config::load();
  if (!loaded) return platform::Err{loaded.error()};
  const config::Config settings = std::move(loaded).value();
  auto client = push_client();
  if (!client) return platform::Err{client.error()};

  progress(window, "fetching", "Fetching library items from ABS...", 0, n);
  auto listing = fetch_abs_library_items_with_progress(*client, settings, window);
  if (!listing) return platform::Err{listing.error()};

  PushResult result;
  progress(window, "matching", "Matching " + text_of(n) + " items to library...", 0, n);
  std::unordered_set<std::string> matched_ids;
  std::vector<std::pair<std::string, const PushItem*>> matched;
  for (std::size_t i = 0; i < n; ++i) {
    const PushItem& item = request.items[i];
    // Normalized because the exact and the parent-folder lookups compare the text as it stands.
    auto hit = find_matching_item(normalize_path(item.path), **listing);
    if (!hit) {
      result.failed.push_back({item.path, hit.error(), std::nullopt});
    } else if (*hit) {
      // When two pushed paths lead to the same server item, the first one is used, so that one
      // item never gets two competing updates in the same push.
      if (matched_ids.insert((*hit)->id).second) matched.emplace_back((*hit)->id, &item);
    } else {
      result.unmatched.push_back(item.path);
    }
    if (i % 100 == 0) progress(window, "matching", "Matching items... " + text_of(i) + "/" + text_of(n), i, n);
  }

  const std::size_t m = matched.size();
  if (m == 0) {
    progress(window, "complete", "No matching items found", n, n);
    return result;
  }
  platform::log::line("   🎯 Matched " + text_of(m) + " items, " + text_of(result.unmatched.size()) + " unmatched");
  progress(window, "pushing", "Pushing " + text_of(m) + " items to ABS...", 0, m);
  // Taken before the bulk read starts, so names that read brings are not in it; media_changes adds
  // those held for the item at hand.
  const KnownNames known = remembered_names(settings.abs_base_url);
  std::vector<std::string> ids;
  for (const auto& [id, item] : matched) ids.push_back(id);
  // The order of these three declarations matters, as they are destroyed in reverse: the bulk read
  // joins its thread, then the watch leaves the running list, then the watch itself goes.
  reach::Watch watch(settings.abs_base_url);
  const Enrolled enrolled(watch);
  BulkRead bulk(*client, settings, ids, watch);

  // What a worker hands to the result callback: the update's outcome or failure, and whether a
  // cover was accepted.
  struct Done {
    std::variant<UpdateOutcome, UpdateFailure> update;
    bool cover = false;
  };
  // Changed together with `result` in the result callback and without a lock, which relies on
  // fan_out running that callback one call at a time.
  std::size_t finished = 0;
  platform::fan_out(
      matched, c,
      [&](const std::pair<std::string, const PushItem*>& pair) {
        const auto& [id, item] = pair;
        auto held = held_values(*client, settings, id, bulk, watch);
        if (const auto* f = std::get_if<ReadFailure>(&held))
          return Done{UpdateFailure{"Failed to read the item before the update: " + f->reason,
                                    f->status ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*f->status))
                                              : std::nullopt}};
        // Only the members that differ from what the server holds are sent; nothing to send is
        // the server's "nothing changed".
        const MediaChanges changes = media_changes(item->metadata, std::get<ServerValues>(held), BookKind::Local, known);
        // Without changes no request is made and the book goes straight on to its cover.
        Done done{changes.empty() ? UpdateOutcome::Unchanged
                                  : send_media_update(*client, settings, id, changes.body, &watch)};
        // Null when the update failed, which also rules out remembering the values and uploading
        // the cover.
        const auto* outcome = std::get_if<UpdateOutcome>(&done.update);
        if (outcome && *outcome != UpdateOutcome::NotUpdated && !changes.empty())
          remember_server_values(settings.abs_base_url, id, changes.after);
        // An unchanged edit still sends the cover the user set: it may be all that changed.
        if (item->cover && outcome && *outcome != UpdateOutcome::NotUpdated) {
          // A cover that fails leaves this false and does not turn the book's own update into a
          // failure.
          auto uploaded = upload_cover_to_abs(*client, settings, id, item->group_id, &watch);
          done.cover = uploaded && *uploaded;
        }
        return done;
      },
      [&](std::size_t i, platform::Result<Done> r) {
        if (!r) {
          result.failed.push_back({matched[i].second->path, r.error(), std::nullopt});
        } else if (const auto* failure = std::get_if<UpdateFailure>(&r->update); failure && reach::not_sent(failure->reason)) {
          // Tested before the failures: a book whose request never left because the watch gave up
          // was not refused by the server, and is listed apart.
          result.not_sent.push_back(matched[i].second->path);
        } else if (failure) {
          result.failed.push_back({matched[i].second->path, failure->reason, failure->status});
        } else if (const UpdateOutcome o = std::get<UpdateOutcome>(r->update); o == UpdateOutcome::Updated || r->cover) {
          // A book whose metadata was unchanged but whose cover was accepted lands here too, and
          // not under unchanged.
          ++result.updated;
          if (r->cover) ++result.covers_uploaded;
        } else if (o == UpdateOutcome::Unchanged) {
          ++result.unchanged;
        }
        // Counts finished books in whatever order they end. With 45 books, progress is sent at 20,
        // 40 and 45.
        const std::size_t k = ++finished;
        if (k % 20 == 0 || k == m)
          progress(window, "pushing", "Updating metadata... " + text_of(k) + "/" + text_of(m), k, m);
      });

  // A watch that gave up after the last book had gone out kept nothing back, so that push is
  // reported as complete.
  if (reach::stopped(watch) && !result.not_sent.empty()) {
    result.stopped = reach::stop_text(watch);
    const std::string summary =
        reach::stopped_summary(watch, result.updated, result.not_sent.size(), result.failed.size());
    progress(window, "stopped", summary, m, m);
    platform::log::line("⛔ PUSH STOPPED: " + summary);
    // Done for a stopped push as well, since some of its books may already have been updated.
    invalidate_item_cache();
    return result;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const std::string counts = text_of(result.updated) + " updated, " + text_of(result.unchanged) + " unchanged, " +
                             text_of(result.covers_uploaded) + " covers in " + one_decimal(seconds) + "s";
  progress(window, "complete", "Done! " + counts, m, m);
  platform::log::line("✅ PUSH DONE: " + counts);
  invalidate_item_cache();
  return result;
}

// ---- push of imported books ----

namespace {
// What became of one imported book's push.
struct Took {
  // Also true when the cover was all the server took.
  bool updated = false;
};
}  // namespace

platform::Result<AbsPushResult> push_abs_imports(const AbsPushRequest& request, const events::Window& window) {
  auto loaded = config::Config::load();
  if (!loaded) return platform::Err{loaded.error()};
  const config::Config settings = std::move(loaded).value();
  auto client = push_client();
  if (!client) return platform::Err{client.error()};
  const std::size_t n = request.items.size();
  const std::size_t c = settings.get_concurrency(config::ConcurrencyOperation::AbsPush);
  platform::log::line("📤 Pushing " + text_of(n) + " ABS imports back to library (concurrency: " + text_of(c) + ")");
  progress(window, "pushing", "Updating " + text_of(n) + " books in ABS...", 0, n);

  const KnownNames known = remembered_names(settings.abs_base_url);
  std::vector<std::string> ids;
  // These are server ids already, so this push needs neither the library listing nor any matching.
  for (const auto& item : request.items) ids.push_back(item.id);
  AbsPushResult result;
  reach::Watch watch(settings.abs_base_url);
  const Enrolled enrolled(watch);
  BulkRead bulk(*client, settings, ids, watch);
  std::size_t finished = 0;
  platform::fan_out(
      request.items, c,
      // Whether the server took an update (not when there was nothing to change).
      [&](const AbsPushItem& item) -> platform::Result<Took> {
        const BookMetadata& meta = item.metadata;
        // An item this process has not loaded is compared with what the server holds now.
        auto held = held_values(*client, settings, item.id, bulk, watch);
        // The reason is passed on word for word, because the result callback gives this text to
        // reach::not_sent to tell an unsent book from a failed one.
        if (const auto* f = std::get_if<ReadFailure>(&held)) return platform::Err{f->reason};
        // Compared as a server book, so a list the user emptied or a box left unset is sent as a
        // change, where the local push would leave it out.
        const MediaChanges changes = media_changes(meta, std::get<ServerValues>(held), BookKind::Server, known);
        // A cover the user set for the book (its id is the server id) goes up with it, also when no
        // metadata member changed: the cover may be all that changed. A failed upload is logged.
        auto send_cover = [&]() {
          // False both for a book without a cover to send and for one whose cover was not
          // accepted; only a failed upload is logged.
          if (!item.cover) return false;
          auto cover = upload_cover_to_abs(*client, settings, item.id, item.id, &watch);
          if (!cover) platform::log::line("   ⚠️  [" + meta.title + "] Cover upload failed: " + cover.error());
          return cover && *cover;
        };
        if (changes.empty()) {
          // An accepted cover counts as an update even though no metadata was sent.
          if (send_cover()) return Took{true};
          platform::log::line("📤 PUSH [" + meta.title + "]: nothing changed, not sent");
          return Took{false};
        }
        const http::Request req = media_update(settings, item.id, changes.body);
        // For the log only: the request keeps the full address, while the logged one has any user
        // name and password removed.
        const std::string shown_url = http::without_userinfo(req.url);
        // The same content as the body sent, but indented for the log; it needs the same replace
        // handler, or a badly encoded value would throw here.
        const std::string payload = changes.body.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
        platform::log::line("📤 PUSH [" + meta.title + "]:");
        platform::log::line("   Item ID: " + item.id);
        platform::log::line("   Metadata tags: " + platform::log::list(meta.tags));
        platform::log::line("   Metadata genres: " + platform::log::list(meta.genres));
        platform::log::line("   Payload: " + payload);
        // Unlike the local push, this one retries. A repeat does no harm because the body holds
        // final values, not steps to add. Each answer is logged, so a retried book can leave up to
        // four lines. Any 2xx counts as taken, and the answer's body is not read.
        auto sent = send_with_retries(*client, req, watch, [&](const http::Response& res) {
          platform::log::line("   📤 [" + meta.title + "] Metadata PATCH to " + shown_url + " -> " +
                              http::status_line(res.status));
        });
        if (const auto* f = std::get_if<ReadFailure>(&sent)) return platform::Err{f->reason};
        if (changes.body.contains("tags"))
          platform::log::line("   🏷️  [" + meta.title + "] Tags included in payload: " + platform::log::list(meta.tags));
        // Reached only after the server accepted the update; remembering earlier would make the
        // next push skip changes that never arrived.
        remember_server_values(settings.abs_base_url, item.id, changes.after);
        // The result is ignored because the metadata went through, so the book counts as updated
        // either way.
        send_cover();
        return Took{true};
      },
      [&](std::size_t i, platform::Result<Took> s) {
        if (s.ok()) {
          // The conditional picks one of the two counters itself, and the increment then applies
          // to that counter.
          ++(s.value().updated ? result.updated : result.unchanged);
        } else if (reach::not_sent(s.error())) {
          result.not_sent.push_back(request.items[i].id);
        } else {
          // A failure is recorded three ways: as a count, as a line with the title for the log,
          // and with the item's id for the caller.
          ++result.failed;
          result.errors.push_back(request.items[i].metadata.title + ": " + s.error());
          result.failures.push_back({request.items[i].id, s.error()});
        }
        const std::size_t k = ++finished;
        // Sent at every tenth book and at the last: 25 books give 10, 20 and 25.
        if (k % 10 == 0 || k == n)
          progress(window, "pushing", "Pushing to ABS... " + text_of(k) + "/" + text_of(n), k, n);
      });

  if (reach::stopped(watch) && !result.not_sent.empty()) {
    result.stopped = reach::stop_text(watch);
    const std::string summary = reach::stopped_summary(watch, result.updated, result.not_sent.size(), result.failed);
    progress(window, "stopped", summary, n, n);
    platform::log::line("⛔ ABS push stopped: " + summary);
  } else {
    const std::string counts = text_of(result.updated) + " updated, " + text_of(result.unchanged) + " unchanged, " +
                               text_of(result.failed) + " failed";
    progress(window, "complete", "Done! " + counts, n, n);
    platform::log::line("✅ ABS push complete: " + counts);
  }
  if (!result.errors.empty()) {
    // The type is spelled out because std::min needs both arguments alike, and the literal 10 is
    // an int. With 13 errors, ten are listed and the last line says 3 more.
    const std::size_t shown = std::min<std::size_t>(10, result.errors.size());
    platform::log::line("❌ First " + text_of(shown) + " errors:");
    for (std::size_t i = 0; i < shown; ++i) platform::log::line("   - " + result.errors[i]);
    if (result.errors.size() > 10)
      platform::log::line("   ... and " + text_of(result.errors.size() - 10) + " more errors");
  }
  invalidate_item_cache();
  return result;
}

void cancel_abs_push() {
  // Held while cancelling, so no push can end and destroy its watch in the middle of the loop.
  // Only pushes running now are reached; one started later has a fresh watch.
  std::lock_guard lock(running().mu);
  for (reach::Watch* w : running().watches) reach::cancel(*w);
}

// ---- for tests ----

void set_retry_wait(std::function<void(std::chrono::milliseconds)> wait) {
  // An empty function brings back the real, sliced waiting.
  std::lock_guard lock(seams().mu);
  seams().wait = std::move(wait);
}

void set_listing_clock(std::function<Clock::time_point()> now) {
  // Affects only the age of the cached listing; an empty function brings back the steady clock.
  std::lock_guard lock(seams().mu);
  seams().now = std::move(now);
}

}  // namespace commands::abs

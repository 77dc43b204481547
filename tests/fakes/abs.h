// A fake Audiobookshelf server (2.x) on 127.0.0.1 for tests: an in-memory model of libraries and
// book items served through the real routes, with the real reply shapes and error texts (see
// "Facts about the real Audiobookshelf server" in the engineering notes), plus scripted replies,
// latency and hangs per route, and a record of every request. Every method may be called from
// any thread while the fake serves; the server's threads take the same lock.
//
// Routes (all need "Authorization: Bearer <token>" except the item cover GET and served files):
//   GET  /api/libraries                      {"libraries": [...]}
//   GET  /api/libraries/{id}                 the library
//   GET  /api/libraries/{id}/items           short form always (see set_full_listing);
//                                            page (0-based), limit (0 = all), sort, desc,
//                                            filter ("series.<base64 id>", authors., genres.,
//                                            narrators., tags.; another group filters nothing);
//                                            filtered by series, each item's metadata "series"
//                                            is that series as {id, name, sequence}
//   GET  /api/libraries/{id}/filterdata      authors, genres, tags, series, narrators, ...; the
//                                            lists other than authors and series are kept
//                                            from the first answer (see expire_filter_data)
//   GET  /api/libraries/{id}/series          empty results unless limit is given; the books
//                                            carry no sequence (it is in their seriesName)
//   POST /api/libraries/{id}/scan            200 "OK" at once; applies sidecars (set_sidecar)
//   GET  /api/items/{id}                     full form; expanded=1 adds the string forms
//   POST /api/items/batch/get                {"libraryItemIds": [...]}: unknown ids dropped (and
//                                            those of set_batch_dropped), order shuffled; an
//                                            empty list is 403 "Invalid payload"
//   PATCH /api/items/{id}/media              the real update rules (see patch_media)
//   POST /api/items/{id}/cover               multipart field "cover", or JSON {"url": ...}
//   GET  /api/items/{id}/cover               no token needed; raw=1: the stored bytes; otherwise a
//                                            re-encoded copy (format webp or jpeg, default webp
//                                            when Accept allows it), here a small picture of that
//                                            format holding "w=<width>;h=<height>"
//   POST /api/cache/purge                    200 "OK"
//   GET  /api/search/books                   the candidates set for the provider, else []
//   GET  /api/search/covers                  {"results": [urls]}
// Errors: 401 "Unauthorized" (plain, no Content-Type), 404 "Not Found", 404 "Library not
// found", an HTML "Cannot GET /path" page for unknown routes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/loopback.h"

namespace fakes {

// A book described in a few fields; FakeAbs::add_book builds the full item JSON from it.
struct AbsBook {
  std::string id;          // "" gives "li_<n>"
  std::string library_id;  // "" gives the first library
  std::string title;
  std::optional<std::string> subtitle;
  std::vector<std::string> authors;
  std::vector<std::string> narrators;
  std::vector<std::pair<std::string, std::optional<std::string>>> series;  // name, sequence
  std::vector<std::string> genres;
  std::vector<std::string> tags;
  std::optional<std::string> description, publisher, published_year, isbn, asin, language;
  bool explicit_content = false;
  int audio_files = 1;     // "NN - <title>.mp3" files in the item folder
  int chapters = 0;        // equal chapters over the whole duration
  double duration = 3600;  // seconds, shared equally by the audio files
  std::string path;        // "" gives "/audiobooks/<first author>/<title>"
  bool has_cover = false;  // a JPEG cover is served for the item
};

// One scripted answer. status 0 means the route's normal answer (after delay / hang).
struct AbsReply {
  int status = 200;
  std::string body{};
  std::string content_type = "application/json";  // "" sends no Content-Type
  std::chrono::milliseconds delay{0};
  bool hang = false;  // answers only after release_hangs() (or never, when the fake stops)
  std::vector<std::pair<std::string, std::string>> headers{};  // added to the reply (Location, ...)
};

// One multipart part as received.
struct AbsFormPart {
  std::string name, filename, content_type, content;
};

// One request as the fake received it.
struct AbsRequest {
  std::string method;
  std::string path;    // percent-decoded
  std::string target;  // raw path and query as sent
  std::string query;   // raw text after "?"
  std::vector<std::pair<std::string, std::string>> params;   // decoded query values
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<AbsFormPart> form;
  std::optional<std::string> header(std::string_view name) const;  // ASCII case-insensitive
  std::optional<std::string> param(std::string_view name) const;
};

struct AbsOptions {
  std::string token = "abs-test-token-0123456789";
  int port = 0;                 // 0: an ephemeral port
  bool default_library = true;  // starts with library kDefaultLibrary ("Audiobooks")
  std::string patch_log;        // when set, each media update appends {"id", "body"} as a JSON line here
  std::string request_log;      // when set, each request appends "METHOD path" as a line here
};

class FakeAbs {
 public:
  static constexpr const char* kDefaultLibrary = "lib_audiobooks";

  explicit FakeAbs(AbsOptions options = {});
  ~FakeAbs();
  FakeAbs(const FakeAbs&) = delete;
  FakeAbs& operator=(const FakeAbs&) = delete;

  // "http://127.0.0.1:PORT" (no trailing slash) and the token the fake accepts.
  std::string base_url() const { return server_.url(); }
  const std::string& token() const { return options_.token; }

  // ---- model ----
  void add_library(const std::string& id, const std::string& name);
  // Adds a book built from the description; returns its id.
  std::string add_book(const AbsBook& book);
  // Adds (or replaces) an item given as the full JSON that GET /api/items/{id} answers; "id" is
  // required, "libraryId" defaults to the first library. Returns the id.
  std::string add_item(nlohmann::json full_item);
  void remove_item(const std::string& id);
  // The stored full form, or absent.
  std::optional<nlohmann::json> item(const std::string& id) const;
  std::vector<std::string> item_ids(const std::string& library_id) const;
  // The cover served for an item (also what a cover upload stores).
  void set_cover(const std::string& item_id, std::string bytes, std::string content_type = "image/jpeg");
  std::optional<std::pair<std::string, std::string>> cover(const std::string& item_id) const;
  // Metadata that a scan of the item's library puts back over edits (a metadata.json sidecar);
  // keys as in PATCH /api/items/{id}/media "metadata".
  void set_sidecar(const std::string& item_id, nlohmann::json metadata);
  // Writes every item's listing and bulk-read reply texts now instead of on first use (they are
  // kept until an item may change), so that the first reads of a large library answer as fast
  // as the next ones.
  void write_reply_texts();
  // Any GET on an extra path (no token), e.g. cover images named by the cover search.
  void serve(const std::string& path, std::string body, std::string content_type);

  // ---- provider search ----
  // Candidates /api/search/books answers for a provider; with title, only for that title query
  // (compared exactly), taking precedence over the provider-wide list.
  void set_book_search(const std::string& provider, nlohmann::json candidates, const std::string& title = "");
  void set_cover_search(const std::string& provider, std::vector<std::string> urls, const std::string& title = "");

  // ---- switches ----
  // The library listing answers the expanded full form instead of the short form.
  void set_full_listing(bool on);
  // The library listing answers this page number (as asked, 0-based) with a plain-text
  // 500 "Internal Server Error"; absent: every page answers.
  void set_failing_listing_page(std::optional<std::int64_t> page);
  // The library listing answers this page number (as asked) only after release_hangs(); the
  // other pages answer as usual. Absent: no page is held.
  void set_held_listing_page(std::optional<std::int64_t> page);
  // The bulk read (POST /api/items/batch/get) leaves these ids out of its answers, as the real
  // server leaves out ids it does not find there; GET /api/items/{id} still answers them.
  void set_batch_dropped(std::vector<std::string> ids);
  // The server keeps a library's genre, tag, narrator, language and publisher lists from its
  // first filter data answer for 30 minutes (a cache purge does not refresh them); this ends
  // that time, as the 30 minutes or a restart do.
  void expire_filter_data();
  // Every page of the library listing repeats the items of page 0 (a server whose paging is
  // broken): ids come again on each page and a full page is never followed by a short one.
  void set_repeating_listing(bool on);

  // ---- scripting; a route is "METHOD /path" where a ":name" segment matches any segment and
  // METHOD may be "*" (e.g. "GET /api/items/:id", "* /api/search/books") ----
  // Every request on the route gets this answer (until clear_script).
  void script(const std::string& route, AbsReply reply);
  // The next request on the route gets this answer, once; queued answers come before scripts.
  void enqueue(const std::string& route, AbsReply reply);
  // Every request on the route waits this long before answering.
  void set_latency(const std::string& route, std::chrono::milliseconds delay);
  void clear_script(const std::string& route);
  void release_hangs();
  // Stops serving; hanging and delayed requests end at once without an answer.
  void stop();

  // ---- record ----
  std::vector<AbsRequest> requests() const;
  // Requests so far on the route (all routes for "").
  std::size_t request_count(const std::string& route = "") const;
  std::size_t in_flight() const;
  std::size_t peak_in_flight() const;
  // Waits until at least n requests have come on the route (all routes for ""); false when
  // `limit` passed first (the bound only ends a broken test).
  bool wait_for_requests(std::size_t n, const std::string& route = "",
                         std::chrono::milliseconds limit = std::chrono::minutes(2)) const;

  // ---- reply forms, for tests that compare ----
  static nlohmann::json short_form(const nlohmann::json& full);
  static nlohmann::json expanded_form(nlohmann::json full);
  // Applies a PATCH /api/items/{id}/media body to a full item as the real server does;
  // returns true when something changed. New authors and series get ids from make_id.
  bool patch_media(nlohmann::json& full, const nlohmann::json& body);

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  void route(const AbsRequest& r, httplib::Response& res);
  bool apply_patch(nlohmann::json& full, const nlohmann::json& body);  // mu_ held
  void batch_get(const AbsRequest& r, httplib::Response& res, std::unique_lock<std::mutex>& lock);
  void list_items(const AbsRequest& r, httplib::Response& res, std::unique_lock<std::mutex>& lock,
                  const std::vector<const nlohmann::json*>& books);
  enum class Form { Short, Expanded };
  // The reply text of each item in the form; mu_ held, released while missing texts are written.
  std::vector<std::shared_ptr<const std::string>> texts_of(const std::vector<const nlohmann::json*>& items, Form form,
                                                           std::unique_lock<std::mutex>& lock);
  const std::vector<const nlohmann::json*>& books_of(const std::string& library_id);  // mu_ held
  void drop_stale_texts();  // mu_ held: forgets the texts when an item may have changed since
  void log_patch(const std::string& item_id, const std::string& body);  // mu_ held
  bool pause(std::chrono::steady_clock::time_point until, bool release_ok);
  std::size_t count_on(const std::string& route) const;  // mu_ held
  std::string make_id(const std::string& prefix);
  std::string author_id(const std::string& name);
  std::string series_id(const std::string& name);
  const nlohmann::json* library(const std::string& id) const;
  void hold_filter_data(const std::string& library_id, nlohmann::json& reply);  // mu_ held

  AbsOptions options_;
  LoopbackServer server_;
  mutable std::mutex mu_;
  // Delays and hangs wait on cv_ under pause_mu_ (which guards released_ and stopping_), never
  // under mu_: a waking request does not queue behind other requests' work.
  std::mutex pause_mu_;
  std::condition_variable cv_;
  mutable std::condition_variable arrived_;  // a request came
  std::vector<nlohmann::json> libraries_;
  std::vector<std::string> order_;  // item ids in insertion order
  // Each library's items in insertion order, rebuilt after items are added or removed: listing a
  // page then needs no look-up per item of a large library.
  std::map<std::string, std::vector<const nlohmann::json*>> by_library_;
  bool by_library_stale_ = true;
  std::map<std::string, nlohmann::json> items_;
  std::uint64_t items_changed_ = 0;  // counts what may have changed items_
  // Each item's short and expanded reply texts (id -> text), written once and kept while
  // items_changed_ stays at texts_version_: a large library listed and read in bulk again and
  // again would otherwise cost this fake far more per request than it costs a real server.
  std::uint64_t texts_version_ = 0;
  std::unordered_map<std::string, std::shared_ptr<const std::string>> short_texts_, expanded_texts_;
  std::map<std::string, std::pair<std::string, std::string>> covers_;
  std::map<std::string, nlohmann::json> sidecars_;
  std::map<std::string, nlohmann::json> held_filter_data_;  // library id -> lists kept from the first answer
  std::map<std::string, std::pair<std::string, std::string>> files_;
  std::map<std::string, std::string> author_ids_, series_ids_;  // lower-cased name -> id
  std::map<std::string, nlohmann::json> book_search_;           // "provider\ntitle" -> candidates
  std::map<std::string, std::vector<std::string>> cover_search_;
  std::vector<std::pair<std::string, AbsReply>> scripts_;
  std::vector<std::pair<std::string, std::deque<AbsReply>>> queues_;
  std::vector<std::pair<std::string, std::chrono::milliseconds>> latencies_;
  std::vector<AbsRequest> requests_;
  bool full_listing_ = false;
  std::optional<std::int64_t> failing_page_;
  std::optional<std::int64_t> held_page_;
  std::set<std::string> batch_dropped_;
  bool repeating_listing_ = false;
  std::size_t next_id_ = 0, in_flight_ = 0, peak_ = 0;
  bool released_ = false, stopping_ = false;  // pause_mu_ held
};

}  // namespace fakes

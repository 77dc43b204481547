/*
 * Answers the HTTP API of an audiobook library server from JSON items held in memory, so that
 * tests can seed books, send requests and look at what arrived. A request enters through handle(),
 * which records it, picks a queued or scripted reply and waits out delays and hangs; without a
 * fixed reply it goes on to route(), which reads or edits the stored items. Items are stored in
 * full, and the short and expanded forms are derived from them, with their written text cached.
 * mu_ guards this state, while pause_mu_ guards only the stop and release flags. Changes to stored
 * items must raise items_changed_, or cached texts go stale.
 */
#include "fakes/abs.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace fakes {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kEpochMs = 1700000000000;  // fixed times keep replies comparable
// Lower case and without the dot; the upload check lowers the extension and strips its dot before
// comparing.
constexpr const char* kSupportedImages[] = {"png", "jpg", "jpeg", "webp"};

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 characters pass through
// unchanged.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Splits at slashes and drops empty pieces, so "/a//b/" and "a/b" both give {"a", "b"}.
std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    // When no slash is left, find() gives npos and min() turns it into the end of the path. For
    // "/a/b" the values of j are 0, 2 and 4, and the last one ends the loop by setting i to 5.
    const std::size_t j = std::min(path.find('/', i), path.size());
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// "METHOD /a/:x/b" against a request's method and path.
bool matches(const std::string& route, const std::string& method, const std::string& path) {
  const std::size_t blank = route.find(' ');
  // A route written without a method matches nothing.
  if (blank == std::string::npos) return false;
  const std::string m = route.substr(0, blank);
  if (m != "*" && m != method) return false;
  const auto want = segments(route.substr(blank + 1));
  const auto got = segments(path);
  // The counts must be equal, so ":id" stands for exactly one segment and a route never matches a
  // longer path below it.
  if (want.size() != got.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i].starts_with(':')) continue;
    if (want[i] != got[i]) return false;
  }
  return true;
}

// The server library gives every body a Content-Type; a reply marked with this header has it
// taken off again after routing (see the constructor), as the real server sends none there.
constexpr const char* kNoContentType = "X-Fake-No-Content-Type";

constexpr const char* kJsonType = "application/json; charset=utf-8";

// Sets status, body and type in one step. An empty type does not mean a default: it marks the
// reply so that it leaves without any Content-Type.
void send(httplib::Response& res, int status, std::string body, const std::string& type) {
  res.status = status;
  res.body = std::move(body);
  if (type.empty()) {
    res.set_header(kNoContentType, "1");
  } else {
    // Headers are a multimap and set_header() adds to it, so an earlier type is erased first or
    // both would be sent.
    res.headers.erase("Content-Type");
    res.set_header("Content-Type", type);
  }
}
// res.sendStatus(): plain text.
void plain(httplib::Response& res, int status, const std::string& text) {
  send(res, status, text, "text/plain; charset=utf-8");
}
// res.status(n).send(text): Express calls a text HTML.
void text_page(httplib::Response& res, int status, const std::string& text) {
  send(res, status, text, "text/html; charset=utf-8");
}
void json_reply(httplib::Response& res, const json& value) {
  send(res, 200, value.dump(), kJsonType);
}
void cannot(httplib::Response& res, const std::string& method, const std::string& path) {
  text_page(res, 404,
            "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Error</title>\n"
            "</head>\n<body>\n<pre>Cannot " + method + " " + path + "</pre>\n</body>\n</html>\n");
}

// A missing key, a value that is not a string and an object that is not one all give "", so
// callers need no checks of their own.
std::string str(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The result refers either into the object passed in or to a shared empty array, so it must not
// outlive that object.
const json& at_or_empty(const json& object, const char* key) {
  static const json kEmpty = json::array();
  if (!object.is_object()) return kEmpty;
  auto it = object.find(key);
  return it != object.end() && it->is_array() ? *it : kEmpty;
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  // The separator depends on whether anything has been written yet, so empty parts at the front
  // leave none behind: {"", "b"} gives "b".
  for (const auto& p : parts) out += (out.empty() ? "" : sep) + p;
  return out;
}

// "First Last" -> "Last, First".
std::string last_first(const std::string& name) {
  // Only the last word is taken as the family name: "A B C" becomes "C, A B". A single word stays
  // as it is.
  const std::size_t blank = name.rfind(' ');
  if (blank == std::string::npos) return name;
  return name.substr(blank + 1) + ", " + name.substr(0, blank);
}

// Moves a leading article to the end in its own spelling: "The Long Road" becomes "Long Road,
// The". The blank in each prefix keeps "Another" from matching "an", and the -1 drops that blank
// from the moved word.
std::string ignore_prefix(const std::string& title) {
  for (const char* p : {"the ", "a ", "an "}) {
    if (lower(title).starts_with(p)) return title.substr(std::string(p).size()) + ", " + title.substr(0, std::string(p).size() - 1);
  }
  return title;
}

// The string forms the short and expanded forms carry.
void add_string_forms(json& meta) {
  // Works on the authors, narrators and series lists inside meta, so it has to run before
  // short_form() erases them.
  std::vector<std::string> names, lf, narrators, series;
  for (const json& a : at_or_empty(meta, "authors")) {
    names.push_back(str(a, "name"));
    lf.push_back(last_first(str(a, "name")));
  }
  for (const json& n : at_or_empty(meta, "narrators")) {
    // Narrators are stored as plain strings, while authors and series are objects with a name and
    // an id.
    if (n.is_string()) narrators.push_back(n.get<std::string>());
  }
  for (const json& s : at_or_empty(meta, "series")) {
    // A series with sequence "2" is written as "Name #2"; a null, missing or empty sequence leaves
    // the bare name.
    const auto seq = s.find("sequence");
    series.push_back(str(s, "name") + (seq != s.end() && seq->is_string() && !seq->get<std::string>().empty()
                                           ? " #" + seq->get<std::string>()
                                           : ""));
  }
  meta["titleIgnorePrefix"] = ignore_prefix(str(meta, "title"));
  meta["authorName"] = join(names, ", ");
  meta["authorNameLF"] = join(lf, ", ");
  meta["narratorName"] = join(narrators, ", ");
  meta["seriesName"] = join(series, ", ");
}

// Adds up all audio files with a numeric duration, including those marked as excluded, although
// short_form() leaves excluded files out of numTracks.
double audio_duration(const json& media) {
  double total = 0;
  for (const json& f : at_or_empty(media, "audioFiles")) {
    if (auto d = f.find("duration"); d != f.end() && d->is_number()) total += d->get<double>();
  }
  return total;
}

std::uint64_t files_size(const json& files) {
  std::uint64_t total = 0;
  for (const json& f : files) {
    const json& m = f.is_object() && f.contains("metadata") ? f["metadata"] : json::object();
    // Only unsigned numbers count. Parsed JSON gives these for whole numbers from zero up, but a
    // plain C++ int is stored as signed and would add nothing, hence the cast to uint64_t in
    // add_book().
    if (auto s = m.find("size"); s != m.end() && s->is_number_unsigned()) total += s->get<std::uint64_t>();
  }
  return total;
}

// Has three outcomes: nullopt for a value of the wrong type, which the caller ignores; a JSON
// null, which clears the field; and the string itself.
std::optional<json> nullable_string(const json& v) {
  if (v.is_null()) return json(nullptr);
  if (!v.is_string()) return std::nullopt;
  if (v.get<std::string>().empty()) return json(nullptr);  // "" is stored as null
  return v;
}

json strings_only(const json& v) {
  json out = json::array();
  for (const json& e : v) {
    if (e.is_string()) out.push_back(e);
  }
  return out;
}

// Returns the extension in lower case with its dot, so "Cover.JPG" gives ".jpg", or "" when there
// is no dot.
std::string ext_of(const std::string& filename) {
  const std::size_t dot = filename.rfind('.');
  return dot == std::string::npos ? std::string() : lower(filename.substr(dot));
}

// Anything but png and webp becomes jpeg, which covers both "jpg" and "jpeg"; the upload route has
// refused other extensions before it gets here.
std::string image_type_of(const std::string& ext) {
  if (ext == ".png") return "image/png";
  if (ext == ".webp") return "image/webp";
  return "image/jpeg";
}

std::string two_digits(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// Base64 as Node's Buffer.from(text, "base64") reads it: characters outside the alphabet are
// skipped, so any text decodes to something.
std::string from_base64(std::string_view text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    // The URL variant of the alphabet is accepted too: '-' counts as '+' and '_' as '/'.
    std::size_t v = kAlphabet.find(c == '-' ? '+' : c == '_' ? '/' : c);
    if (v == std::string::npos) continue;
    // Each character adds six bits and a byte leaves once eight are waiting. For "YWI=", Y and W
    // (24, 22) give 1558 with count 12, and 1558 >> 4 is 97, 'a'. I (8) gives 99720 with count 10,
    // whose low byte after >> 2 is 98, 'b'. Bits already used shift out at the top, and leftover
    // bits are dropped.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

// Whether a book passes the listing's `filter` ("group.<base64 value>"; series and authors by
// id). A filter of no known group lets every book through, as the real server does.
bool passes_filter(const json& book, const std::string& filter) {
  const std::size_t dot = filter.find('.');
  // Without a dot there is no value to compare, so the filter has no effect.
  if (dot == std::string::npos) return true;
  const std::string group = filter.substr(0, dot);
  const std::string value = from_base64(filter.substr(dot + 1));
  const json& media = book.contains("media") ? book["media"] : json::object();
  const json& meta = media.contains("metadata") ? media["metadata"] : json::object();
  auto any_id = [&](const char* key) {
    const json& list = at_or_empty(meta, key);
    // The decoded values "no-series" and "no-authors" select the books whose list is empty.
    if (value == "no-" + std::string(key)) return list.empty();
    return std::any_of(list.begin(), list.end(), [&](const json& e) { return str(e, "id") == value; });
  };
  // Genres, narrators and tags are compared as whole strings, with case.
  auto any_text = [&](const json& list) {
    return std::any_of(list.begin(), list.end(), [&](const json& e) { return e.is_string() && e == value; });
  };
  if (group == "series") return any_id("series");
  if (group == "authors") return any_id("authors");
  if (group == "genres") return any_text(at_or_empty(meta, "genres"));
  if (group == "narrators") return any_text(at_or_empty(meta, "narrators"));
  if (group == "tags") return any_text(at_or_empty(media, "tags"));
  return true;
}

// A listing filtered by series names, on each item, the series it was found by with the book's
// position there, as an object in place of the series list.
void mark_filtered_series(json& listed, const json& full, const std::string& filter) {
  if (!filter.starts_with("series.")) return;
  const std::string id = from_base64(filter.substr(7));
  // The listed item is derived from the full one, so this check also ensures that the keys read
  // from full below exist; a const lookup of a missing key is not allowed.
  if (!listed.contains("media") || !listed["media"].contains("metadata")) return;
  for (const json& s : at_or_empty(full["media"]["metadata"], "series")) {
    // A filter for books without a series matches no entry, so the item is then left as it was.
    if (str(s, "id") != id) continue;
    const std::string seq = str(s, "sequence");
    listed["media"]["metadata"]["series"] = {
        {"id", id}, {"name", str(s, "name")}, {"sequence", seq.empty() ? json(nullptr) : json(seq)}};
    return;
  }
}

// A whole-number query value; the fallback when absent or not a number.
std::int64_t number(const AbsRequest& r, const char* name, std::int64_t fallback) {
  auto v = r.param(name);
  if (!v) return fallback;
  // stoll() throws for text that is not a number and for values too large, and both give the
  // fallback. It stops at the first character that is not a digit, so "12x" gives 12.
  try {
    return static_cast<std::int64_t>(std::stoll(*v));
  } catch (...) {
    return fallback;
  }
}

}  // namespace

// Imitates a cache of filter values. The first call for a library stores these members of the
// reply, and later calls overwrite the fresh values with the stored ones until
// expire_filter_data(). A genre added after the first call therefore stays hidden, while authors,
// series and the counts are current in each reply. mu_ must be held.
void FakeAbs::hold_filter_data(const std::string& library_id, json& reply) {
  static constexpr const char* kHeld[] = {"genres", "tags", "narrators", "languages", "publishers",
                                          "publishedDecades", "loadedAt"};
  auto [it, first] = held_filter_data_.try_emplace(library_id, json::object());
  for (const char* key : kHeld) {
    if (first) {
      it->second[key] = reply[key];
    } else {
      reply[key] = it->second[key];
    }
  }
}

void FakeAbs::expire_filter_data() {
  std::lock_guard lock(mu_);
  held_filter_data_.clear();
}

// Compares names without regard to case and returns the first match; query parameters, in
// contrast, are matched exactly.
std::optional<std::string> AbsRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (lower(k) == lower(std::string(name))) return v;
  }
  return std::nullopt;
}

std::optional<std::string> AbsRequest::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return std::nullopt;
}

FakeAbs::FakeAbs(AbsOptions options) : options_(std::move(options)) {
  if (options_.default_library) add_library(kDefaultLibrary, "Audiobooks");
  // One handler takes all paths of the five methods, so that unknown routes are recorded and
  // scripted like known ones.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_.server().Get(".*", handler);
  server_.server().Post(".*", handler);
  server_.server().Put(".*", handler);
  server_.server().Patch(".*", handler);
  server_.server().Delete(".*", handler);
  server_.server().set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.has_header(kNoContentType)) {
      res.headers.erase(kNoContentType);
      res.headers.erase("Content-Type");
    }
  });
  // Started last: requests can arrive on other threads from here on, and they need the library and
  // the handlers to be in place.
  server_.start(options_.port);
}

// The handlers use the members of this object, so the server must have stopped before those are
// destroyed.
FakeAbs::~FakeAbs() { stop(); }

// Sets the flag and wakes the waiting handlers before stopping the server, so that held requests
// return at once and do not keep the server busy.
void FakeAbs::stop() {
  {
    std::lock_guard lock(pause_mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_.stop();
}

void FakeAbs::release_hangs() {
  {
    std::lock_guard lock(pause_mu_);
    // Nothing clears this flag again, so replies that would hang later on pass straight through as
    // well.
    released_ = true;
  }
  cv_.notify_all();
}

// Waits until the given time and returns false only when the server is stopping; the caller then
// gives up without an answer. With release_ok false, release_hangs() does not shorten the wait, so
// plain delays keep their full length.
bool FakeAbs::pause(Clock::time_point until, bool release_ok) {
  std::unique_lock lock(pause_mu_);
  cv_.wait_until(lock, until, [&] { return stopping_ || (release_ok && released_); });
  return !stopping_;
}

// The counter is shared by all prefixes, so a number is used once across books, authors and
// series. mu_ must be held.
std::string FakeAbs::make_id(const std::string& prefix) { return prefix + std::to_string(++next_id_); }

// Keyed by the lower-case name, so spellings that differ only in case share one id. A new entry is
// created empty and filled at once; mu_ must be held.
std::string FakeAbs::author_id(const std::string& name) {
  auto [it, added] = author_ids_.try_emplace(lower(name), "");
  if (added) it->second = make_id("aut_");
  return it->second;
}

// Uses a map of its own, so a series named like an author still gets a separate id.
std::string FakeAbs::series_id(const std::string& name) {
  auto [it, added] = series_ids_.try_emplace(lower(name), "");
  if (added) it->second = make_id("ser_");
  return it->second;
}

void FakeAbs::add_library(const std::string& id, const std::string& name) {
  std::lock_guard lock(mu_);
  // The folder id is built as "fol_" plus the library id, and add_book() builds the same text for
  // an item's folderId, so the two have to change together. The display order is read before the
  // element is added and therefore starts at 1.
  libraries_.push_back({{"id", id},
                        {"name", name},
                        {"folders", json::array({{{"id", "fol_" + id},
                                                  {"fullPath", "/audiobooks"},
                                                  {"libraryId", id},
                                                  {"addedAt", kEpochMs}}})},
                        {"displayOrder", libraries_.size() + 1},
                        {"icon", "audiobookshelf"},
                        {"mediaType", "book"},
                        {"provider", "audible"},
                        {"settings", {{"coverAspectRatio", 1}, {"disableWatcher", false}}},
                        {"lastScan", nullptr},
                        {"createdAt", kEpochMs},
                        {"lastUpdate", kEpochMs}});
}

// Returns a pointer into the vector, good only while mu_ is held, since adding a library may move
// the elements.
const json* FakeAbs::library(const std::string& id) const {
  for (const json& l : libraries_) {
    if (l["id"] == id) return &l;
  }
  return nullptr;
}

// Builds a complete stored item from a short description and returns its id. Files, chapters,
// sizes and times are worked out from the counts and the duration, so equal input gives comparable
// items.
std::string FakeAbs::add_book(const AbsBook& b) {
  std::string id, library_id;
  json meta;
  std::size_t seq = 0;
  {
    // Held for this block only: add_item() and set_cover() lock mu_ themselves, and a second lock
    // on the same thread would never be granted.
    std::lock_guard lock(mu_);
    // The number is also added to addedAt, so sorting by that field follows the order of adding.
    // With seq 4 and no id given, the book becomes "li_5" and its first new author "aut_6".
    seq = ++next_id_;
    id = b.id.empty() ? make_id("li_") : b.id;
    // A book without a library goes to the first one; if there are none, its library id stays
    // empty.
    library_id = b.library_id.empty() && !libraries_.empty() ? libraries_.front()["id"].get<std::string>()
                                                             : b.library_id;
    json authors = json::array(), series = json::array();
    for (const auto& a : b.authors) authors.push_back({{"id", author_id(a)}, {"name", a}});
    // seq is the optional position in the series here and hides the counter value of the same name
    // outside the loop.
    for (const auto& [name, seq] : b.series) {
      series.push_back({{"id", series_id(name)}, {"name", name}, {"sequence", seq ? json(*seq) : json(nullptr)}});
    }
    auto opt = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
    meta = {{"title", b.title},        {"subtitle", opt(b.subtitle)},
            {"authors", authors},      {"narrators", b.narrators},
            {"series", series},        {"genres", b.genres},
            {"publishedYear", opt(b.published_year)}, {"publishedDate", nullptr},
            {"publisher", opt(b.publisher)},          {"description", opt(b.description)},
            {"isbn", opt(b.isbn)},     {"asin", opt(b.asin)},
            {"language", opt(b.language)},            {"explicit", b.explicit_content},
            {"abridged", false}};
  }
  const std::string folder =
      b.path.empty() ? "/audiobooks/" + (b.authors.empty() ? std::string("Unknown") : b.authors.front()) + "/" + b.title
                     : b.path;
  // The 12 is the length of "/audiobooks/", so relPath is relative to the library folder; a path
  // elsewhere is kept whole.
  const std::string rel = folder.starts_with("/audiobooks/") ? folder.substr(12) : folder;
  json audio = json::array(), library_files = json::array(), chapters = json::array();
  // A negative count is treated as none. With no files the loop does not run, so nothing is
  // divided by zero, and the item's derived duration is 0 whatever b.duration says.
  const int n = std::max(b.audio_files, 0);
  for (int i = 1; i <= n; ++i) {
    const std::string filename = two_digits(i) + " - " + b.title + ".mp3";
    // The duration is shared evenly: 3600 seconds in 3 files give 1200 each and a size of 9600000
    // bytes. The 8000 bytes a second agree with the bitRate of 64000 bits below.
    const double d = b.duration / n;
    json fm = {{"filename", filename},
               {"ext", ".mp3"},
               {"path", folder + "/" + filename},
               {"relPath", filename},
               {"size", static_cast<std::uint64_t>(d * 8000)},
               {"mtimeMs", kEpochMs},
               {"ctimeMs", kEpochMs},
               {"birthtimeMs", kEpochMs}};
    // The same number links the audio file to its library file. Book 4 gives its second file 4002,
    // and numbers stay distinct between books for up to 1000 files each.
    const std::string ino = std::to_string(1000 * seq + static_cast<std::size_t>(i));
    audio.push_back({{"index", i},
                     {"ino", ino},
                     {"metadata", fm},
                     {"addedAt", kEpochMs},
                     {"updatedAt", kEpochMs},
                     {"trackNumFromMeta", i},
                     {"discNumFromMeta", nullptr},
                     {"trackNumFromFilename", i},
                     {"discNumFromFilename", nullptr},
                     {"manuallyVerified", false},
                     {"exclude", false},
                     {"error", nullptr},
                     {"format", "MP2/3 (MPEG audio layer 2/3)"},
                     {"duration", d},
                     {"bitRate", 64000},
                     {"language", nullptr},
                     {"codec", "mp3"},
                     {"timeBase", "1/14112000"},
                     {"channels", 2},
                     {"channelLayout", "stereo"},
                     {"chapters", json::array()},
                     {"embeddedCoverArt", nullptr},
                     {"metaTags",
                      {{"tagAlbum", b.title},
                       {"tagArtist", b.authors.empty() ? std::string() : b.authors.front()},
                       {"tagTitle", b.title + " " + std::to_string(i)},
                       {"tagTrack", std::to_string(i) + "/" + std::to_string(n)}}},
                     {"mimeType", "audio/mpeg"}});
    library_files.push_back({{"ino", ino},
                             {"metadata", fm},
                             {"isSupplementary", nullptr},
                             {"addedAt", kEpochMs},
                             {"updatedAt", kEpochMs},
                             {"fileType", "audio"}});
  }
  for (int i = 0; i < b.chapters; ++i) {
    // Chapters divide the time evenly, apart from any file borders: with 3600 seconds and 4
    // chapters the third runs from 1800 to 2700. Ids count from 0 and titles from 1.
    const double len = b.duration / b.chapters;
    chapters.push_back({{"id", i}, {"start", len * i}, {"end", len * (i + 1)}, {"title", "Chapter " + std::to_string(i + 1)}});
  }
  json item = {{"id", id},
               {"ino", "ino_" + id},
               {"oldLibraryItemId", nullptr},
               {"libraryId", library_id},
               {"folderId", "fol_" + library_id},
               {"path", folder},
               {"relPath", rel},
               {"isFile", false},
               {"mtimeMs", kEpochMs},
               {"ctimeMs", kEpochMs},
               {"birthtimeMs", kEpochMs},
               {"addedAt", kEpochMs + static_cast<std::int64_t>(seq)},
               {"updatedAt", kEpochMs},
               {"lastScan", kEpochMs},
               {"scanVersion", "2.36.0"},
               {"isMissing", false},
               {"isInvalid", false},
               {"mediaType", "book"},
               {"media",
                {{"id", "book_" + id},
                 {"libraryItemId", id},
                 {"metadata", meta},
                 {"coverPath", b.has_cover ? json(folder + "/cover.jpg") : json(nullptr)},
                 {"tags", b.tags},
                 {"audioFiles", audio},
                 {"chapters", chapters},
                 {"ebookFile", nullptr}}},
               {"libraryFiles", library_files}};
  // The item goes in before its cover. The cover bytes are then passed with their length, 12,
  // because they contain a zero byte that would end a C string early.
  add_item(std::move(item));
  // A tiny JPEG: the start-of-image marker, a comment and the end marker.
  if (b.has_cover) set_cover(id, std::string("\xFF\xD8\xFF\xFE\x00\x06" "fake" "\xFF\xD9", 12), "image/jpeg");
  return id;
}

// Stores the item as given, under its own id. An item with a known id is replaced but keeps its
// place in the listing order.
std::string FakeAbs::add_item(json full) {
  if (!full.is_object() || !full.contains("id") || !full["id"].is_string()) {
    throw std::invalid_argument("FakeAbs::add_item: the item needs a string \"id\"");
  }
  std::lock_guard lock(mu_);
  const std::string id = full["id"].get<std::string>();
  // An item naming no library goes to the first one, as otherwise no listing would show it.
  if (!full.contains("libraryId") && !libraries_.empty()) full["libraryId"] = libraries_.front()["id"];
  // Authors and series named by the item keep their ids for later updates.
  if (full.contains("media") && full["media"].contains("metadata")) {
    const json& meta = full["media"]["metadata"];
    for (const json& a : at_or_empty(meta, "authors")) {
      // emplace() keeps an existing entry, so the first id seen for a name stays the one used for
      // later updates.
      if (a.is_object() && a.contains("id")) author_ids_.emplace(lower(str(a, "name")), str(a, "id"));
    }
    for (const json& s : at_or_empty(meta, "series")) {
      if (s.is_object() && s.contains("id")) series_ids_.emplace(lower(str(s, "name")), str(s, "id"));
    }
  }
  if (!items_.count(id)) order_.push_back(id);
  items_[id] = std::move(full);
  // The per-library index is rebuilt on its next use, and raising the counter makes the cached
  // texts of all items stale.
  by_library_stale_ = true;
  ++items_changed_;
  return id;
}

void FakeAbs::remove_item(const std::string& id) {
  std::lock_guard lock(mu_);
  items_.erase(id);
  // The index holds pointers into items_, so it must not be used again before it is rebuilt
  // without the erased item.
  by_library_stale_ = true;
  ++items_changed_;
  covers_.erase(id);
  order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
}

std::optional<json> FakeAbs::item(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = items_.find(id);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

// Ids come in the order in which the books were first added, which is also the default order of
// listings.
std::vector<std::string> FakeAbs::item_ids(const std::string& library_id) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& id : order_) {
    if (str(items_.at(id), "libraryId") == library_id) out.push_back(id);
  }
  return out;
}

// Stores bytes only: the item's coverPath is not touched, and the cover route answers 404 until an
// item with this id exists.
void FakeAbs::set_cover(const std::string& item_id, std::string bytes, std::string content_type) {
  std::lock_guard lock(mu_);
  covers_[item_id] = {std::move(bytes), std::move(content_type)};
}

std::optional<std::pair<std::string, std::string>> FakeAbs::cover(const std::string& item_id) const {
  std::lock_guard lock(mu_);
  auto it = covers_.find(item_id);
  if (it == covers_.end()) return std::nullopt;
  return it->second;
}

// Has no effect until a scan of the item's library, which writes these values over the current
// ones.
void FakeAbs::set_sidecar(const std::string& item_id, json metadata) {
  std::lock_guard lock(mu_);
  sidecars_[item_id] = std::move(metadata);
}

// The path is matched exactly and answered before any token check. The same files are what a cover
// update by URL can fetch.
void FakeAbs::serve(const std::string& path, std::string body, std::string content_type) {
  std::lock_guard lock(mu_);
  files_[path] = {std::move(body), std::move(content_type)};
}

void FakeAbs::set_book_search(const std::string& provider, json candidates, const std::string& title) {
  std::lock_guard lock(mu_);
  // The line break separates provider and title in the key. An empty title makes the entry the
  // fallback for all titles of that provider.
  book_search_[provider + "\n" + title] = std::move(candidates);
}

void FakeAbs::set_cover_search(const std::string& provider, std::vector<std::string> urls, const std::string& title) {
  std::lock_guard lock(mu_);
  cover_search_[provider + "\n" + title] = std::move(urls);
}

// The given page answers 500 until this is called again; nullopt turns it off. Scripts and queues
// are looked at earlier and win over it.
void FakeAbs::set_failing_listing_page(std::optional<std::int64_t> page) {
  std::lock_guard lock(mu_);
  failing_page_ = page;
}

// Requests for that page wait until release_hangs() or stop() and are then answered normally.
void FakeAbs::set_held_listing_page(std::optional<std::int64_t> page) {
  std::lock_guard lock(mu_);
  held_page_ = page;
}

// Replaces the earlier set. The batch route leaves these ids out without a word, as it does with
// unknown ones.
void FakeAbs::set_batch_dropped(std::vector<std::string> ids) {
  std::lock_guard lock(mu_);
  batch_dropped_ = std::set<std::string>(ids.begin(), ids.end());
}

void FakeAbs::set_repeating_listing(bool on) {
  std::lock_guard lock(mu_);
  repeating_listing_ = on;
}

void FakeAbs::set_full_listing(bool on) {
  std::lock_guard lock(mu_);
  full_listing_ = on;
}

// A script stays in force for all later requests. When several match, the one added last wins, so
// a test can override an earlier script.
void FakeAbs::script(const std::string& route, AbsReply reply) {
  std::lock_guard lock(mu_);
  scripts_.emplace_back(route, std::move(reply));
}

void FakeAbs::enqueue(const std::string& route, AbsReply reply) {
  std::lock_guard lock(mu_);
  // Queues are kept per route text, so replies queued under one spelling come out in order. Each
  // answers a single request and goes before any script.
  for (auto& [r, q] : queues_) {
    if (r == route) {
      q.push_back(std::move(reply));
      return;
    }
  }
  queues_.push_back({route, std::deque<AbsReply>{std::move(reply)}});
}

void FakeAbs::set_latency(const std::string& route, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  // Entries add up in the list, but a request waits only for the longest that matches.
  latencies_.emplace_back(route, delay);
}

// Compares the route text itself, so a pattern does not remove entries written in another form.
void FakeAbs::clear_script(const std::string& route) {
  std::lock_guard lock(mu_);
  std::erase_if(scripts_, [&](const auto& s) { return s.first == route; });
  std::erase_if(queues_, [&](const auto& q) { return q.first == route; });
  std::erase_if(latencies_, [&](const auto& l) { return l.first == route; });
}

std::vector<AbsRequest> FakeAbs::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FakeAbs::request_count(const std::string& route) const {
  std::lock_guard lock(mu_);
  return count_on(route);
}

// An empty route counts everything. The caller must hold mu_, which is why the wait below can use
// it in its condition.
std::size_t FakeAbs::count_on(const std::string& route) const {
  if (route.empty()) return requests_.size();
  return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const AbsRequest& r) {
    return matches(route, r.method, r.path);
  }));
}

bool FakeAbs::wait_for_requests(std::size_t n, const std::string& route, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // wait_for() releases mu_ while sleeping, so requests can still be recorded. The count covers
  // all requests since the start and not just new ones; false means the time ran out.
  return arrived_.wait_for(lock, limit, [&] { return count_on(route) >= n; });
}

std::size_t FakeAbs::in_flight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

std::size_t FakeAbs::peak_in_flight() const {
  std::lock_guard lock(mu_);
  return peak_;
}

// Derives the compact form used in listings: files and chapters are replaced by counts, sizes and
// a duration, and the lists of people and series by plain strings.
json FakeAbs::short_form(const json& full) {
  if (!full.is_object()) return full;
  // Members are taken one by one, so that the files and chapters left out are never copied.
  json out = json::object();
  for (const auto& [key, value] : full.items()) {
    if (key != "libraryFiles" && key != "media") out[key] = value;
  }
  const json& library_files = at_or_empty(full, "libraryFiles");
  out["numFiles"] = library_files.size();
  // This size covers all library files, while the one inside media covers the audio files alone.
  out["size"] = files_size(library_files);
  const auto m = full.find("media");
  if (m == full.end()) return out;
  if (!m->is_object()) {
    out["media"] = *m;
    return out;
  }
  json& media = out["media"] = json::object();
  for (const auto& [key, value] : m->items()) {
    if (key != "audioFiles" && key != "chapters" && key != "ebookFile" && key != "libraryItemId") media[key] = value;
  }
  const json& audio = at_or_empty(*m, "audioFiles");
  std::size_t tracks = 0;
  // Files marked as excluded count for numAudioFiles but not as tracks.
  for (const json& f : audio) tracks += f.value("exclude", false) ? 0 : 1;
  media["numTracks"] = tracks;
  media["numAudioFiles"] = audio.size();
  media["numChapters"] = at_or_empty(*m, "chapters").size();
  media["duration"] = audio_duration(*m);
  media["size"] = files_size(audio);
  media["ebookFormat"] = nullptr;
  if (media.contains("metadata") && media["metadata"].is_object()) {
    json& meta = media["metadata"];
    // Must come before the erasing below, since the strings are built from these lists.
    add_string_forms(meta);
    meta.erase("authors");
    meta.erase("narrators");
    meta.erase("series");
  }
  return out;
}

// Keeps the whole item and adds sizes, the duration, tracks and the string forms. The argument is
// a copy, so the stored item is unchanged; a caller that is done with its own copy can move it in.
json FakeAbs::expanded_form(json full) {
  full["size"] = files_size(at_or_empty(full, "libraryFiles"));
  if (!full.contains("media") || !full["media"].is_object()) return full;
  json& media = full["media"];
  media["duration"] = audio_duration(media);
  media["size"] = files_size(at_or_empty(media, "audioFiles"));
  media["tracks"] = at_or_empty(media, "audioFiles");
  if (media.contains("metadata") && media["metadata"].is_object()) add_string_forms(media["metadata"]);
  return full;
}

// Returns the books of one library from an index that is rebuilt only after items were added or
// removed. The pointers lead into items_, so mu_ must be held while they are used; an unknown
// library gives an empty list.
const std::vector<const json*>& FakeAbs::books_of(const std::string& library_id) {
  if (by_library_stale_) {
    by_library_.clear();
    for (const auto& id : order_) {
      const json& item = items_.at(id);
      by_library_[str(item, "libraryId")].push_back(&item);
    }
    by_library_stale_ = false;
  }
  return by_library_[library_id];
}

// Writes both texts of every item ahead of time, so that later listings and batch requests only
// join them.
void FakeAbs::write_reply_texts() {
  std::lock_guard lock(mu_);
  // Also brings the version of the stores up to date, so the texts added below count as current.
  drop_stale_texts();
  std::vector<std::pair<const std::string*, const json*>> all;  // id, item
  all.reserve(items_.size());
  for (const auto& [id, item] : items_) all.emplace_back(&id, &item);
  // A few helper threads write a share each, reading the items under the lock this thread holds
  // for them: no item can change until they are done.
  const std::size_t workers = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 4, 1, 8);
  std::vector<std::shared_ptr<const std::string>> shorts(all.size()), expandeds(all.size());
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      // Worker w takes items w, w + workers and so on, so with 4 workers the second does 1, 5 and
      // 9. Each slot has a single writer and the vectors need no lock.
      for (std::size_t i = w; i < all.size(); i += workers) {
        shorts[i] = std::make_shared<const std::string>(short_form(*all[i].second).dump());
        expandeds[i] = std::make_shared<const std::string>(expanded_form(*all[i].second).dump());
      }
    });
  }
  // All results must be complete before they are moved into the stores.
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < all.size(); ++i) {
    short_texts_[*all[i].first] = std::move(shorts[i]);
    expanded_texts_[*all[i].first] = std::move(expandeds[i]);
  }
}

void FakeAbs::drop_stale_texts() {
  // A single counter stands for all items, so one change drops every text and not just that of the
  // changed item.
  if (texts_version_ == items_changed_) return;
  short_texts_.clear();
  expanded_texts_.clear();
  texts_version_ = items_changed_;
}

// Texts found are shared with the store; missing ones are written from copies with the lock
// released, so that requests answer side by side, and kept only if no item may have changed
// meanwhile. The lock is held again on return.
std::vector<std::shared_ptr<const std::string>> FakeAbs::texts_of(const std::vector<const json*>& items, Form form,
                                                                  std::unique_lock<std::mutex>& lock) {
  drop_stale_texts();
  auto& store = form == Form::Short ? short_texts_ : expanded_texts_;
  std::vector<std::shared_ptr<const std::string>> out(items.size());
  // Position, id and what the text is written from: the short form itself (it copies little),
  // or a copy of the whole item that becomes the expanded form.
  std::vector<std::tuple<std::size_t, std::string, json>> missing;
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::string id = str(*items[i], "id");
    auto it = store.find(id);
    if (it != store.end()) {
      out[i] = it->second;
    } else {
      // Copied while the lock is held, because the item behind the pointer may change or vanish
      // once it is released.
      missing.emplace_back(i, std::move(id), form == Form::Short ? short_form(*items[i]) : *items[i]);
    }
  }
  if (missing.empty()) return out;
  // Remembers which state the copies come from. If an update raises the counter from 7 to 8 while
  // the texts are being written, they still serve this reply but are not stored.
  const std::uint64_t version = items_changed_;
  lock.unlock();
  for (auto& [i, id, item] : missing) {
    out[i] = std::make_shared<const std::string>(form == Form::Short ? item.dump() : expanded_form(std::move(item)).dump());
    item = json();  // freed here, not under the lock
  }
  lock.lock();
  // Both tests are needed: the first shows that no item changed, the second that the stores still
  // belong to the state the copies were taken from.
  if (items_changed_ == version && texts_version_ == version) {
    for (const auto& [i, id, item] : missing) store[id] = out[i];
  }
  return out;
}

// GET /api/libraries/{id}/items. Called with mu_ held; the reply is written after releasing it.
void FakeAbs::list_items(const AbsRequest& r, httplib::Response& res, std::unique_lock<std::mutex>& lock,
                         const std::vector<const json*>& books) {
  const auto sort = r.param("sort");
  const auto filter = r.param("filter");
  std::vector<const json*> sorted;
  for (const json* b : books) {
    if (!filter || passes_filter(*b, *filter)) sorted.push_back(b);
  }
  if (sort) {
    // Gives the value to sort by, with titles and names in lower case. An unknown sort field gives
    // 0 for every book, so the stable sort leaves the order alone.
    auto key = [&](const json* b) -> json {
      const json s = short_form(*b);
      if (*sort == "media.metadata.title") return lower(str(s["media"]["metadata"], "title"));
      if (*sort == "media.metadata.authorName") return lower(str(s["media"]["metadata"], "authorName"));
      if (*sort == "addedAt") return s.value("addedAt", json(0));
      if (*sort == "media.duration") return s["media"].value("duration", json(0));
      return 0;
    };
    std::vector<std::pair<json, const json*>> keyed;  // each key worked out once
    keyed.reserve(sorted.size());
    for (const json* b : sorted) keyed.emplace_back(key(b), b);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < keyed.size(); ++i) sorted[i] = keyed[i].second;
    // Reversing after a stable sort also turns round books with equal keys, so these come out in
    // the opposite of their order of adding.
    if (r.param("desc") == "1") std::reverse(sorted.begin(), sorted.end());
  }
  // Negative values become 0, and a limit of 0 means the whole list on one page.
  const std::int64_t limit = std::max<std::int64_t>(number(r, "limit", 0), 0);
  const std::int64_t asked = std::max<std::int64_t>(number(r, "page", 0), 0);
  // Compares the page asked for, where a missing page counts as 0, and comes before the repeating
  // mode replaces it.
  if (failing_page_ && *failing_page_ == asked) {
    plain(res, 500, "Internal Server Error");
    return;
  }
  // In repeating mode each page answers with the content and number of page 0, so a client that
  // reads until an empty page would not come to an end.
  const std::int64_t page = repeating_listing_ ? 0 : asked;
  // Both ends are cut to the list's size. For 25 books and a limit of 10, page 2 gives 20 to 25
  // and page 3 gives 25 to 25, an empty page and not an error.
  const std::size_t from = limit ? std::min(sorted.size(), static_cast<std::size_t>(limit * page)) : 0;
  const std::size_t to = limit ? std::min(sorted.size(), from + static_cast<std::size_t>(limit)) : sorted.size();
  const std::vector<const json*> listed(sorted.begin() + static_cast<std::ptrdiff_t>(from),
                                        sorted.begin() + static_cast<std::ptrdiff_t>(to));
  json reply = {{"results", json::array()},
                {"total", sorted.size()},
                {"limit", limit},
                {"page", page},
                {"sortDesc", r.param("desc") == "1"},
                {"mediaType", "book"},
                {"minified", r.param("minified") == "1"},
                {"collapseseries", false},
                {"include", r.param("include").value_or("")},
                {"offset", limit * page}};
  if (sort) reply["sortBy"] = *sort;
  if (filter && filter->starts_with("series.")) {
    // Each item names the series it was found by: written for this listing alone.
    json& results = reply["results"];
    for (const json* b : listed) {
      results.push_back(full_listing_ ? expanded_form(*b) : short_form(*b));
      mark_filtered_series(results.back(), *b, *filter);
    }
    // The reply holds copies by now, so writing it out needs no lock.
    lock.unlock();
    json_reply(res, reply);
    return;
  }
  // The lock is released in there while missing texts are written, so the pointers in sorted and
  // listed must not be followed after this call.
  const auto texts = texts_of(listed, full_listing_ ? Form::Expanded : Form::Short, lock);
  lock.unlock();
  // The items' texts go into the empty list of the written reply. Inside a written string every
  // quote is escaped, so the only bare "results":[] is the member itself.
  const std::string head = reply.dump();
  const std::string empty = "\"results\":[]";
  // The result is the position of the closing bracket: the searched text has 12 characters, so it
  // lies 11 after the start of the match. Items are inserted between the two halves of the head,
  // and nothing has to be parsed again.
  const std::size_t at = head.find(empty) + empty.size() - 1;  // the closing bracket
  // Allows one comma per item, one more than needed, so the body is built without growing.
  std::size_t size = head.size() + texts.size();
  for (const auto& t : texts) size += t->size();
  std::string body;
  body.reserve(size);
  body.append(head, 0, at);
  for (std::size_t k = 0; k < texts.size(); ++k) {
    if (k) body += ',';
    body += *texts[k];
  }
  body.append(head, at, std::string::npos);
  send(res, 200, std::move(body), kJsonType);
}

// POST /api/items/batch/get: the expanded items of the known ids, in an order of the server's own
// (shuffled here, never the request's; an id asked twice answers once); an empty or missing id
// list is refused. Called with mu_ held; the answer is written after releasing it.
void FakeAbs::batch_get(const AbsRequest& r, httplib::Response& res, std::unique_lock<std::mutex>& lock) {
  // With exceptions off, a broken body becomes a discarded value, which is not an object; the id
  // list is then empty and the request is refused.
  const json body = json::parse(r.body, nullptr, false);
  const json ids = at_or_empty(body, "libraryItemIds");
  if (ids.empty()) {
    text_page(res, 403, "Invalid payload");
    return;
  }
  std::set<std::string> seen;
  std::vector<const json*> found;  // in the request's order
  for (const json& id : ids) {
    // Skips entries that are not strings, repeated ids and ids set to be dropped. Unknown ids are
    // left out as well, so the answer may be shorter than the request.
    if (!id.is_string() || !seen.insert(id.get<std::string>()).second || batch_dropped_.count(id.get<std::string>())) continue;
    if (auto it = items_.find(id.get<std::string>()); it != items_.end()) found.push_back(&it->second);
  }
  // Seeded with the number of requests so far, so the same sequence of requests gives the same
  // order again. It is read here because requests_ needs the lock.
  std::mt19937 shuffle_order(static_cast<std::uint32_t>(requests_.size()));
  const auto texts = texts_of(found, Form::Expanded, lock);
  lock.unlock();
  // Shuffles positions and not texts. If the shuffle happens to leave them sorted, they are turned
  // by one, so 0, 1, 2 becomes 1, 2, 0; a single item has no other order.
  std::vector<std::size_t> order(texts.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), shuffle_order);
  // Never the request's order.
  if (order.size() > 1 && std::is_sorted(order.begin(), order.end())) std::rotate(order.begin(), order.begin() + 1, order.end());
  // The text around the items takes 19 characters, so 20 plus one comma per item is enough.
  std::size_t size = 20 + texts.size();
  for (const auto& t : texts) size += t->size();
  std::string answer;
  answer.reserve(size);
  answer += "{\"libraryItems\":[";
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k) answer += ',';
    answer += *texts[order[k]];
  }
  answer += "]}";
  send(res, 200, std::move(answer), kJsonType);
}

// Appends one media update body to the options' log file, if any. mu_ held.
void FakeAbs::log_patch(const std::string& item_id, const std::string& body) {
  if (options_.patch_log.empty()) return;
  // Opened in append mode for each update and closed on return, so every entry is written out as
  // one line of JSON by then.
  std::ofstream out(options_.patch_log, std::ios::app);
  out << json{{"id", item_id}, {"body", json::parse(body, nullptr, false)}}.dump() << "\n";
}

bool FakeAbs::patch_media(json& full, const json& body) {
  // Works on the caller's JSON, but still needs the lock because apply_patch() may hand out new
  // author and series ids.
  std::lock_guard lock(mu_);
  return apply_patch(full, body);
}

// Writes the accepted members of an update into the item and tells whether anything differs
// afterwards. Members that are absent or of the wrong type leave the stored value alone, and a
// body that is not an object changes nothing. mu_ must be held.
bool FakeAbs::apply_patch(json& full, const json& body) {
  if (!body.is_object()) return false;
  json& media = full["media"];
  if (!media.is_object()) media = json::object();
  json& meta = media["metadata"];
  if (!meta.is_object()) meta = json::object();
  bool changed = false;
  // Compares before writing, so sending the stored values again does not count as a change.
  auto put = [&changed](json& target, const char* key, json value) {
    if (target.contains(key) && target[key] == value) return;
    target[key] = std::move(value);
    changed = true;
  };
  if (auto t = body.find("tags"); t != body.end() && t->is_array()) put(media, "tags", strings_only(*t));
  auto m = body.find("metadata");
  if (m == body.end() || !m->is_object()) return changed;
  for (const char* key : {"title", "subtitle", "publishedYear", "publishedDate", "publisher", "description", "isbn",
                          "asin", "language"}) {
    if (auto v = m->find(key); v != m->end()) {
      // Both null and "" end up as null here, while a number, for instance, gives no value and is
      // skipped.
      if (auto value = nullable_string(*v)) put(meta, key, *value);
    }
  }
  for (const char* key : {"explicit", "abridged"}) {
    if (auto v = m->find(key); v != m->end() && v->is_boolean()) put(meta, key, *v);
  }
  for (const char* key : {"genres", "narrators"}) {
    if (auto v = m->find(key); v != m->end() && v->is_array()) put(meta, key, strings_only(*v));
  }
  if (auto v = m->find("authors"); v != m->end() && v->is_array()) {
    // Only objects with a name count: a list of plain strings removes every author.
    json authors = json::array();
    for (const json& a : *v) {
      const std::string name = a.is_object() ? str(a, "name") : std::string();
      if (name.empty()) continue;
      authors.push_back({{"id", author_id(name)}, {"name", name}});
    }
    // Ids follow from the names, so the same names in the same order compare equal. A name changed
    // only in case keeps its id but still counts as a change.
    put(meta, "authors", authors);
  }
  if (auto v = m->find("series"); v != m->end() && v->is_array()) {
    // One element without a name makes the whole list be ignored.
    bool usable = true;
    json series = json::array();
    for (const json& s : *v) {
      const std::string name = s.is_object() ? str(s, "name") : std::string();
      if (name.empty()) {
        usable = false;
        break;
      }
      json seq = nullptr;  // a numeric sequence is accepted but stored as null
      if (auto q = s.find("sequence"); q != s.end() && q->is_string() && !q->get<std::string>().empty()) seq = *q;
      series.push_back({{"id", series_id(name)}, {"name", name}, {"sequence", seq}});
    }
    if (usable) put(meta, "series", series);
  }
  return changed;
}

// Entry point for all requests: copies the request into a plain record, settles under the lock
// what is to happen, then waits and answers without holding it, so that held requests do not block
// others.
void FakeAbs::handle(const httplib::Request& req, httplib::Response& res) {
  AbsRequest r;
  r.method = req.method;
  r.path = req.path;
  r.target = req.target;
  if (auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
  for (const auto& [k, v] : req.params) r.params.emplace_back(k, v);
  for (const auto& [k, v] : req.headers) {
    // The HTTP library adds these four entries to the headers itself; the client did not send
    // them.
    if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT") r.headers.emplace_back(k, v);
  }
  r.body = req.body;
  for (const auto& [name, f] : req.files) r.form.push_back({f.name, f.filename, f.content_type, f.content});

  std::optional<AbsReply> scripted;
  std::chrono::milliseconds latency{0};
  bool held = false;
  {
    std::lock_guard lock(mu_);
    // The page is compared as text and must be present: a request without one is not held even
    // when page 0 is, although it does count as page 0 for the failing page.
    held = held_page_ && matches("GET /api/libraries/:id/items", r.method, r.path) &&
           r.param("page") == std::to_string(*held_page_);
    // Recorded before anything is decided, so requests that are refused, scripted or never
    // answered are counted too.
    requests_.push_back(r);
    // Raised and compared under the same lock, so no peak is missed.
    peak_ = std::max(peak_, ++in_flight_);
    for (auto& [route, q] : queues_) {
      // The first queue that matches and still has a reply gives up its front one; emptied queues
      // are passed over.
      if (!q.empty() && matches(route, r.method, r.path)) {
        scripted = std::move(q.front());
        q.pop_front();
        break;
      }
    }
    if (!scripted) {
      for (const auto& [route, reply] : scripts_) {
        // There is no break, so a later match replaces an earlier one.
        if (matches(route, r.method, r.path)) scripted = reply;
      }
    }
    for (const auto& [route, d] : latencies_) {
      if (matches(route, r.method, r.path)) latency = std::max(latency, d);
    }
  }
  // Waiting tests are woken once the request is recorded and before any pause, so they can act on
  // a request that is still held.
  arrived_.notify_all();
  // Lowers the count on every way out, including an early return while stopping.
  struct Leave {
    FakeAbs* f;
    ~Leave() {
      std::lock_guard lock(f->mu_);
      --f->in_flight_;
    }
  } leave{this};

  const auto now = Clock::now();
  // The reply's own delay comes on top of the route's: 100 ms and 50 ms make 150.
  if (scripted) latency += scripted->delay;
  if (latency.count() > 0 && !pause(now + latency, false)) return;
  // The 24 hours stand for no limit; release_hangs() or stop() is meant to end the wait. After a
  // release the request is answered as usual.
  if (((scripted && scripted->hang) || held) && !pause(now + std::chrono::hours(24), true)) return;
  // Status 0 marks a script that only delays or holds, so the request goes on to the normal
  // routes.
  if (scripted && scripted->status != 0) {
    for (const auto& [k, v] : scripted->headers) res.set_header(k, v);
    send(res, scripted->status, scripted->body, scripted->content_type);
    return;
  }
  route(r, res);
}

// Answers from the stored state. The checks run in a fixed order: served files, paths outside the
// API and covers come before the token, and all else after it.
void FakeAbs::route(const AbsRequest& r, httplib::Response& res) {
  // A unique_lock, because the listing and batch routes release it early to write their replies
  // side by side.
  std::unique_lock lock(mu_);
  if (!options_.request_log.empty()) std::ofstream(options_.request_log, std::ios::app) << r.method << ' ' << r.path << '\n';
  const auto seg = segments(r.path);
  const std::string& m = r.method;
  // Any request but a read may change stored items (updates, uploads, scans).
  if (m != "GET" && r.path != "/api/items/batch/get") ++items_changed_;
  auto is = [&](const char* route) { return matches(route, m, r.path); };

  if (m == "GET") {
    // Served files win over all GET routes, so a test can also replace an API path with a fixed
    // file.
    if (auto f = files_.find(r.path); f != files_.end()) {
      send(res, 200, f->second.first, f->second.second);
      return;
    }
  }
  if (seg.empty() || seg[0] != "api") {
    cannot(res, m, r.path);
    return;
  }
  if (is("GET /api/items/:id/cover")) {  // no token needed
    auto it = items_.find(seg[2]);
    auto c = covers_.find(seg[2]);
    if (it == items_.end() || c == covers_.end()) {
      plain(res, 404, "Not Found");
      return;
    }
    // Being present is enough; the value is not looked at.
    if (r.param("raw")) {
      send(res, 200, c->second.first, c->second.second);
      return;
    }
    // Without raw the server re-encodes a copy (resized when width or height is given) as the
    // asked format, else webp when the Accept header allows it ("*/*" does), else jpeg. This fake
    // answers a small picture of that format naming the asked size, so a test can tell it from
    // the stored cover.
    const auto width = r.param("width"), height = r.param("height");
    const std::string accept = r.header("Accept").value_or("");
    // An explicit format wins. Without one, a missing Accept header gives jpeg.
    const std::string format = r.param("format").value_or(
        accept == "*/*" || accept.find("image/webp") != std::string::npos ? "webp" : "jpeg");
    const std::string size = "w=" + width.value_or("") + ";h=" + height.value_or("");
    if (format == "webp") {
      std::string body = "RIFF";
      const std::string rest = "WEBPVP8 " + size;
      const auto n = static_cast<std::uint32_t>(rest.size());
      // Writes the length of what follows as four bytes, lowest first, as RIFF requires. With no
      // size asked, the rest is "WEBPVP8 w=;h=", so n is 13 and the bytes are 13, 0, 0, 0.
      for (int i = 0; i < 4; ++i) body.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
      send(res, 200, body + rest, "image/webp");
    } else {
      send(res, 200, std::string("\xFF\xD8\xFF\xE0", 4) + size + "\xFF\xD9", "image/jpeg");
    }
    return;
  }
  // A missing header is an empty optional, which differs from any string, so it is refused like a
  // wrong token. This reply is sent without a Content-Type.
  if (r.header("Authorization") != "Bearer " + options_.token) {
    send(res, 401, "Unauthorized", "");
    return;
  }

  // ---- libraries ----
  if (is("GET /api/libraries")) {
    json_reply(res, {{"libraries", libraries_}});
    return;
  }
  if (seg.size() >= 3 && seg[1] == "libraries") {
    const json* lib = library(seg[2]);
    // An unknown path below a library gives the "Cannot" page even if the library does not exist;
    // only known routes report a missing library.
    const bool known_route = is("GET /api/libraries/:id") || is("GET /api/libraries/:id/items") ||
                             is("GET /api/libraries/:id/filterdata") || is("GET /api/libraries/:id/series") ||
                             is("POST /api/libraries/:id/scan");
    if (!known_route) {
      cannot(res, m, r.path);
      return;
    }
    if (!lib) {
      text_page(res, 404, "Library not found");
      return;
    }
    const std::string lib_id = seg[2];
    // The reference and its pointers hold only while the lock does, so whatever is needed later
    // must be copied first.
    const std::vector<const json*>& books = books_of(lib_id);
    if (is("GET /api/libraries/:id")) {
      json_reply(res, *lib);
      return;
    }
    if (is("POST /api/libraries/:id/scan")) {
      // A folder holding a metadata.json puts its values back over edits.
      for (const json* b : books) {
        auto s = sidecars_.find(str(*b, "id"));
        // The sidecar goes through the same rules as a client's update, so members it does not
        // name keep their edited values.
        if (s != sidecars_.end()) apply_patch(items_[str(*b, "id")], {{"metadata", s->second}});
      }
      plain(res, 200, "OK");
      return;
    }
    if (is("GET /api/libraries/:id/items")) {
      list_items(r, res, lock, books);
      return;
    }
    if (is("GET /api/libraries/:id/filterdata")) {
      // Keyed by id, so an author or series shared by several books is listed once.
      std::map<std::string, std::string> authors, series;  // id -> name
      std::set<std::string> genres, tags, narrators, languages, publishers;
      for (const json* b : books) {
        const json& media = b->contains("media") ? (*b)["media"] : json::object();
        const json& meta = media.contains("metadata") ? media["metadata"] : json::object();
        for (const json& a : at_or_empty(meta, "authors")) authors[str(a, "id")] = str(a, "name");
        for (const json& s : at_or_empty(meta, "series")) series[str(s, "id")] = str(s, "name");
        for (const json& g : strings_only(at_or_empty(meta, "genres"))) genres.insert(g.get<std::string>());
        for (const json& n : strings_only(at_or_empty(meta, "narrators"))) narrators.insert(n.get<std::string>());
        for (const json& t : strings_only(at_or_empty(media, "tags"))) tags.insert(t.get<std::string>());
        if (!str(meta, "language").empty()) languages.insert(str(meta, "language"));
        if (!str(meta, "publisher").empty()) publishers.insert(str(meta, "publisher"));
      }
      // The maps are ordered by id, so the entries are sorted again by name, with the id deciding
      // between equal names.
      auto named = [](const std::map<std::string, std::string>& m) {
        std::vector<std::pair<std::string, std::string>> v;
        for (const auto& [id, name] : m) v.emplace_back(name, id);
        std::sort(v.begin(), v.end());
        json out = json::array();
        for (const auto& [name, id] : v) out.push_back({{"id", id}, {"name", name}});
        return out;
      };
      json reply = {{"authors", named(authors)},
                    {"genres", genres},
                    {"tags", tags},
                    {"series", named(series)},
                    {"narrators", narrators},
                    {"languages", languages},
                    {"publishers", publishers},
                       {"publishedDecades", json::array()},
                       {"bookCount", books.size()},
                       {"authorCount", authors.size()},
                       {"seriesCount", series.size()},
                       {"podcastCount", 0},
                    {"numIssues", 0},
                    {"loadedAt", kEpochMs}};
      // Applied last, over the fresh values, so the first request for a library decides what later
      // ones see.
      hold_filter_data(lib_id, reply);
      json_reply(res, reply);
      return;
    }
    if (is("GET /api/libraries/:id/series")) {
      std::map<std::string, std::pair<std::string, json>> all;  // lower name -> (id, books)
      for (const json* b : books) {
        for (const json& s : at_or_empty((*b)["media"]["metadata"], "series")) {
          // Grouped by the lower-case name, which also sets the order of the series in the reply.
          auto& entry = all[lower(str(s, "name"))];
          entry.first = str(s, "id");
          // The books carry no position of their own: it is in each book's "seriesName".
          entry.second.push_back(short_form(*b));
          // A note at the top level of the book, used to carry the series name as spelled; it is
          // taken off again before the reply is built.
          entry.second.back()["seriesName"] = str(s, "name");
        }
      }
      const std::int64_t limit = std::max<std::int64_t>(number(r, "limit", 0), 0);
      const std::int64_t page = std::max<std::int64_t>(number(r, "page", 0), 0);
      json results = json::array();
      // Unlike the item listing, a limit of 0 gives no series at all, only the total.
      if (limit > 0) {
        std::int64_t index = 0;
        for (auto& [key, entry] : all) {
          // Picks one page by counting: a limit of 2 and page 1 give the entries with index 2 and
          // 3.
          if (index >= limit * page && index < limit * (page + 1)) {
            const std::string name = entry.second.back()["seriesName"].get<std::string>();
            for (json& bk : entry.second) bk.erase("seriesName");
            results.push_back({{"id", entry.first},
                               {"name", name},
                               {"nameIgnorePrefix", ignore_prefix(name)},
                               {"type", "series"},
                               {"books", entry.second},
                               {"addedAt", kEpochMs}});
          }
          ++index;
        }
      }
      json_reply(res, {{"results", results},
                       {"total", all.size()},
                       {"limit", limit},
                       {"page", page},
                       {"sortDesc", false},
                       {"filterBy", nullptr},
                       {"minified", false},
                       {"include", ""},
                       {"offset", limit * page}});
      return;
    }
  }

  // ---- items ----
  if (is("POST /api/items/batch/get")) {
    batch_get(r, res, lock);
    return;
  }
  if (is("GET /api/items/:id") || is("PATCH /api/items/:id/media") || is("POST /api/items/:id/cover")) {
    auto it = items_.find(seg[2]);
    if (it == items_.end()) {
      plain(res, 404, "Not Found");
      return;
    }
    // Refers to the stored item itself, so edits below take effect at once. The change counter was
    // raised on entry, so texts cached earlier are not used again.
    json& full = it->second;
    if (m == "GET") {
      json_reply(res, r.param("expanded") == "1" ? expanded_form(full) : full);
      return;
    }
    if (m == "PATCH") {
      log_patch(seg[2], r.body);
      // A body that cannot be parsed becomes a discarded value and changes nothing, but the
      // request still gets a 200.
      const bool changed = apply_patch(full, json::parse(r.body, nullptr, false));
      // Moves on by one millisecond per real change, so tests can tell an update from one that had
      // no effect without a real clock.
      if (changed) full["updatedAt"] = full.value("updatedAt", kEpochMs) + 1;
      json reply = {{"libraryItem", full}};
      // The member is left out, not set to false, when nothing changed.
      if (changed) reply["updated"] = true;
      json_reply(res, reply);
      return;
    }
    const AbsFormPart* file = nullptr;
    for (const auto& part : r.form) {
      // A part without a file name is not taken for an upload; of several matching parts the last
      // is used.
      if (part.name == "cover" && !part.filename.empty()) file = &part;
    }
    if (!file) {
      // A JSON body with a URL is looked for only when no form was sent, so a form without a
      // usable file is refused.
      const json body = r.form.empty() ? json::parse(r.body, nullptr, false) : json();
      if (!body.is_object() || str(body, "url").empty()) {
        text_page(res, 400, "Invalid request no file or url");
        return;
      }
      // Only covers this fake serves itself can be fetched by address.
      const std::string url = str(body, "url");
      const std::string local = base_url();
      // The URL must start with this server's own address, and what follows is looked up among the
      // served files.
      auto f = url.starts_with(local) ? files_.find(url.substr(local.size())) : files_.end();
      if (f == files_.end()) {
        text_page(res, 400, "Failed to download image from url");
        return;
      }
      // Takes over both the bytes and the content type of the served file.
      covers_[seg[2]] = f->second;
      const std::string path = str(full, "path") + "/cover" + ext_of(url);
      full["media"]["coverPath"] = path;
      json_reply(res, {{"success", true}, {"cover", path}});
      return;
    }
    const std::string ext = ext_of(file->filename);
    // The check for an empty extension comes first, since substr(1) would throw on an empty
    // string. "photo.PNG" arrives here as ".png" and passes.
    const bool supported = !ext.empty() && std::any_of(std::begin(kSupportedImages), std::end(kSupportedImages),
                                                       [&](const char* e) { return ext.substr(1) == e; });
    if (!supported) {
      text_page(res, 400, "Invalid image type " + ext + " (Supported: png,jpg,jpeg,webp)");
      return;
    }
    // The stored type follows from the file's extension and not from the type sent with the form
    // part.
    covers_[seg[2]] = {file->content, image_type_of(ext)};
    const std::string path = str(full, "path") + "/cover" + ext;
    full["media"]["coverPath"] = path;
    json_reply(res, {{"success", true}, {"cover", path}});
    return;
  }

  // ---- server ----
  if (is("POST /api/cache/purge")) {
    plain(res, 200, "OK");
    return;
  }
  if (is("GET /api/search/books") || is("GET /api/search/covers")) {
    const std::string provider = r.param("provider").value_or("google");
    const std::string title = r.param("title").value_or("");
    if (is("GET /api/search/books")) {
      auto it = book_search_.find(provider + "\n" + title);
      // Falls back to the provider's entry without a title, so an exact title wins over the
      // general answer.
      if (it == book_search_.end()) it = book_search_.find(provider + "\n");
      // Nothing found, or the provider could not be reached: 200 [].
      json_reply(res, it == book_search_.end() ? json::array() : it->second);
    } else {
      auto it = cover_search_.find(provider + "\n" + title);
      if (it == cover_search_.end()) it = cover_search_.find(provider + "\n");
      json_reply(res, {{"results", it == cover_search_.end() ? std::vector<std::string>{} : it->second}});
    }
    return;
  }
  // Reached by API paths that no route above has answered, for any method.
  cannot(res, m, r.path);
}

}  // namespace fakes

#include "commands/abs_held.h"

#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <memory>
#include <mutex>
#include <utility>

#include "abs_cache/cache.h"
#include "platform/fanout.h"
#include "platform/reach.h"
#include "platform/json_record.h"
#include "platform/text.h"
#include "normalize/names.h"

namespace commands::abs {
namespace {

namespace http = platform::http;
using nlohmann::json;
using scanner::types::MetadataSource;

// ---- the bulk read's answer: the metadata and tags are read, every other key is skipped ----

struct BatchMedia {
  std::optional<AbsMediaMetadata> metadata;
  std::vector<std::string> tags;
};
struct BatchItem {
  std::string id;
  std::optional<BatchMedia> media;
  std::vector<std::string> tags;
};
struct BatchAnswer {
  std::vector<BatchItem> items;
};

constexpr auto describe(platform::record::Tag<BatchMedia>) {
  using namespace platform::record;
  return fields<BatchMedia>("AbsMedia", field("metadata", &BatchMedia::metadata), field("tags", &BatchMedia::tags));
}
constexpr auto describe(platform::record::Tag<BatchItem>) {
  using namespace platform::record;
  return fields<BatchItem>("AbsFullItem", field("id", &BatchItem::id, required), field("media", &BatchItem::media),
                           field("tags", &BatchItem::tags));
}

// Reads a bulk answer as its text goes by: only each item's id, its tags and its media's metadata
// and tags are kept (each as a small value tree, then read as a record); every other member (audio
// files, chapters, library files: most of an expanded item) is skipped without being built.
class BatchReader : public nlohmann::json_sax<json> {
 public:
  explicit BatchReader(BatchAnswer& out) : out_(out) {}
  std::string error;  // why the answer does not fit, when it does not

  bool null() override { return scalar(nullptr); }
  bool boolean(bool v) override { return scalar(v); }
  bool number_integer(number_integer_t v) override { return scalar(v); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(v); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(v); }
  bool string(string_t& v) override {
    if (list_) return list_->string(v);
    if (at(Where::Item) && frames_.back().key == "id") {
      item_.id = std::move(v);
      item_has_id_ = true;
      return true;
    }
    return scalar(std::move(v));
  }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t n) override {
    if (list_ || begin_list()) return ++depth_, list_->start_object(n);
    const Where w = child(true);
    if (w == Where::Media && !item_.media) item_.media.emplace();
    return push(w);
  }
  bool key(string_t& k) override {
    if (list_) return list_->key(k);
    frames_.back().key = std::move(k);
    return true;
  }
  bool end_object() override {
    if (list_) return list_->end_object() && nested_end();
    const Where w = frames_.back().where;
    frames_.pop_back();
    if (w == Where::Item) {
      if (!item_has_id_) return fail("missing field `id`");
      out_.items.push_back(std::move(item_));
      item_ = BatchItem{};
      item_has_id_ = false;
    } else if (w == Where::Root && !saw_items_) {
      return fail("missing field `libraryItems`");
    }
    return true;
  }
  bool start_array(std::size_t n) override {
    if (list_ || begin_list()) return ++depth_, list_->start_array(n);
    const Where w = child(false);
    saw_items_ = saw_items_ || w == Where::Items;
    return push(w);
  }
  bool end_array() override {
    if (list_) return list_->end_array() && nested_end();
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return fail(e.what());
  }

 private:
  enum class Where { Other, Root, Items, Item, Media };
  struct Frame {
    Where where;
    std::string key;  // the member being read, in an object
  };

  bool at(Where w) const { return !frames_.empty() && frames_.back().where == w; }
  bool fail(std::string why) {
    if (error.empty()) error = std::move(why);
    return false;
  }
  bool push(Where w) {
    frames_.push_back({w, {}});
    return true;
  }
  // Where an object (or array) starting in the current place is.
  Where child(bool object) const {
    if (frames_.empty()) return object ? Where::Root : Where::Other;
    const Frame& f = frames_.back();
    if (f.where == Where::Root && f.key == "libraryItems" && !object) return Where::Items;
    if (f.where == Where::Items && object) return Where::Item;
    if (f.where == Where::Item && f.key == "media" && object) return Where::Media;
    return Where::Other;
  }
  // Starts building a value tree when the value starting now is kept: an item's tags, its
  // media's metadata or tags; false otherwise.
  bool begin_list() {
    if (frames_.empty()) return false;
    const Frame& f = frames_.back();
    const bool kept = (f.where == Where::Item && f.key == "tags") ||
                      (f.where == Where::Media && (f.key == "metadata" || f.key == "tags"));
    if (!kept) return false;
    list_value_ = json();
    list_ = std::make_unique<nlohmann::detail::json_sax_dom_parser<json>>(list_value_, false);
    depth_ = 0;
    return true;
  }
  bool scalar(json v) {
    if (list_) {
      switch (v.type()) {
        case json::value_t::boolean: return list_->boolean(v.get<bool>());
        case json::value_t::number_integer: return list_->number_integer(v.get<number_integer_t>());
        case json::value_t::number_unsigned: return list_->number_unsigned(v.get<number_unsigned_t>());
        case json::value_t::number_float: return list_->number_float(v.get<number_float_t>(), "");
        case json::value_t::string: return list_->string(v.get_ref<string_t&>());
        default: return list_->null();
      }
    }
    if (begin_list()) {  // a list given as a plain value (null): read as it is
      list_value_ = std::move(v);
      return end_list();
    }
    return true;
  }
  bool nested_end() { return --depth_ == 0 ? end_list() : true; }
  bool end_list() {
    list_.reset();
    const Frame& f = frames_.back();
    if (list_value_.is_null()) return true;  // a kept member given as null: as if absent
    if (f.where == Where::Item) return take(platform::json::read<std::vector<std::string>>(list_value_), item_.tags);
    if (!item_.media) item_.media.emplace();
    if (f.key == "tags") return take(platform::json::read<std::vector<std::string>>(list_value_), item_.media->tags);
    auto metadata = platform::json::read<AbsMediaMetadata>(list_value_);
    if (!metadata) return fail(metadata.error());
    item_.media->metadata = std::move(metadata).value();
    return true;
  }
  template <class T>
  bool take(platform::Result<T> r, T& into) {
    if (!r) return fail(r.error());
    into = std::move(r).value();
    return true;
  }

  BatchAnswer& out_;
  std::vector<Frame> frames_;
  BatchItem item_;
  bool item_has_id_ = false;
  bool saw_items_ = false;
  json list_value_;
  std::unique_ptr<nlohmann::detail::json_sax_dom_parser<json>> list_;
  std::size_t depth_ = 0;  // open objects and arrays inside the list being built
};

// ---- passing over the members of a bulk answer that are not read ----

// Walks JSON text without decoding it, copying the members the bulk reader keeps.
class KeptWriter {
 public:
  explicit KeptWriter(std::string_view text) : t_(text) { out_.reserve(text.size() / 3); }

  std::optional<std::string> run() {
    ws();
    if (!object(Level::Root)) return std::nullopt;
    ws();
    if (i_ != t_.size()) return std::nullopt;
    return std::move(out_);
  }

 private:
  enum class Level { Root, Item, Media };

  void ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\r' || t_[i_] == '\t')) ++i_;
  }
  bool eat(char c) {
    ws();
    if (i_ >= t_.size() || t_[i_] != c) return false;
    ++i_;
    return true;
  }
  // Past a string starting at i_ (its opening quote); false when it never ends or holds a
  // control character, which no JSON text may.
  bool skip_string() {
    ++i_;
    while (i_ < t_.size()) {
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      i_ += c == '\\' ? 2 : 1;
    }
    return false;
  }
  // Past a literal or a number: the characters they can be made of, checked as a whole.
  bool skip_scalar() {
    const std::size_t from = i_;
    while (i_ < t_.size() && (std::isalnum(static_cast<unsigned char>(t_[i_])) || t_[i_] == '-' ||
                              t_[i_] == '+' || t_[i_] == '.'))
      ++i_;
    const std::string_view word = t_.substr(from, i_ - from);
    if (word == "true" || word == "false" || word == "null") return true;
    if (word.empty() || !(word[0] == '-' || std::isdigit(static_cast<unsigned char>(word[0])))) return false;
    for (char c : word)
      if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'))
        return false;
    return true;
  }
  // Past any value; containers are followed to their matching end.
  bool skip_value() {
    ws();
    if (i_ >= t_.size()) return false;
    if (t_[i_] == '"') return skip_string();
    if (t_[i_] != '{' && t_[i_] != '[') return skip_scalar();
    std::string open;  // the brackets still open
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (c == '"') {
        if (!skip_string()) return false;
        continue;
      }
      if (c == '{' || c == '[') {
        open.push_back(c);
      } else if (c == '}' || c == ']') {
        if (open.empty() || open.back() != (c == '}' ? '{' : '[')) return false;
        open.pop_back();
        if (open.empty()) {
          ++i_;
          return true;
        }
      } else if (static_cast<unsigned char>(c) < 0x20 && c != ' ' && c != '\n' && c != '\r' && c != '\t') {
        return false;
      }
      ++i_;
    }
    return false;
  }
  // Just after an opening bracket: whether the container ends at once (its end then written).
  bool closed_at_once(char close) {
    ws();
    if (i_ >= t_.size() || t_[i_] != close) return false;
    ++i_;
    out_.push_back(close);
    return true;
  }
  // After a member or an element: another follows, the container ends (its end then written),
  // or the text is broken.
  enum class Next { More, End, Broken };
  Next after_entry(char close) {
    ws();
    if (i_ < t_.size() && t_[i_] == ',') {
      ++i_;
      return Next::More;
    }
    if (!eat(close)) return Next::Broken;
    out_.push_back(close);
    return Next::End;
  }
  // Copies the value at i_ as it stands (blanks around it left out).
  bool copy_value() {
    ws();
    const std::size_t from = i_;
    if (!skip_value()) return false;
    out_.append(t_.substr(from, i_ - from));
    return true;
  }
  // What is done with the value of a member named by its raw key text, at a level.
  enum class Do { Skip, Copy, Items, Media };
  static Do what(Level level, std::string_view key) {
    switch (level) {
      case Level::Root: return key == "libraryItems" ? Do::Items : Do::Skip;
      case Level::Item: return key == "id" || key == "tags" ? Do::Copy : key == "media" ? Do::Media : Do::Skip;
      case Level::Media: return key == "metadata" || key == "tags" ? Do::Copy : Do::Skip;
    }
    return Do::Skip;
  }
  // An object at i_: its kept members are written. A key written with escapes is kept whole,
  // as it may spell a kept name.
  bool object(Level level) {
    if (!eat('{')) return false;
    out_.push_back('{');
    bool first = true;
    if (closed_at_once('}')) return true;
    for (;;) {
      ws();
      if (i_ >= t_.size() || t_[i_] != '"') return false;
      const std::size_t from = i_;
      if (!skip_string()) return false;
      const std::string_view raw = t_.substr(from, i_ - from);
      const std::string_view key = raw.substr(1, raw.size() - 2);
      if (!eat(':')) return false;
      const bool escaped = key.find('\\') != std::string_view::npos;
      const Do d = escaped ? Do::Copy : what(level, key);
      if (d == Do::Skip) {
        if (!skip_value()) return false;
      } else {
        if (!first) out_.push_back(',');
        first = false;
        out_.append(raw);
        out_.push_back(':');
        ws();
        const char next = i_ < t_.size() ? t_[i_] : '\0';
        bool ok;
        if (d == Do::Items && next == '[') ok = items();
        else if (d == Do::Media && next == '{') ok = object(Level::Media);
        else ok = copy_value();
        if (!ok) return false;
      }
      const Next n = after_entry('}');
      if (n != Next::More) return n == Next::End;
    }
  }
  // The list of items at i_: each object is written with its kept members, anything else whole.
  bool items() {
    ++i_;  // '['
    out_.push_back('[');
    if (closed_at_once(']')) return true;
    for (bool first = true;; first = false) {
      if (!first) out_.push_back(',');
      ws();
      const bool ok = i_ < t_.size() && t_[i_] == '{' ? object(Level::Item) : copy_value();
      if (!ok) return false;
      const Next n = after_entry(']');
      if (n != Next::More) return n == Next::End;
    }
  }

  std::string_view t_;
  std::size_t i_ = 0;
  std::string out_;
};

}  // namespace

std::optional<std::string> kept_of_batch_answer(std::string_view text) { return KeptWriter(text).run(); }

namespace {

// The answer of one request handed back by a fan-out, or null when this or an earlier request
// failed (the first failure is kept).
template <class T>
T* answer_or_failure(platform::Result<std::variant<T, ReadFailure>>& r, std::optional<ReadFailure>& failure) {
  if (failure) return nullptr;
  if (!r) {
    failure = ReadFailure{r.error(), std::nullopt};
    return nullptr;
  }
  if (auto* f = std::get_if<ReadFailure>(&*r)) {
    failure = std::move(*f);
    return nullptr;
  }
  return &std::get<T>(*r);
}

// The bulk answer's items as BatchReader reads them; fails with the JSON error or the text of
// what does not fit.
platform::Result<BatchAnswer> read_batch_answer(std::string_view text) {
  BatchAnswer out;
  BatchReader reader(out);
  // Most of an expanded item is never read: passed over first, without being decoded. A text
  // whose structure is broken is read whole, for the reader's own account of the fault.
  const std::optional<std::string> kept = kept_of_batch_answer(text);
  if (kept) text = *kept;
  const bool ok = json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, false);
  if (!ok || !reader.error.empty()) return platform::Err{reader.error.empty() ? "invalid JSON" : reader.error};
  return out;
}

// Reads the ids in requests of kBatchIds, kBatchesInFlight at once, handing each request's ids and
// answer (or failure) to on_run on the calling thread as it comes; through the watch when one is
// given.
void read_batches(const http::Client& client, const config::Config& settings, const std::vector<std::string>& ids,
                  const std::function<void(const std::vector<std::string>&, std::variant<BatchAnswer, ReadFailure>)>& on_run,
                  platform::reach::Watch* watch = nullptr) {
  const std::vector<std::vector<std::string>> runs = ::abs_cache::id_runs(ids, kBatchIds);
  platform::fan_out(
      runs, kBatchesInFlight,
      [&](const std::vector<std::string>& run) -> std::variant<BatchAnswer, ReadFailure> {
        auto res = platform::reach::send(client, ::abs_cache::batch_get_request(settings, run), watch);
        if (!res) return ReadFailure{res.error(), std::nullopt};
        if (res->status < 200 || res->status > 299) return ReadFailure{"Status " + http::status_line(res->status), res->status};
        auto answer = read_batch_answer(res->body);
        if (!answer) return ReadFailure{answer.error(), res->status};
        return std::move(answer).value();
      },
      [&](std::size_t i, platform::Result<std::variant<BatchAnswer, ReadFailure>> r) {
        if (!r) return on_run(runs[i], ReadFailure{r.error(), std::nullopt});
        on_run(runs[i], std::move(*r));
      });
}

// The values of one answered item (its lists as sent; nothing cleaned).
ServerValues values_of(BatchItem& item) {
  AbsFullItem full;
  full.tags = std::move(item.tags);
  if (item.media) {
    full.media.emplace();
    full.media->metadata = std::move(item.media->metadata);
    full.media->tags = std::move(item.media->tags);
  }
  return server_values_of(full);
}

// ---- the store ----

// Keyed by server address and item id: ids are the server's own, and the settings may name
// another server later in the life of the process.
struct Store {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const ServerValues>> by_key;
};
std::string key_of(const std::string& server, const std::string& item_id) { return server + '\n' + item_id; }
Store& store() {
  static Store s;
  return s;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

bool same_series(const std::vector<SeriesInfo>& a, const std::vector<SeriesInfo>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || a[i].sequence != b[i].sequence) return false;
  return true;
}

bool blank(const std::string& s) { return platform::text::trim(s).empty(); }

// The names a book's text stands for: its own list when the text is empty, that list joined or
// its first name alone (a record that carries the list, such as a one-book run's result, is
// pushed from it), the held names while the text is theirs joined, else the text split with the
// known, held and own names kept whole.
std::vector<std::string> wanted_names(const std::string& text, const std::vector<std::string>& own,
                                      const std::vector<std::string>& held, const KnownNames& known) {
  if (text.empty() || (!own.empty() && (text == joined(own) || text == own.front()))) return own;
  if (text == joined(held)) return held;
  KnownNames names = known;
  names.insert(held.begin(), held.end());
  names.insert(own.begin(), own.end());
  return split_names(text, names);
}

// The series list a book asks for, or nothing when it leaves the server's alone.
std::optional<std::vector<SeriesInfo>> wanted_series(const BookMetadata& book, const std::vector<SeriesInfo>& held,
                                                     BookKind kind) {
  std::vector<SeriesInfo> out;
  if (!book.all_series.empty()) {
    // The whole list: a held series it leaves out goes.
    for (const auto& s : book.all_series)
      if (!blank(s.name)) out.push_back({s.name, s.sequence, MetadataSource::Abs});
    if (out.empty()) return std::nullopt;  // only nameless entries: nothing the server could take
    return out;
  }
  if (!book.series || blank(*book.series)) {
    if (kind == BookKind::Server) return out;  // the user emptied the book's series
    return std::nullopt;                       // a local record without series says nothing
  }
  // A series text alone stands for the first held series; the server's others stay.
  const auto lower = [](const std::string& s) { return platform::text::to_lower(s); };
  out.push_back({*book.series, book.sequence, MetadataSource::Abs});
  for (std::size_t i = 1; i < held.size(); ++i)
    if (lower(held[i].name) != lower(*book.series)) out.push_back(held[i]);
  return out;
}

}  // namespace

ServerValues server_values_of(const AbsFullItem& item) {
  ServerValues v;
  if (!item.media) return v;
  v.tags = !item.tags.empty() ? item.tags : item.media->tags;
  if (!item.media->metadata) return v;
  const AbsMediaMetadata& m = *item.media->metadata;
  v.title = m.title;
  v.subtitle = m.subtitle;
  v.description = m.description;
  v.publisher = m.publisher;
  v.published_year = m.published_year;
  v.isbn = m.isbn;
  v.asin = m.asin;
  v.language = m.language;
  v.explicit_ = m.explicit_;
  v.abridged = m.abridged;
  for (const auto& a : m.authors) v.authors.push_back(a.name);
  v.narrators = m.narrators;
  for (const auto& s : m.series)
    if (!blank(s.name)) v.series.push_back({s.name, s.sequence, MetadataSource::Abs});
  v.genres = m.genres;
  return v;
}

void remember_server_values(const std::string& server, const std::string& item_id, ServerValues values) {
  auto held = std::make_shared<const ServerValues>(std::move(values));
  std::shared_ptr<const ServerValues> old;  // freed after the lock is released
  std::lock_guard lock(store().mu);
  auto& slot = store().by_key[key_of(server, item_id)];
  old = std::exchange(slot, std::move(held));
}

std::optional<ServerValues> remembered_server_values(const std::string& server, const std::string& item_id) {
  std::shared_ptr<const ServerValues> held;
  {
    std::lock_guard lock(store().mu);
    auto it = store().by_key.find(key_of(server, item_id));
    if (it == store().by_key.end()) return std::nullopt;
    held = it->second;
  }
  return *held;
}

KnownNames remembered_names(const std::string& server) {
  std::vector<std::shared_ptr<const ServerValues>> all;
  {
    const std::string prefix = server + '\n';
    std::lock_guard lock(store().mu);
    for (const auto& [key, values] : store().by_key)
      if (key.starts_with(prefix)) all.push_back(values);
  }
  KnownNames names;
  for (const auto& v : all) {
    names.insert(v->authors.begin(), v->authors.end());
    names.insert(v->narrators.begin(), v->narrators.end());
  }
  return names;
}

void forget_server_values() {
  std::unordered_map<std::string, std::shared_ptr<const ServerValues>> old;
  std::lock_guard lock(store().mu);
  old.swap(store().by_key);
}

std::variant<std::unordered_map<std::string, NameLists>, ReadFailure> fetch_name_lists(
    const http::Client& client, const config::Config& settings, const std::vector<std::string>& ids) {
  std::unordered_map<std::string, NameLists> out;
  out.reserve(ids.size());
  std::optional<ReadFailure> failure;
  auto take = [&out](BatchItem& item) {
    NameLists lists;
    if (item.media && item.media->metadata) {
      lists.authors = std::move(item.media->metadata->authors);
      lists.narrators = std::move(item.media->metadata->narrators);
      lists.series = std::move(item.media->metadata->series);
    }
    out.insert_or_assign(std::move(item.id), std::move(lists));
  };
  // Each answer is read straight into the slim record as it comes (the whole expanded items it
  // holds are never kept).
  read_batches(client, settings, ids, [&](const std::vector<std::string>&, std::variant<BatchAnswer, ReadFailure> r) {
    if (failure) return;
    if (auto* f = std::get_if<ReadFailure>(&r)) {
      failure = std::move(*f);
      return;
    }
    // The answer keeps neither the request's order nor its unknown ids: items go by their id.
    for (BatchItem& item : std::get<BatchAnswer>(r).items) take(item);
  });
  if (failure) return std::move(*failure);

  // An id the bulk read left out is read on its own before it counts as gone: only a 404 (or an
  // answer that cannot be read) leaves it out of the map.
  std::vector<std::string> unanswered;
  for (const auto& id : ids)
    if (!out.count(id)) unanswered.push_back(id);
  platform::fan_out(
      unanswered, kBatchesInFlight,
      [&](const std::string& id) -> std::variant<std::optional<BatchItem>, ReadFailure> {
        auto res = http::send(client, ::abs_cache::get_request(settings, "/api/items/" + http::encode_path_segment(id)));
        if (!res) return ReadFailure{res.error(), std::nullopt};
        if (res->status == 404) return std::nullopt;
        if (res->status < 200 || res->status > 299) return ReadFailure{"Status " + http::status_line(res->status), res->status};
        auto item = platform::json::read_text<BatchItem>(res->body);
        if (!item || item->id != id) return std::nullopt;
        return std::move(item).value();
      },
      [&](std::size_t, platform::Result<std::variant<std::optional<BatchItem>, ReadFailure>> r) {
        if (auto* item = answer_or_failure(r, failure); item && *item) take(**item);
      });
  if (failure) return std::move(*failure);
  return out;
}

void read_server_values(const http::Client& client, const config::Config& settings, const std::vector<std::string>& ids,
                        const std::function<void(const std::vector<std::string>& asked, ServerValuesRead read)>& on_run,
                        platform::reach::Watch* watch) {
  read_batches(
      client, settings, ids,
      [&](const std::vector<std::string>& asked, std::variant<BatchAnswer, ReadFailure> r) {
        if (auto* f = std::get_if<ReadFailure>(&r)) return on_run(asked, std::move(*f));
        std::unordered_map<std::string, ServerValues> values;
        for (BatchItem& item : std::get<BatchAnswer>(r).items) values.insert_or_assign(item.id, values_of(item));
        on_run(asked, std::move(values));
      },
      watch);
}

ServerValuesRead fetch_server_values(const http::Client& client, const config::Config& settings,
                                     const std::vector<std::string>& ids) {
  std::unordered_map<std::string, ServerValues> out;
  out.reserve(ids.size());
  std::optional<ReadFailure> failure;
  read_server_values(client, settings, ids, [&](const std::vector<std::string>&, ServerValuesRead r) {
    if (failure) return;
    if (auto* f = std::get_if<ReadFailure>(&r)) {
      failure = std::move(*f);
      return;
    }
    for (auto& [id, v] : std::get<0>(r)) out.insert_or_assign(id, std::move(v));
  });
  if (failure) return std::move(*failure);
  return out;
}

std::vector<std::string> split_names(std::string_view text, const KnownNames& known) {
  // The pieces between "," and "&", as [begin, end) spans of the text.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ',' || text[i] == '&') {
      spans.emplace_back(begin, i);
      begin = i + 1;
    }
  }
  auto span_text = [&](std::size_t from, std::size_t to) {  // pieces from..to, separators included
    return text.substr(spans[from].first, spans[to].second - spans[from].first);
  };
  std::vector<std::string> out;
  // Pieces not part of a known name wait here and are split together as the scan splits.
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t pending = kNone;
  auto flush = [&](std::size_t end) {
    if (pending == kNone) return;
    // Separators at either end of the run (a trailing ", ") belong to no name.
    std::string_view run = span_text(pending, end - 1);
    while (!run.empty() && std::string_view(" \t,&;").find(run.front()) != std::string_view::npos) run.remove_prefix(1);
    while (!run.empty() && std::string_view(" \t,&;").find(run.back()) != std::string_view::npos) run.remove_suffix(1);
    for (std::string& n : normalize::split_people(run)) out.push_back(std::move(n));
    pending = kNone;
  };
  for (std::size_t i = 0; i < spans.size();) {
    std::optional<std::size_t> last;
    for (std::size_t j = spans.size(); j-- > i && !last;) {
      const std::string whole = platform::text::trim(span_text(i, j));
      if (!whole.empty() && known.contains(whole)) last = j;
    }
    if (!last) {
      if (pending == kNone) pending = i;
      ++i;
      continue;
    }
    flush(i);
    out.push_back(platform::text::trim(span_text(i, *last)));
    i = *last + 1;
  }
  flush(spans.size());
  return out;
}

json author_entries(const std::vector<std::string>& names) {
  json authors = json::array();
  for (const auto& n : names) authors.push_back({{"id", "new-" + std::to_string(authors.size() + 1)}, {"name", n}});
  return authors;
}

MediaChanges media_changes(const BookMetadata& book, const ServerValues& held, BookKind kind, const KnownNames& known) {
  MediaChanges c;
  c.after = held;
  json meta = json::object();
  const bool server_book = kind == BookKind::Server;

  // An empty title would blank the server's.
  if (!book.title.empty() && book.title != held.title.value_or("")) {
    meta["title"] = book.title;
    c.after.title = book.title;
  }
  auto text = [&](const char* key, const std::optional<std::string>& mine, std::optional<std::string>& theirs) {
    if (!mine || *mine == theirs.value_or("")) return;
    meta[key] = *mine;
    theirs = mine->empty() ? std::nullopt : mine;  // the server stores "" as null
  };
  text("subtitle", book.subtitle, c.after.subtitle);
  text("description", book.description, c.after.description);
  text("publisher", book.publisher, c.after.publisher);
  text("publishedYear", book.year, c.after.published_year);
  text("isbn", book.isbn, c.after.isbn);
  text("asin", book.asin, c.after.asin);
  text("language", book.language, c.after.language);
  auto flag = [&](const char* key, const std::optional<bool>& mine, std::optional<bool>& theirs) {
    if (!mine && !server_book) return;
    const bool want = mine.value_or(false);  // a server book's unticked box is false
    if (want == theirs.value_or(false)) return;
    meta[key] = want;
    theirs = want;
  };
  flag("explicit", book.explicit_, c.after.explicit_);
  flag("abridged", book.abridged, c.after.abridged);

  if (std::vector<std::string> names = wanted_names(book.author, book.authors, held.authors, known);
      !names.empty() && names != held.authors) {
    meta["authors"] = author_entries(names);
    c.after.authors = std::move(names);
  }
  std::optional<std::vector<std::string>> narrators;
  if (book.narrator)
    narrators = book.narrator->empty() ? std::vector<std::string>{}
                                       : wanted_names(*book.narrator, book.narrators, held.narrators, known);
  else if (!book.narrators.empty() || server_book)
    narrators = book.narrators;
  if (narrators && *narrators != held.narrators) {
    meta["narrators"] = *narrators;
    c.after.narrators = std::move(*narrators);
  }
  if ((server_book || !book.genres.empty()) && book.genres != held.genres) {
    meta["genres"] = book.genres;
    c.after.genres = book.genres;
  }
  if (auto series = wanted_series(book, held.series, kind); series && !same_series(*series, held.series)) {
    json list = json::array();
    for (const auto& s : *series) {
      json entry = {{"name", s.name}};
      if (s.sequence) entry["sequence"] = *s.sequence;  // as text: a number would be stored as null
      list.push_back(std::move(entry));
    }
    meta["series"] = std::move(list);
    c.after.series = std::move(*series);
  }

  if (!meta.empty()) c.body["metadata"] = std::move(meta);
  if ((server_book || !book.tags.empty()) && book.tags != held.tags) {
    c.body["tags"] = book.tags;
    c.after.tags = book.tags;
  }
  return c;
}

}  // namespace commands::abs

#include "commands/abs_held.h"

#include <memory>
#include <mutex>
#include <utility>

#include "abs_cache/cache.h"
#include "platform/fanout.h"
#include "platform/json_record.h"
#include "platform/text.h"

namespace commands::abs {
namespace {

namespace http = platform::http;
using nlohmann::json;
using scanner::types::MetadataSource;

// ---- the bulk read's answer: only the name lists are read, every other key is skipped ----

struct BatchMetadata {
  std::vector<AbsAuthor> authors;
  std::vector<std::string> narrators;
  std::vector<AbsSeries> series;
};
struct BatchMedia {
  std::optional<BatchMetadata> metadata;
};
struct BatchItem {
  std::string id;
  std::optional<BatchMedia> media;
};
struct BatchAnswer {
  std::vector<BatchItem> items;
};

constexpr auto describe(platform::record::Tag<BatchMetadata>) {
  using namespace platform::record;
  using T = BatchMetadata;
  return fields<T>("AbsMediaMetadata", field("authors", &T::authors), field("narrators", &T::narrators),
                   field("series", &T::series));
}
constexpr auto describe(platform::record::Tag<BatchMedia>) {
  using namespace platform::record;
  return fields<BatchMedia>("AbsMedia", field("metadata", &BatchMedia::metadata));
}
constexpr auto describe(platform::record::Tag<BatchItem>) {
  using namespace platform::record;
  return fields<BatchItem>("AbsFullItem", field("id", &BatchItem::id, required), field("media", &BatchItem::media));
}
constexpr auto describe(platform::record::Tag<BatchAnswer>) {
  using namespace platform::record;
  return fields<BatchAnswer>("AbsBatchItems", field("libraryItems", &BatchAnswer::items, required));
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

// The names a book's text stands for: the held names while the text is theirs joined, else the
// book's own list when the text is that list joined (a run kept both), else the text cut apart.
std::vector<std::string> wanted_names(const std::string& text, const std::vector<std::string>& own,
                                      const std::vector<std::string>& held) {
  if (text == joined(held)) return held;
  if (!own.empty() && text == joined(own)) return own;
  return split_names(text, held);
}

// The series a book asks for: its series list, or its series text, each in place of the first
// held series with the other held series kept; no series at all when it has none.
std::optional<std::vector<SeriesInfo>> wanted_series(const BookMetadata& book, const std::vector<SeriesInfo>& held) {
  const auto lower = [](const std::string& s) { return platform::text::to_lower(s); };
  std::vector<SeriesInfo> out;
  if (!book.all_series.empty()) {
    for (const auto& s : book.all_series)
      if (!blank(s.name)) out.push_back({s.name, s.sequence, MetadataSource::Abs});
    if (out.empty()) return std::nullopt;  // only nameless entries: nothing the server could take
  } else if (book.series && !blank(*book.series)) {
    out.push_back({*book.series, book.sequence, MetadataSource::Abs});
  } else {
    return out;  // the book has no series (the page's list is empty once its last series is cleared)
  }
  // The server's other series stay, with their sequences as held; the first held series is the
  // one a book's single series text stands for.
  for (std::size_t i = 1; i < held.size(); ++i) {
    const std::string name = lower(held[i].name);
    bool listed = false;
    for (const auto& s : out) listed = listed || lower(s.name) == name;
    if (!listed) out.push_back(held[i]);
  }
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
  // holds are never kept), on the worker that asked.
  platform::fan_out(
      ::abs_cache::id_runs(ids, kBatchIds), kBatchesInFlight,
      [&](const std::vector<std::string>& run) -> std::variant<BatchAnswer, ReadFailure> {
        auto res = http::send(client, ::abs_cache::batch_get_request(settings, run));
        if (!res) return ReadFailure{res.error(), std::nullopt};
        if (res->status < 200 || res->status > 299) return ReadFailure{"Status " + http::status_line(res->status), res->status};
        auto answer = platform::json::read_text<BatchAnswer>(res->body);
        if (!answer) return ReadFailure{answer.error(), res->status};
        return std::move(answer).value();
      },
      [&](std::size_t, platform::Result<std::variant<BatchAnswer, ReadFailure>> r) {
        if (failure) return;
        if (!r) {
          failure = ReadFailure{r.error(), std::nullopt};
          return;
        }
        if (auto* f = std::get_if<ReadFailure>(&*r)) {
          failure = std::move(*f);
          return;
        }
        // The answer keeps neither the request's order nor its unknown ids: items go by their id.
        for (BatchItem& item : std::get<BatchAnswer>(*r).items) take(item);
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
        if (failure) return;
        if (!r) {
          failure = ReadFailure{r.error(), std::nullopt};
          return;
        }
        if (auto* f = std::get_if<ReadFailure>(&*r)) {
          failure = std::move(*f);
          return;
        }
        if (auto& item = std::get<std::optional<BatchItem>>(*r)) take(*item);
      });
  if (failure) return std::move(*failure);
  return out;
}

std::vector<std::string> split_names(std::string_view text, const std::vector<std::string>& known) {
  // The pieces between separators, as [begin, end) spans of the text.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ',' || text[i] == '&') {
      spans.emplace_back(begin, i);
      begin = i + 1;
    }
  }
  auto span_text = [&](std::size_t from, std::size_t to) {  // pieces from..to, separators included
    return platform::text::trim(text.substr(spans[from].first, spans[to].second - spans[from].first));
  };
  std::vector<std::string> out;
  for (std::size_t i = 0; i < spans.size();) {
    std::size_t last = i;
    for (std::size_t j = spans.size() - 1; j > i; --j) {
      const std::string whole = span_text(i, j);
      bool is_known = false;
      for (const auto& k : known) is_known = is_known || k == whole;
      if (is_known) {
        last = j;
        break;
      }
    }
    std::string name = span_text(i, last);
    if (!name.empty()) out.push_back(std::move(name));
    i = last + 1;
  }
  return out;
}

json author_entries(const std::vector<std::string>& names) {
  json authors = json::array();
  for (const auto& n : names) authors.push_back({{"id", "new-" + std::to_string(authors.size() + 1)}, {"name", n}});
  return authors;
}

MediaChanges media_changes(const BookMetadata& book, const ServerValues& held) {
  MediaChanges c;
  c.after = held;
  json meta = json::object();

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

  if (!book.author.empty()) {
    std::vector<std::string> names = wanted_names(book.author, book.authors, held.authors);
    if (!names.empty() && names != held.authors) {
      meta["authors"] = author_entries(names);
      c.after.authors = std::move(names);
    }
  }
  if (book.narrator) {
    std::vector<std::string> names = wanted_names(*book.narrator, book.narrators, held.narrators);
    if (names != held.narrators) {
      meta["narrators"] = names;
      c.after.narrators = std::move(names);
    }
  }
  if (!book.genres.empty() && book.genres != held.genres) {
    meta["genres"] = book.genres;
    c.after.genres = book.genres;
  }
  if (auto series = wanted_series(book, held.series); series && !same_series(*series, held.series)) {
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
  if (!book.tags.empty() && book.tags != held.tags) {
    c.body["tags"] = book.tags;
    c.after.tags = book.tags;
  }
  return c;
}

}  // namespace commands::abs

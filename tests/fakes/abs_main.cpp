// quillane-fake-abs: the fake Audiobookshelf server as a program, for browser and window tests.
//   quillane-fake-abs [--seed FILE] [--books N] [--port P] [--token T] [--listing-delay-ms MS]
//                     [--update-delay-ms MS] [--latency-ms MS] [--fail-update ITEM_ID]...
//                     [--patch-log FILE] [--request-log FILE]
// The seed file is JSON: {"libraries": [{"id", "name"}], "items": [full item JSON],
// "books": [{"title", "authors", "narrators", "series": [[name, sequence]], "genres", "tags",
// "description", "publisher", "published_year", "chapters", "audio_files", "duration",
// "has_cover"}], "book_search": {provider: [candidates]}, "cover_search": {provider: [urls]}}.
// --books N adds N generated books; --listing-delay-ms makes each page of the library listing
// answer that much later, like a large library on a slow server; --update-delay-ms does the same
// for each media update (a push that takes a while); --latency-ms makes the listing, the bulk
// read, the item read and the item cover answer that much later (a server far away);
// --fail-update makes every media
// update of that item answer a plain-text 500 "Internal Server Error" (the item stays as it was);
// --patch-log appends every media update body to FILE as a JSON line {"id", "body"};
// --request-log appends every request to FILE as a line "METHOD path".
// The stored item reads back with GET /api/items/{id} (with the token). Prints "BASE_URL TOKEN" on one line once it serves, then
// serves until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/abs.h"
#include "fakes/program.h"

namespace {

using nlohmann::json;

int usage() {
  std::cerr << "usage: quillane-fake-abs [--seed FILE] [--books N] [--port P] [--token T] [--listing-delay-ms MS]"
               " [--update-delay-ms MS] [--latency-ms MS] [--fail-update ITEM_ID]... [--patch-log FILE]"
               " [--request-log FILE]\n";
  return 2;
}

fakes::AbsBook book_of(const json& j) {
  fakes::AbsBook b;
  auto opt = [&](const char* key) -> std::optional<std::string> {
    return j.contains(key) && j[key].is_string() ? std::optional<std::string>(j[key].get<std::string>()) : std::nullopt;
  };
  auto list = [&](const char* key) { return j.value(key, std::vector<std::string>{}); };
  b.id = j.value("id", "");
  b.library_id = j.value("library_id", "");
  b.title = j.value("title", "");
  b.subtitle = opt("subtitle");
  b.authors = list("authors");
  b.narrators = list("narrators");
  for (const json& s : j.value("series", json::array())) {
    if (s.is_array() && !s.empty() && s[0].is_string()) {
      b.series.emplace_back(s[0].get<std::string>(),
                            s.size() > 1 && s[1].is_string() ? std::optional<std::string>(s[1].get<std::string>()) : std::nullopt);
    }
  }
  b.genres = list("genres");
  b.tags = list("tags");
  b.description = opt("description");
  b.publisher = opt("publisher");
  b.published_year = opt("published_year");
  b.isbn = opt("isbn");
  b.asin = opt("asin");
  b.language = opt("language");
  b.chapters = j.value("chapters", 0);
  b.audio_files = j.value("audio_files", 1);
  b.duration = j.value("duration", 3600.0);
  b.has_cover = j.value("has_cover", false);
  return b;
}

// Generated book n of a synthetic library: a few authors, series and genres repeat.
fakes::AbsBook generated(int n) {
  static const char* kAuthors[] = {"Mara Quell", "Tobin Ashgrove", "Ilse Varn", "Corin Dale", "Pell Otway"};
  static const char* kGenres[] = {"Fantasy", "Science Fiction", "Mystery", "History", "Romance"};
  fakes::AbsBook b;
  b.title = "Generated Book " + std::to_string(n);
  b.authors = {kAuthors[n % 5]};
  b.narrators = {"Narrator " + std::to_string(n % 7)};
  if (n % 3 != 0) b.series = {{"Saga " + std::to_string(n % 11), std::to_string(n % 9 + 1)}};
  b.genres = {kGenres[n % 5]};
  b.published_year = std::to_string(1990 + n % 30);
  b.description = "Book number " + std::to_string(n) + ".";
  b.chapters = n % 4 == 0 ? 0 : 3;
  b.audio_files = 1 + n % 3;
  b.duration = 1800 + 60.0 * (n % 50);
  b.has_cover = n % 2 == 0;
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  fakes::AbsOptions options;
  std::string seed;
  int books = 0;
  int listing_delay_ms = 0;
  int update_delay_ms = 0;
  int latency_ms = 0;
  std::vector<std::string> failing_updates;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string v = argv[++i];
    try {
      if (a == "--seed") seed = v;
      else if (a == "--books") books = std::stoi(v);
      else if (a == "--port") options.port = std::stoi(v);
      else if (a == "--token") options.token = v;
      else if (a == "--listing-delay-ms") listing_delay_ms = std::stoi(v);
      else if (a == "--update-delay-ms") update_delay_ms = std::stoi(v);
      else if (a == "--latency-ms") latency_ms = std::stoi(v);
      else if (a == "--fail-update") failing_updates.push_back(v);
      else if (a == "--patch-log") options.patch_log = v;
      else if (a == "--request-log") options.request_log = v;
      else return usage();
    } catch (...) {
      return usage();
    }
  }
  const auto seeded = fakes::read_json_object(seed, "quillane-fake-abs", "seed");
  if (!seeded) return 1;
  const json& s = *seeded;
  const sigset_t stop_signals = fakes::block_stop_signals();

  options.default_library = !s.contains("libraries");
  try {
    fakes::FakeAbs fake(options);
    for (const json& l : s.value("libraries", json::array())) fake.add_library(l.value("id", ""), l.value("name", ""));
    for (const json& item : s.value("items", json::array())) fake.add_item(item);
    for (const json& b : s.value("books", json::array())) fake.add_book(book_of(b));
    for (int n = 1; n <= books; ++n) fake.add_book(generated(n));
    fake.write_reply_texts();
    const json book_search = s.value("book_search", json::object());
    const json cover_search = s.value("cover_search", json::object());
    for (const auto& [provider, candidates] : book_search.items()) {
      fake.set_book_search(provider, candidates);
    }
    for (const auto& [provider, urls] : cover_search.items()) {
      fake.set_cover_search(provider, urls.get<std::vector<std::string>>());
    }
    if (listing_delay_ms > 0)
      fake.set_latency("GET /api/libraries/:id/items", std::chrono::milliseconds(listing_delay_ms));
    if (update_delay_ms > 0)
      fake.set_latency("PATCH /api/items/:id/media", std::chrono::milliseconds(update_delay_ms));
    if (latency_ms > 0) {
      for (const char* route : {"GET /api/libraries/:id/items", "POST /api/items/batch/get", "GET /api/items/:id",
                                "GET /api/items/:id/cover"})
        fake.set_latency(route, std::chrono::milliseconds(latency_ms));
    }
    for (const std::string& id : failing_updates) {
      fake.script("PATCH /api/items/" + id + "/media", {.status = 500, .body = "Internal Server Error", .content_type = "text/plain"});
    }
    std::cout << fake.base_url() << " " << fake.token() << std::endl;
    fakes::wait_for_stop_signal(stop_signals);
  } catch (const std::exception& e) {
    std::cerr << "quillane-fake-abs: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

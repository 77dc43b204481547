// push_abs_updates of 2,000 books against a 10,000-item library on the fake server, whose media
// updates take 50 ms each: the paged listing, the matching of the local paths (all through the
// book-folder step: the local copy lives under another root), and whole pushes at 5 and 30
// updates in flight (the listing then reused, as consecutive pushes do). Then both pushes of
// 2,000 books of which 100 changed, with no server values held (a restarted process), bulk reads
// taking 50 ms too: the requests made, and the time against the floor the concurrency allows
// (bulk reads 4 at a time, the updates `concurrency` at a time as their reads come in).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/abs_held.h"
#include "commands/abs_push.h"
#include "fakes/abs.h"
#include "support/test_support.h"

namespace {

namespace abs = commands::abs;
constexpr int kLibrary = 10000;
constexpr int kPushed = 2000;
constexpr int kChanged = 100;
constexpr int kLatencyMs = 50;

struct World {
  test_support::ScopedHome home;
  fakes::FakeAbs fake;
  config::Config settings;
  World() {
    for (int i = 0; i < kLibrary; ++i) {
      fakes::AbsBook b;
      b.id = "li_" + std::to_string(i);
      b.title = "Book " + std::to_string(i);
      b.authors = {"Author " + std::to_string(i % 700)};
      b.path = "/audiobooks/Author " + std::to_string(i % 700) + "/Book " + std::to_string(i);
      fake.add_book(b);
    }
    fake.set_latency("PATCH /api/items/:id/media", std::chrono::milliseconds(kLatencyMs));
    fake.set_latency("POST /api/items/batch/get", std::chrono::milliseconds(kLatencyMs));
    settings.abs_base_url = fake.base_url();
    settings.abs_api_token = fake.token();
    settings.abs_library_id = fakes::FakeAbs::kDefaultLibrary;
  }
  void write_settings(int concurrency) {
    const nlohmann::json s = {{"abs_base_url", settings.abs_base_url}, {"abs_api_token", settings.abs_api_token},
                              {"abs_library_id", settings.abs_library_id}, {"openai_api_key", ""},
                              {"librarything_dev_key", ""}, {"custom_providers", nlohmann::json::array()},
                              {"backup_tags", true}, {"genre_enforcement", true},
                              {"concurrency_abs_push", concurrency}};
    std::filesystem::create_directories(home.data_home() / "Quillane");
    std::ofstream(home.data_home() / "Quillane" / "config.json") << s.dump();
  }
};

World& world() {
  static World* w = new World;
  return *w;
}

// Local paths of every fifth book: an audio file in the book folder under another root, each
// with its title edited (to `edit`, so that each push has something to send).
abs::PushRequest request(const std::string& edit = "edited", int offset = 0) {
  abs::PushRequest r;
  for (int i = 0; i < kPushed; ++i) {
    const int book = i * (kLibrary / kPushed) + offset;
    scanner::types::BookMetadata m;
    m.title = "Book " + std::to_string(book) + " (" + edit + ")";
    m.author = "Author " + std::to_string(book % 700);
    r.items.push_back({"/home/me/Library/Book " + std::to_string(book) + "/01.mp3", m, "g" + std::to_string(book)});
  }
  return r;
}

void BM_Listing10000(benchmark::State& state) {
  World& w = world();
  auto client = platform::http::make_client({}).value();
  for (auto _ : state) {
    abs::clear_abs_library_cache();
    auto listing = abs::fetch_abs_library_items_with_progress(client, w.settings, nullptr);
    if (!listing.ok() || (*listing)->by_path.size() != kLibrary) state.SkipWithError("listing failed");
  }
  state.SetItemsProcessed(state.iterations() * kLibrary);
}
BENCHMARK(BM_Listing10000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Match2000(benchmark::State& state) {
  World& w = world();
  auto client = platform::http::make_client({}).value();
  abs::clear_abs_library_cache();
  auto listing = abs::fetch_abs_library_items_with_progress(client, w.settings, nullptr).value();
  const abs::PushRequest r = request();
  for (auto _ : state) {
    int matched = 0;
    for (const auto& item : r.items) {
      auto hit = abs::find_matching_item(abs::normalize_path(item.path), *listing);
      matched += hit.ok() && hit->has_value();
    }
    if (matched != kPushed) state.SkipWithError("not every path matched");
  }
  state.SetItemsProcessed(state.iterations() * kPushed);
}
BENCHMARK(BM_Match2000)->Unit(benchmark::kMillisecond);

void BM_Push2000(benchmark::State& state) {
  World& w = world();
  w.write_settings(static_cast<int>(state.range(0)));
  const abs::PushRequest r = request("edited at " + std::to_string(state.range(0)));
  for (auto _ : state) {
    auto pushed = abs::push_abs_updates(r, nullptr);
    if (!pushed.ok() || pushed->updated != kPushed) state.SkipWithError("push failed");
  }
  state.SetItemsProcessed(state.iterations() * kPushed);
}
BENCHMARK(BM_Push2000)->Arg(5)->Arg(30)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Requests the fake server answered.
std::size_t sent_requests(const fakes::FakeAbs& fake) { return fake.request_count(); }

// The least time the reads and updates can take at this concurrency, in ms. The updates go out
// while later bulk reads run, but a book's update waits for the read that holds it: at best the
// first read and then every round of updates, or every read and then one round of updates.
double floor_ms(int concurrency) {
  const int read_rounds = (kPushed / 100 + 3) / 4;  // 100 ids a read, 4 reads in flight
  const int update_rounds = (kChanged + concurrency - 1) / concurrency;
  return std::max(1 + update_rounds, read_rounds + 1) * double(kLatencyMs);
}

// The imported books li_0, li_5, ... as the page sends them; every 20th has an edited title.
abs::AbsPushRequest changed_imports(const std::string& edit) {
  abs::AbsPushRequest r;
  for (int i = 0; i < kPushed; ++i) {
    const int book = i * (kLibrary / kPushed) + 1;  // books no other benchmark pushes
    scanner::types::BookMetadata m;
    m.title = "Book " + std::to_string(book) + (i % (kPushed / kChanged) == 0 ? " (" + edit + ")" : "");
    m.author = "Author " + std::to_string(book % 700);
    r.items.push_back({"li_" + std::to_string(book), m});
  }
  return r;
}

void report(benchmark::State& state, std::size_t requests, double ms) {
  state.counters["requests"] = double(requests);
  state.counters["floor_ms"] = floor_ms(static_cast<int>(state.range(0)));
  state.counters["x_floor"] = ms / floor_ms(static_cast<int>(state.range(0)));
  if (requests > 200) state.SkipWithError("more than 200 requests");
}

void BM_BulkRead2000(benchmark::State& state) {
  World& w = world();
  auto client = platform::http::make_client({}).value();
  std::vector<std::string> ids;
  for (int i = 0; i < kPushed; ++i) ids.push_back("li_" + std::to_string(i * (kLibrary / kPushed) + 3));
  for (auto _ : state) {
    auto read = abs::fetch_server_values(client, w.settings, ids);
    if (!std::holds_alternative<std::unordered_map<std::string, abs::ServerValues>>(read)) state.SkipWithError("read failed");
  }
  state.counters["floor_ms"] = (kPushed / 100 + 3) / 4 * double(kLatencyMs);
}
BENCHMARK(BM_BulkRead2000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Imports2000Changed100NotHeld(benchmark::State& state) {
  World& w = world();
  w.write_settings(static_cast<int>(state.range(0)));
  int round = 0;
  for (auto _ : state) {
    const abs::AbsPushRequest r = changed_imports("imports " + std::to_string(state.range(0)) + "/" + std::to_string(round++));
    abs::forget_server_values();
    const std::size_t before = sent_requests(w.fake);
    const auto started = std::chrono::steady_clock::now();
    auto pushed = abs::push_abs_imports(r, nullptr);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    if (!pushed.ok() || pushed->updated != kChanged || pushed->unchanged != kPushed - kChanged) state.SkipWithError("push failed");
    report(state, sent_requests(w.fake) - before, ms);
  }
}
BENCHMARK(BM_Imports2000Changed100NotHeld)->Arg(5)->Arg(30)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Updates2000Changed100NotHeld(benchmark::State& state) {
  World& w = world();
  w.write_settings(static_cast<int>(state.range(0)));
  // The listing is held, as consecutive pushes hold it (BM_Listing10000 times its download).
  auto client = platform::http::make_client({}).value();
  abs::clear_abs_library_cache();
  if (!abs::fetch_abs_library_items_with_progress(client, w.settings, nullptr).ok()) state.SkipWithError("listing failed");
  int round = 0;
  for (auto _ : state) {
    // Books no other benchmark pushes; only every 20th book's title is edited.
    abs::PushRequest r = request("updates " + std::to_string(state.range(0)) + "/" + std::to_string(round++), 2);
    for (int i = 0; i < kPushed; ++i)
      if (i % (kPushed / kChanged) != 0) r.items[i].metadata.title = "Book " + std::to_string(i * (kLibrary / kPushed) + 2);
    abs::forget_server_values();
    const std::size_t before = sent_requests(w.fake);
    const auto started = std::chrono::steady_clock::now();
    auto pushed = abs::push_abs_updates(r, nullptr);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    if (!pushed.ok() || pushed->updated != kChanged || pushed->unchanged != kPushed - kChanged) state.SkipWithError("push failed");
    report(state, sent_requests(w.fake) - before, ms);
  }
}
BENCHMARK(BM_Updates2000Changed100NotHeld)->Arg(5)->Arg(30)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

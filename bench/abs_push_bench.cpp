// push_abs_updates of 2,000 books against a 10,000-item library on the fake server, whose media
// updates take 50 ms each: the paged listing, the matching of the local paths (all through the
// book-folder step: the local copy lives under another root), and whole pushes at 5 and 30
// updates in flight (the listing then reused, as consecutive pushes do).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/abs_push.h"
#include "fakes/abs.h"
#include "support/test_support.h"

namespace {

namespace abs = commands::abs;
constexpr int kLibrary = 10000;
constexpr int kPushed = 2000;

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
    fake.set_latency("PATCH /api/items/:id/media", std::chrono::milliseconds(50));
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
abs::PushRequest request(const std::string& edit = "edited") {
  abs::PushRequest r;
  for (int i = 0; i < kPushed; ++i) {
    const int book = i * (kLibrary / kPushed);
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

}  // namespace

BENCHMARK_MAIN();

// Reading a 1 MB Audible product page (the book's data after about a megabyte of ordinary page
// markup, so that every pattern walks the whole page) and choosing the product on a 1 MB search
// page of several thousand product links. Target: well under 50 ms per page.
#include <benchmark/benchmark.h>

#include <string>

#include "audible/page.h"
#include "audible/search.h"
#include "fakes/audible.h"

namespace {

constexpr std::size_t kPageBytes = 1u << 20;

// Ordinary page markup: navigation, carousels and review blocks, as a product page carries.
std::string filler(std::size_t bytes) {
  // The size is tested before a whole block is appended, so the result reaches the requested size
  // and exceeds it by less than one block. Zero bytes gives an empty string.
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    out += "<div class=\"bc-row-responsive carousel-item\" data-index=\"" + std::to_string(i) +
           "\"><span class=\"bc-text bc-size-small\">Listeners also enjoyed</span>"
           "<a class=\"bc-link\" href=\"/cat/Literature-Fiction/" + std::to_string(i) +
           "?ref=nav\">Literature &amp; Fiction</a><p class=\"review\">A fine story, well told by all.</p></div>\n";
  }
  return out;
}

const std::string& product_page() {
  // Built on the first call and kept for the life of the process, so callers may hold the returned
  // reference.
  static const std::string page = [] {
    fakes::AudibleProduct p;
    p.asin = "B0LANTERN3";
    p.title = "Tides of Amber";
    p.subtitle = "The Lantern Cycle, Book 3";
    p.authors = {"Ada Quill"};
    p.narrators = {"Hal Voice", "Ivy Tone"};
    p.series = "The Lantern Cycle";
    p.book = "3";
    p.publisher = "Harbor Audio";
    p.date_published = "2019-05-14";
    p.summary = "A keeper of lanterns crosses the amber sea to find the last light of the old world.";
    const std::string product = fakes::audible_product_page(p);
    // The 6 is the length of "<body>", which puts the cut just after the tag. The fake's page must
    // contain that exact tag for the offset to mean anything.
    const std::size_t body = product.find("<body>") + 6;
    // The subtraction is unsigned, so the bare product page must stay smaller than kPageBytes. The
    // result is at least 1 MiB, over it by less than one filler block.
    return product.substr(0, body) + filler(kPageBytes - product.size()) + product.substr(body);
  }();
  return page;
}

// Product 7 becomes "Some-Other-Book-Number-7" with id "B010000007": ten characters like the
// wanted id, but digits after the B, so none can equal "B0LANTERN3".
std::vector<std::pair<std::string, std::string>> other_products(int n) {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < n; ++i) {
    std::string digits = std::to_string(10000000 + i % 90000000);
    out.emplace_back("Some-Other-Book-Number-" + std::to_string(i), "B0" + digits);
  }
  return out;
}

const std::string& search_page() {
  static const std::string page = [] {
    // Estimates the bytes per product from a page of 100, page frame included, so the final size
    // is close to 1 MiB and not exact. At 200 bytes each, 1,048,576 / 200 would give 5,242
    // products.
    const std::size_t per_product = fakes::audible_search_page(other_products(100)).size() / 100;
    auto products = other_products(static_cast<int>(kPageBytes / per_product));
    // The wanted product goes last, behind the thousands of others in the list.
    products.emplace_back("Tides-of-Amber", "B0LANTERN3");
    return fakes::audible_search_page(products);
  }();
  return page;
}

void BM_ReadProductPage1MB(benchmark::State& state) {
  const std::string& page = product_page();
  for (auto _ : state) {
    auto r = scanner::processor::read_audible_product_page(page, "B0LANTERN3", "Tides of Amber", "Ada Quill");
    // Series and description are both required, so a reader that gives up early is reported as an
    // error and not as a fast result.
    if (!r || r->series.empty() || !r->description) state.SkipWithError("page not read");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_ReadProductPage1MB)->Unit(benchmark::kMillisecond);

void BM_ChooseProduct1MB(benchmark::State& state) {
  const std::string& page = search_page();
  for (auto _ : state) {
    auto asin = scanner::processor::find_best_matching_asin(page, "Tides of Amber");
    if (asin != "B0LANTERN3") state.SkipWithError("wrong product");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_ChooseProduct1MB)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();

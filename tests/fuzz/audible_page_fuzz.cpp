// Feeds arbitrary HTML to the Audible page readers: the search page's product choice and the
// product page extraction. Nothing may crash; a chosen ASIN is a product link of the page; an
// accepted record carries the given ASIN, a language, an abridged flag and at most one series;
// a subtitle is 3 to 199 bytes; an expected author of "unknown" never rejects a page.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "audible/page.h"
#include "audible/search.h"
#include "fuzz_input.h"

using fuzz::check;

// The readers log; the log goes nowhere here.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) ::dup2(null, STDOUT_FILENO);
  return 0;
}

// Input: the expected title and author ("title\nauthor"), a NUL byte, then the page.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [head, page] = fuzz::split_at_nul(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::size_t nl = head.find('\n');
  const std::string_view title = head.substr(0, nl);
  const std::string_view author = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);

  if (auto asin = scanner::processor::find_best_matching_asin(page, title)) {
    check(asin->size() == 10, "an ASIN has 10 characters", page);
    check(page.find("/" + *asin) != std::string_view::npos, "the ASIN is on the page", page);
  }
  const std::string asin = "B0FUZZ0001";
  auto record = scanner::processor::read_audible_product_page(page, asin, title, author);
  if (record) {
    check(record->asin == asin, "the record keeps the ASIN", page);
    check(record->language.has_value() && !record->language->empty(), "a language is always set", page);
    check(record->abridged.has_value(), "the abridged flag is always set", page);
    check(record->series.size() <= 1, "at most one series", page);
    check(record->genres.empty() && !record->cover_url, "no genres or cover from a page", page);
    if (record->subtitle) {
      check(record->subtitle->size() >= 3 && record->subtitle->size() <= 199, "subtitle length", page);
    }
  }
  check(scanner::processor::read_audible_product_page(page, asin, title, "Unknown").has_value(),
        "an unknown expected author never rejects", page);
  (void)scanner::processor::clean_title_basic(head);
  return 0;
}

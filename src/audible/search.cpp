/*
 * Looks up a book on Audible by title and author. fetch_audible_metadata first asks the cache; on
 * a miss it cleans the title, requests the search page, picks the product whose address best fits
 * the title, and has that product's page read and checked against the author. A record that was
 * read, or a rejection by that check, is cached, while failed requests and empty searches are not,
 * so they are tried again next time. The shared state is the cache and the environment variable
 * for the site's address.
 */
#include "audible/search.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <unordered_set>
#include <utility>
#include <vector>

#include "audible/page.h"
#include "cache/cache.h"
#include "cache/keys.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/regex.h"
#include "platform/text.h"
#include "scanner/processor/text_util.h"

namespace scanner::processor {
namespace {

namespace http = platform::http;
namespace log = platform::log;
namespace text = platform::text;
using platform::regex::cached;
using Stored = std::optional<audible::AudibleMetadata>;

constexpr std::string_view kDefaultBaseUrl = "https://www.audible.com";
constexpr std::string_view kUserAgent = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36";
constexpr std::chrono::seconds kRequestTimeout{15};

// The title is cut where a marker begins, so whatever follows the marker goes as well.
constexpr std::array<std::string_view, 13> kTrailers = {
    ": Opening Credits", ": Closing Credits", ": Credits", ": Chapter 1", ": Chapitre 1",
    ": Unit 1",          ": Part 1",          ": Introduction", ": Prologue", " - Part 1",
    " - Part 2",         " (Unabridged)",     " [Unabridged]",
};

// One product link of the search page: the identifier, the readable part of the address before it,
// and a score from 0 to 100.
struct Candidate {
  std::string asin;
  std::string slug;
  std::int32_t score = 0;
};

// Pieces of s between characters that are not Unicode letters or digits.
std::vector<std::string> alphanumeric_runs(std::string_view s) {
  std::vector<std::string> out;
  std::string current;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t at = i;
    // next_char moves i past one whole character, which is what advances this loop; the piece from
    // at to i is that character's full byte sequence.
    if (text::is_alphanumeric(text::next_char(s, i))) {
      current.append(s.substr(at, i - at));
    } else if (!current.empty()) {
      out.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// Splits at hyphens and drops empty pieces, so doubled, leading and trailing hyphens add no words.
std::vector<std::string> slug_words(std::string_view slug) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= slug.size()) {
    std::size_t dash = slug.find('-', start);
    if (dash == std::string_view::npos) dash = slug.size();
    if (dash > start) out.emplace_back(slug.substr(start, dash - start));
    start = dash + 1;
  }
  return out;
}

// The share of title words found in the slug, in percent, plus 20 when one text begins with the
// other, capped at 100. For the title words "the", "way", "kings", the slug "The-Way-Home" scores
// 2 * 100 / 3 = 66, and "The-Way" scores 66 + 20 = 86 because the title "the way of kings" begins
// with it.
std::int32_t score_slug(const std::vector<std::string>& title_words, std::string_view lower_title,
                        std::string_view slug) {
  // Avoids a division by zero below; every candidate then scores 0.
  if (title_words.empty()) return 0;
  const std::vector<std::string> words = slug_words(slug);
  std::vector<std::string> lower_words;
  for (const std::string& w : words) lower_words.push_back(text::to_lower(w));
  std::size_t hits = 0;
  for (const std::string& w : title_words) {
    if (std::find(lower_words.begin(), lower_words.end(), w) != lower_words.end()) ++hits;
  }
  std::int32_t score = static_cast<std::int32_t>(hits * 100 / title_words.size());
  std::string joined;
  for (const std::string& w : words) joined += (joined.empty() ? "" : " ") + w;
  joined = text::to_lower(joined);
  if (joined.starts_with(lower_title) || lower_title.starts_with(joined)) score = std::min(score + 20, 100);
  return score;
}

std::string spaced(std::string_view slug) { return text_util::replace_all(slug, "-", " "); }

struct Page {
  int status = 0;
  std::string body;
};

// One GET; absent on a transport failure (time-out, refused, body over the page limit).
std::optional<Page> get_page(const http::Client& client, const std::string& url) {
  http::Request request;
  request.url = url;
  request.max_body_bytes = http::kMaxPageBody;
  auto response = http::send(client, request);
  if (!response.ok()) {
    log::line("   ⚠️ Audible request failed: " + response.error());
    return std::nullopt;
  }
  // The body is made valid UTF-8 here, before any pattern or text function reads it.
  return Page{response.value().status, text::to_valid_utf8(response.value().body)};
}

// True for a page worth reading; logs the others. A 5xx means the site did not answer.
bool usable(const Page& page, bool* answered) {
  if (page.status >= 200 && page.status <= 299) return true;
  log::line("   ⚠️ Audible returned status: " + http::status_line(page.status));
  // Other refusals, such as a 404, count as an answer and leave the flag alone. The pointer may be
  // null.
  if (page.status >= 500 && answered) *answered = false;
  return false;
}

}  // namespace

// Reads the variable anew on each call; an empty value counts as unset. Trailing slashes are
// removed because callers append paths that begin with one.
std::string audible_base_url() {
  const char* env = std::getenv("QUILLANE_AUDIBLE_URL");
  std::string base = env && *env ? env : std::string(kDefaultBaseUrl);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string audible_search_url(std::string_view search_text) {
  // encode_query_value writes "%" itself as "%25", so every "%20" stands for a space.
  return audible_base_url() + "/search?keywords=" +
         text_util::replace_all(http::encode_query_value(search_text), "%20", "+");
}

// Strips what a file or folder name adds around a title: "01 - Dune: Opening Credits" first loses
// the track number, then the trailer, and gives "Dune". A leading number goes only when a dash or
// colon follows it, so "1984" stays.
std::string clean_title_basic(std::string_view title) {
  std::string t = cached(R"re(^(?:Track\s*)?\d+\s*[-–:]\s*)re").replace_first(title, "");
  for (std::string_view marker : kTrailers) {
    // ASCII-only folding keeps byte offsets; every marker is ASCII.
    const std::size_t at = text::ascii_lower(t).find(text::ascii_lower(marker));
    if (at != std::string::npos) t.resize(at);
  }
  // Must run before the year is removed, as both patterns look only at the end of the text: in
  // "Dune (1965) [B000000000]" the year comes last only once the identifier is gone.
  t = cached(R"re(\s*\[[A-Z0-9]{10}\]\s*$)re").replace_first(t, "");
  t = cached(R"re(\s*[\[\(]\d{4}[\]\)]\s*$)re").replace_first(t, "");
  return text::trim(t);
}

std::optional<std::string> find_best_matching_asin(std::string_view page, std::string_view clean_title) {
  std::vector<Candidate> candidates;
  std::unordered_set<std::string> seen;
  for (const auto& m : cached(R"re(/pd/([^/]+)/([A-Z0-9]{10}))re").find_all(page)) {
    std::string asin(m.group(2));
    // A product may be linked several times on the page; its first link supplies the slug and its
    // place in the order.
    if (seen.insert(asin).second) candidates.push_back({std::move(asin), std::string(m.group(1)), 0});
  }
  if (candidates.empty()) {
    log::line("   ⚠️ No Audible search results found");
    return std::nullopt;
  }
  const std::string lower_title = text::to_lower(clean_title);
  std::vector<std::string> title_words;
  for (std::string& w : alphanumeric_runs(lower_title)) {
    // Lengths are in bytes, so short words like "of" do not count towards the score. A title made
    // only of such words leaves the list empty.
    if (w.size() > 2) title_words.push_back(std::move(w));
  }
  for (Candidate& c : candidates) c.score = score_slug(title_words, lower_title, c.slug);
  // The stable sort keeps the site's own order among equal scores, so when all score 0 the first
  // search result is chosen.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  if (candidates.size() > 1) {
    log::line("   🔍 Audible candidates:");
    for (std::size_t i = 0; i < candidates.size() && i < 3; ++i) {
      log::line("      " + std::to_string(i + 1) + ": " + spaced(candidates[i].slug) +
                " (score: " + std::to_string(candidates[i].score) + ") [" + candidates[i].asin + "]");
    }
  }
  const Candidate& best = candidates.front();
  // A low score is only logged; the identifier is still returned, and the author check on the
  // product page can still reject the book.
  if (best.score < 20) {
    log::line("   ⚠️ Best Audible match '" + spaced(best.slug) + "' has low score (" +
              std::to_string(best.score) + "), may be wrong book");
  }
  return best.asin;
}

// The flag is set to false when no client could be made, a request failed in transport or the site
// returned a 5xx status. It is never set to true here, so the caller must do that beforehand; null
// means the caller does not want to know.
std::optional<audible::AudibleMetadata> fetch_audible_metadata(const std::string& title, const std::string& author,
                                                               bool* answered) {
  const std::string key = cache::key_audible(title, author);
  // The cached value is itself optional: a hit may hold no record, which is returned as "nothing
  // found" without a new request.
  if (auto hit = cache::get<Stored>(key)) {
    log::line("   ⚡ Audible cache hit for '" + title + "'");
    return std::move(*hit);
  }
  const std::string clean = clean_title_basic(title);
  std::string search_text = clean;
  // The placeholder "unknown" is left out, since it would only add a false search word.
  if (!author.empty() && text::to_lower(author) != "unknown") search_text += " " + author;

  http::Options options;
  options.total_timeout = kRequestTimeout;
  options.user_agent = std::string(kUserAgent);
  auto client = http::make_client(options);
  const auto unanswered = [answered] {
    if (answered) *answered = false;
    return std::nullopt;
  };
  if (!client.ok()) return unanswered();

  auto search = get_page(client.value(), audible_search_url(search_text));
  if (!search) return unanswered();
  if (!usable(*search, answered)) return std::nullopt;
  auto asin = find_best_matching_asin(search->body, clean);
  // An empty search returns without writing to the cache and without touching the flag.
  if (!asin) return std::nullopt;

  auto product = get_page(client.value(), audible_base_url() + "/pd/" + *asin);
  if (!product) return unanswered();
  if (!usable(*product, answered)) return std::nullopt;

  // Absent when the page's authors do not match; that outcome is stored too, so the same title and
  // author are not requested again while the entry lasts.
  Stored record = read_audible_product_page(product->body, *asin, title, author);
  (void)cache::set(key, record);  // a failed write only costs a later request
  return record;
}

}  // namespace scanner::processor

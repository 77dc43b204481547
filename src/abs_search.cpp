/*
 * Searches the configured server for book details and cover addresses through several metadata
 * providers. Each search builds one address per provider, sends the requests together with
 * ask_all, and reads the replies in the order of kProviders, so provider order and not speed
 * decides which answer is used. Book replies are parsed and, when they are lists, scored against
 * the wanted title; cover replies are reduced to one address or a list. The answered flags are
 * only ever written as false, so the caller must set them to true first; they separate "nothing
 * found" from "a provider could not be reached".
 */
#include "abs_search.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <functional>
#include <utility>

#include "book_match_fields.h"
#include "platform/fanout.h"
#include "platform/http.h"
#include "platform/json_record.h"
#include "platform/log.h"
#include "platform/text.h"

namespace abs_search {
namespace {

using nlohmann::json;
namespace http = platform::http;
namespace log = platform::log;
namespace text = platform::text;
using platform::json::text_items;
using platform::json::text_member;
using text::contains;

constexpr std::chrono::seconds kRequestTimeout{15};
// The lowest title_score a list hit may have. Matching three of four wanted words gives 52 and
// passes; two of three gives 46 and fails, as do the fixed scores 35 and 20.
constexpr std::int32_t kMinimumScore = 50;

std::optional<std::string> sequence_of(const json& element) {
  if (!element.is_object()) return std::nullopt;
  auto it = element.find("sequence");
  if (it == element.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  // Unsigned integers are printed exactly; negative and fractional numbers go through double.
  if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
  if (it->is_number()) return text::shortest_decimal(it->get<double>());
  return std::nullopt;
}

// next_char moves i past one character, so the bytes from at to i are that whole character and
// multi-byte letters are copied intact. Spaces go too: "book 1: dune" becomes "book1dune".
std::string alphanumeric_only(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t at = i;
    if (text::is_alphanumeric(text::next_char(s, i))) out.append(s.substr(at, i - at));
  }
  return out;
}

// GET base + path with the provider, title and author as encoded query values.
std::string search_url(const config::Config& settings, std::string_view path, std::string_view provider,
                       std::string_view title, std::string_view author) {
  // Only the three values are encoded; the base address and path are joined as they stand.
  return settings.abs_base_url + std::string(path) + "?provider=" + http::encode_query_value(provider) +
         "&title=" + http::encode_query_value(title) + "&author=" + http::encode_query_value(author);
}

struct Fetched {
  int status = 0;
  std::string body;
};

// One authorised GET on the searches' shared client; absent on a transport failure.
std::optional<Fetched> get(const config::Config& settings, const std::string& url) {
  auto client = http::shared_client(kRequestTimeout);
  if (!client.ok()) return std::nullopt;
  http::Request request;
  request.url = url;
  request.headers.push_back({"Authorization", "Bearer " + settings.abs_api_token});
  request.max_body_bytes = http::kMaxJsonBody;
  auto response = http::send(client.value(), request);
  // The HTTP status is not judged here. Callers need it to tell a server error from a refusal.
  if (!response.ok()) return std::nullopt;
  // Read as text: ill-formed bytes become U+FFFD.
  return Fetched{response.value().status, text::to_valid_utf8(response.value().body)};
}

// Both the address and the token are needed; the searches check this before sending anything.
bool configured(const config::Config& settings) {
  return !settings.abs_base_url.empty() && !settings.abs_api_token.empty();
}

// Runs ask(provider) for the three providers at once; the answers in provider order.
template <class T>
std::vector<std::optional<T>> ask_all(const std::function<std::optional<T>(const std::string&)>& ask) {
  // Sized before the tasks start, so each one writes only its own slot, no lock is needed and
  // nothing is reallocated meanwhile. The tasks refer to this vector and to ask, and must finish
  // before this function returns.
  std::vector<std::optional<T>> answers(kProviders.size());
  std::vector<std::function<void()>> asks;
  for (std::size_t i = 0; i < kProviders.size(); ++i)
    asks.push_back([&, i] { answers[i] = ask(std::string(kProviders[i])); });
  platform::run_together(asks);  // a provider whose ask threw has no answer
  return answers;
}

void log_parsed(const AbsSearchResult& r, std::string_view provider) {
  log::line("   📦 Parsed " + std::string(provider) + " result: title=" + log::opt(r.title) +
            ", author=" + log::opt(r.author) + ", narrator=" + log::opt(r.narrator) +
            ", series_count=" + std::to_string(r.series.size()));
}

}  // namespace

// Punctuation is removed, not replaced by a space, and runs of whitespace shrink to one space:
// "Spider-Man:  Home" becomes "SpiderMan Home". Case is kept, so callers lower the text first.
std::string normalize_for_comparison(std::string_view s) {
  std::string kept;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t at = i;
    const char32_t c = text::next_char(s, i);
    if (text::is_alphanumeric(c) || text::is_whitespace(c)) kept.append(s.substr(at, i - at));
  }
  std::string out;
  for (std::string_view w : text::split_words(kept)) {
    if (!out.empty()) out.push_back(' ');
    out.append(w);
  }
  return out;
}

// Rates candidate from 0 to 100 against s. s must already be lowered and normalised, while
// candidate is taken raw and prepared here. The tests run from strict to loose and the first that
// fits decides.
std::int32_t title_score(std::string_view s, std::string_view candidate) {
  const std::string lower = text::to_lower(candidate);
  const std::string r = normalize_for_comparison(lower);
  if (s == r) return 100;
  // Comparing without spaces lets "star ship" match "starship" with 98.
  const std::string s2 = text::to_lower(alphanumeric_only(s));
  const std::string r2 = text::to_lower(alphanumeric_only(r));
  if (s2 == r2) return 98;
  if (contains(r2, s2)) {
    // The share of the candidate, in bytes, that the wanted title covers. "the hobbit" in "The
    // Hobbit Novel" is 9 of 14, about 0.64, and scores 85; "dune" in "Dune Messiah" is 4 of 11 and
    // scores 35. r2 cannot be empty here, since it would have equalled s2 or been unable to
    // contain it.
    const float ratio = static_cast<float>(s2.size()) / static_cast<float>(r2.size());
    if (ratio > 0.7f) return 95;
    if (ratio > 0.5f) return 85;
    return 35;
  }
  // The reverse case, a candidate shorter than the wanted title: "Dune" for "dune book one".
  if (contains(s2, r2)) return 80;
  // Reached only when neither title contains the other, so "Dune Collection" for "dune" is rated
  // by its length share above and not here.
  for (std::string_view marker : {"collection", "books ", "omnibus", "box set"}) {
    if (contains(lower, marker)) return 20;
  }
  const auto w = text::split_words(s);
  const auto v = text::split_words(r);
  std::size_t n = 0;
  for (std::string_view word : w) {
    for (std::string_view other : v) {
      if (word == other) {
        ++n;
        // One match is enough; without the break, a word repeated in the candidate would count
        // more than once.
        break;
      }
    }
  }
  // The lower limit of 1 avoids dividing by zero when s has no words.
  const float share = static_cast<float>(n) / static_cast<float>(std::max<std::size_t>(w.size(), 1));
  // Word overlap alone reaches at most 70, below the scores for equality and containment. The
  // fraction is cut off: 52.5 becomes 52.
  return static_cast<std::int32_t>(share * 70.0f);
}

// A value that is not an object gives an empty result and no error; callers recognise it by the
// missing title.
AbsSearchResult parse_single_result(const json& value, std::string_view provider) {
  AbsSearchResult r;
  if (value.is_object()) {
    // A "publishedYear" key of any type hides "publishYear".
    book_match::read_shared_fields(value, r, "publishYear");
    if (auto a = value.find("abridged"); a != value.end() && a->is_boolean()) r.abridged = a->get<bool>();
    r.genres = text_items(value, "genres");
    r.tags = text_items(value, "tags");
    if (auto s = value.find("series"); s != value.end() && s->is_array()) {
      for (const json& e : *s) {
        // Every element gives an entry, even without a series name; convert_to_audible_metadata
        // leaves the nameless ones out.
        AbsSeriesEntry entry;
        entry.series = text_member(e, "series");
        entry.sequence = sequence_of(e);
        r.series.push_back(std::move(entry));
      }
    }
  }
  if (r.title) log_parsed(r, provider);
  return r;
}

std::optional<AbsSearchResult> parse_abs_response(std::string_view reply, std::string_view provider,
                                                  std::string_view search_title) {
  auto parsed = platform::json::parse(reply);
  if (!parsed.ok()) return std::nullopt;
  const json& value = parsed.value();
  const std::string name(provider);
  // A single object is returned without scoring and may lack a title; search_metadata_waterfall
  // checks for that.
  if (value.is_object()) return parse_single_result(value, provider);
  if (!value.is_array()) {
    log::line("   ⚠️  ABS " + name + ": Unexpected response format");
    return std::nullopt;
  }
  if (value.empty()) {
    log::line("   ⚠️  ABS " + name + " returned empty array");
    return std::nullopt;
  }
  // Prepared once, in the form title_score expects of its first argument.
  const std::string wanted = normalize_for_comparison(text::to_lower(search_title));
  std::optional<AbsSearchResult> best;
  std::int32_t best_score = 0;
  for (const json& element : value) {
    AbsSearchResult hit = parse_single_result(element, provider);
    if (!hit.title) continue;
    const std::int32_t score = title_score(wanted, *hit.title);
    // The first titled hit is taken whatever its score. After that only a strictly higher score
    // replaces it, so on a tie the earlier one stays.
    if (!best || score > best_score) {
      best = std::move(hit);
      best_score = score;
    }
  }
  if (!best) return std::nullopt;
  if (best_score < kMinimumScore) {
    log::line("   ⚠️  ABS " + name + ": Best match score " + std::to_string(best_score) +
              " too low (title mismatch)");
    return std::nullopt;
  }
  // The candidates were logged as they were parsed; this line names the one chosen.
  log_parsed(*best, provider);
  return best;
}

std::optional<AbsSearchResult> search_abs_provider(const config::Config& settings,
                                                   const std::string& provider,
                                                   const std::string& title,
                                                   const std::string& author,
                                                   bool* answered) {
  // The address is used exactly as configured: a trailing "/" gives "//api".
  auto fetched = get(settings, search_url(settings, "/api/search/books", provider, title, author));
  // A failed transfer or a 5xx status means the provider gave no answer. A 404 counts as an
  // answer, though it yields no result.
  if (!fetched || fetched->status >= 500) {
    if (answered) *answered = false;
  }
  if (!fetched) return std::nullopt;
  if (fetched->status < 200 || fetched->status > 299) {
    log::line("   ⚠️  ABS " + provider + " returned status: " + http::status_line(fetched->status));
    return std::nullopt;
  }
  return parse_abs_response(fetched->body, provider, title);
}

// All providers are asked at once; the waterfall lies in reading the answers, where the first with
// a non-empty title wins.
std::optional<AbsSearchResult> search_metadata_waterfall(const config::Config& settings,
                                                         const std::string& title,
                                                         const std::string& author,
                                                         bool* answered) {
  // Without a configuration no request is sent and answered keeps the caller's value.
  if (!configured(settings)) return std::nullopt;
  log::line("   🔍 ABS parallel search for '" + title + "'...");
  // Atomic because the callbacks below run at the same time and any of them may clear it.
  std::atomic<bool> all_answered{true};
  auto answers = ask_all<AbsSearchResult>([&](const std::string& provider) {
    // Must start as true, since search_abs_provider writes only false.
    bool ok = true;
    auto hit = search_abs_provider(settings, provider, title, author, &ok);
    if (!ok) all_answered = false;
    return hit;
  });
  // Reported before a hit is chosen, so the caller learns of an unreachable provider even when
  // another one supplied the result.
  if (answered && !all_answered) *answered = false;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (!answers[i]) continue;
    const std::string provider(kProviders[i]);
    if (!answers[i]->title || answers[i]->title->empty()) {
      log::line("   ⚠️  ABS " + provider + " returned incomplete data");
      continue;
    }
    AbsSearchResult& hit = *answers[i];
    log::line("   ✅ ABS " + provider + " found: " + log::opt(hit.title));
    if (!hit.series.empty()) log::line("      Series: " + platform::json::debug_text(hit.series));
    if (hit.narrator) log::line("      Narrator: " + log::opt(hit.narrator));
    // hit is a reference into answers, so without the move the result would be copied.
    return std::move(hit);
  }
  log::line("   ❌ ABS: No results from any provider");
  return std::nullopt;
}

// Takes the first usable address. In an array that is the first object with a non-empty "cover",
// bare strings being passed over; in an object "cover" comes before "results".
std::optional<std::string> parse_cover_response(std::string_view reply) {
  auto parsed = platform::json::parse(reply);
  if (!parsed.ok()) return std::nullopt;
  const json& value = parsed.value();
  // Turns empty text into absent, so the search goes on to the next place.
  auto non_empty = [](std::optional<std::string> s) { return s && !s->empty() ? s : std::nullopt; };
  if (value.is_array()) {
    for (const json& e : value) {
      if (!e.is_object()) continue;
      if (auto cover = non_empty(text_member(e, "cover"))) return cover;
    }
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  if (auto cover = non_empty(text_member(value, "cover"))) return cover;
  // The server itself answers {"results": [address, ...]}.
  if (auto results = value.find("results"); results != value.end() && results->is_array()) {
    for (const json& e : *results) {
      if (e.is_string() && !e.get_ref<const std::string&>().empty()) return e.get<std::string>();
    }
  }
  return std::nullopt;
}

std::optional<AbsCoverResult> search_cover_waterfall(const config::Config& settings,
                                                     const std::string& title,
                                                     const std::string& author,
                                                     bool* answered) {
  if (!configured(settings)) return std::nullopt;
  std::atomic<bool> all_answered{true};
  auto answers = ask_all<std::string>([&](const std::string& provider) -> std::optional<std::string> {
    auto fetched = get(settings, search_url(settings, "/api/search/covers", provider, title, author));
    // Same rule as in search_abs_provider: only a failed transfer or a 5xx status counts as
    // unanswered.
    if (!fetched || fetched->status >= 500) all_answered = false;
    if (!fetched || fetched->status < 200 || fetched->status > 299) return std::nullopt;
    return parse_cover_response(fetched->body);
  });
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (!answers[i]) continue;
    const std::string provider(kProviders[i]);
    log::line("   ✅ ABS cover found via " + provider);
    return AbsCoverResult{std::move(*answers[i]), provider};
  }
  // Reached only when no cover was found; unlike the book search, a hit leaves the flag alone even
  // if another provider failed.
  if (answered && !all_answered) *answered = false;
  return std::nullopt;
}

std::vector<std::string> parse_cover_list(std::string_view text) {
  std::vector<std::string> out;
  auto parsed = platform::json::parse(text);
  if (!parsed.ok()) return out;
  const json& value = parsed.value();
  if (value.is_object()) {
    if (auto results = value.find("results"); results != value.end() && results->is_array()) {
      for (const json& e : *results) {
        if (e.is_string() && !e.get_ref<const std::string&>().empty()) out.push_back(e.get<std::string>());
      }
      // A "results" array settles the matter even when it is empty; "cover" is then not consulted.
      return out;
    }
  }
  // Other shapes give at most one address, by the rules of parse_cover_response, which parses the
  // text again.
  if (auto one = parse_cover_response(text)) out.push_back(std::move(*one));
  return out;
}

std::vector<std::vector<std::string>> search_cover_lists(const config::Config& settings,
                                                         const std::string& title,
                                                         const std::string& author) {
  // One list per provider, in the order of kProviders. A provider that failed keeps its empty
  // list, so positions still identify the providers.
  std::vector<std::vector<std::string>> out(kProviders.size());
  if (!configured(settings)) return out;
  auto answers = ask_all<std::vector<std::string>>(
      [&](const std::string& provider) -> std::optional<std::vector<std::string>> {
        auto fetched = get(settings, search_url(settings, "/api/search/covers", provider, title, author));
        if (!fetched || fetched->status < 200 || fetched->status > 299) return std::nullopt;
        return parse_cover_list(fetched->body);
      });
  for (std::size_t i = 0; i < answers.size() && i < out.size(); ++i) {
    if (answers[i]) out[i] = std::move(*answers[i]);
  }
  return out;
}

// Takes hit by value, so its fields can be moved out; a caller that no longer needs its result can
// move it in.
audible::AudibleMetadata convert_to_audible_metadata(AbsSearchResult hit) {
  audible::AudibleMetadata m;
  m.asin = std::move(hit.asin);
  m.title = std::move(hit.title);
  m.subtitle = std::move(hit.subtitle);
  // An absent or empty name adds no entry, so the list stays empty and holds no blank author.
  if (hit.author && !hit.author->empty()) m.authors.push_back(std::move(*hit.author));
  if (hit.narrator && !hit.narrator->empty()) m.narrators.push_back(std::move(*hit.narrator));
  for (AbsSeriesEntry& entry : hit.series) {
    // Entries without a series name are dropped; the sequence may be absent.
    if (entry.series) m.series.push_back({std::move(*entry.series), std::move(entry.sequence)});
  }
  m.publisher = std::move(hit.publisher);
  // The release date receives only the published year text, unchanged.
  m.release_date = std::move(hit.published_year);
  m.description = std::move(hit.description);
  m.language = std::move(hit.language);
  // The number is carried over without a change of unit; any fraction is cut off.
  if (hit.duration) m.runtime_minutes = static_cast<std::uint32_t>(*hit.duration);
  m.abridged = hit.abridged;
  m.genres = std::move(hit.genres);
  m.cover_url = std::move(hit.cover);
  return m;
}

}  // namespace abs_search

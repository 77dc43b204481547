/*
 * Asks the enabled metadata providers for a book and returns at most one match from each, highest
 * priority first. search_custom_providers runs search_single_provider for several providers at
 * once; that builds the address, sends the request and passes the body to parse_provider_response,
 * which scores the matches against the title and keeps the best one if it is good enough. Failures
 * are logged and become an absent result, so one provider cannot fail the whole search. The
 * answered flag tells a provider that could not be asked from one that had nothing; it is only
 * ever cleared, so the caller must set it to true beforehand.
 */
#include "custom_providers/search.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "book_match_fields.h"
#include "platform/fanout.h"
#include "platform/http.h"
#include "platform/json_record.h"
#include "platform/log.h"
#include "platform/text.h"

namespace custom_providers {
namespace {

using nlohmann::json;
namespace http = platform::http;
namespace log = platform::log;
namespace text = platform::text;

constexpr std::chrono::seconds kRequestTimeout{15};
// Longest title or author searched, in characters; longer ones are cut. Real titles are far
// shorter, and every request copies the text into its address.
constexpr std::size_t kMaxSearchChars = 1000;
// Inclusive: sharing two of five distinct words scores 40 and passes, one of three scores 33 and
// does not.
constexpr std::int32_t kMinimumScore = 40;
constexpr std::size_t kPreviewChars = 500;
// Replies nested deeper than this are refused as unreadable, like any JSON reader with a
// recursion limit, so that no later walk over the value can exhaust the stack.
constexpr int kMaxNesting = 127;

// Takes a string rather than a char because the rule characters are several bytes long in UTF-8.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Built on the first call and shared afterwards; initialization of a local static is thread-safe.
const std::string& double_rule() {
  static const std::string s = "   " + repeat("═", 59);
  return s;
}

const std::string& single_rule() {
  static const std::string s = "   " + repeat("─", 59);
  return s;
}

std::string quoted(const std::optional<std::string>& v) { return v ? *v : std::string("?"); }

// Looks at the first entry alone: when that one has no name the result is absent, even if a later
// entry has one.
std::optional<std::string> first_series_name(const std::vector<CustomSeriesEntry>& series) {
  if (series.empty()) return std::nullopt;
  return series.front().series;
}

// The distinct words of s: the runs of text between Unicode white space.
std::set<std::string> words_of(std::string_view s) {
  std::set<std::string> out;
  for (std::string_view w : platform::text::split_words(s)) out.emplace(w);
  return out;
}

// s cut to kMaxSearchChars characters.
std::string search_text(std::string_view s) { return std::string(text::first_chars(s, kMaxSearchChars)); }

// One part of a configured address read the way a standard URL parser reads it: blanks and
// control characters around it dropped, tabs and line breaks inside it removed, and an inner
// space sent as %20.
std::string address_part(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == ' ') {
      out += "%20";
    } else {
      // Slashes and colons pass unchanged, so an id such as "storytel/language:de" keeps its two
      // path segments. Percent-encoding the whole id would join them into one.
      out += c;
    }
  }
  return out;
}

// Needs an object, since key() throws on the iterators of other JSON types; both callers test for
// that. The keys come out sorted, not in the order of the reply, because json stores objects in an
// ordered map.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Reads one match by the reply's field names; anything of another JSON type is absent.
CustomProviderResult read_match(const json& match, std::string_view provider_name) {
  CustomProviderResult r;
  // A match that is no object still yields a record, a blank one that scores 0, so the match
  // numbers in the log stay in step with the reply.
  if (!match.is_object()) {
    log::line("      📚 " + std::string(provider_name) + " raw series data: None");
    return r;
  }
  book_match::read_shared_fields(match, r, "releaseDate");
  r.genres = platform::json::text_items(match, "genres");
  // Optional so that a missing "series" stays distinct from one that is present but null.
  std::optional<json> raw_series;
  if (auto s = match.find("series"); s != match.end()) raw_series = *s;
  log::line("      📚 " + std::string(provider_name) +
            " raw series data: " + platform::json::debug_text(raw_series));
  // A "series" of another type, such as a single object or a string, shows up in the log line
  // above but adds no entries.
  if (raw_series && raw_series->is_array()) {
    for (const json& e : *raw_series) {
      CustomSeriesEntry entry;
      entry.series = platform::json::text_member(e, "series");
      entry.sequence = platform::json::text_member(e, "sequence");
      log::line("         Series entry: " + platform::json::debug_text(entry));
      r.series.push_back(std::move(entry));
    }
  }
  return r;
}

// The reply as a JSON value, or the reader's message.
platform::Result<json> parse_reply(std::string_view text) {
  bool too_deep = false;
  // The parser calls this at each start and end of a container and for keys and values. The
  // outermost container has depth 0, so 127 levels pass and the 128th sets the flag.
  json::parser_callback_t guard = [&too_deep](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= kMaxNesting) {
      too_deep = true;
      return false;
    }
    // Returning false discards an element but does not stop the parser. Once the limit is hit
    // everything later is discarded too, so the value stops growing while the rest of the text is
    // read.
    return !too_deep;
  };
  try {
    json value = json::parse(text.begin(), text.end(), guard);
    // Has to be tested after the parse, which ends without an exception when elements were merely
    // discarded. If the text is also malformed, the exception comes first and its message is the
    // one returned.
    if (too_deep) return platform::Err{"recursion limit exceeded"};
    return value;
  } catch (const std::exception& e) {
    return platform::Err{e.what()};
  }
}

}  // namespace

// Scores likeness from 0 to 100, the same in either argument order. Letter case counts, so
// parse_provider_response lowers both sides first. Containment is tested on the text, not on whole
// words: "art" against "party" scores 80.
std::int32_t calculate_match_score(std::string_view a, std::string_view b) {
  if (a == b) return 100;
  if (b.find(a) != std::string_view::npos || a.find(b) != std::string_view::npos) return 80;
  const std::set<std::string> wa = words_of(a), wb = words_of(b);
  std::size_t common = 0;
  for (const auto& w : wa) common += wb.count(w);
  // Words in either text, with shared ones counted once. "the dark tower" and "dark tower rising"
  // share 2 words, so 3 + 3 - 2 = 4 and the score is 2 / 4, or 50.
  const std::size_t all = wa.size() + wb.size() - common;
  // Two different texts of white space alone, such as a tab and a space, have no words; this keeps
  // the division below from having a zero divisor.
  if (all == 0) return 0;
  // The cast drops the fraction, so two shared words of three give 66.
  return static_cast<std::int32_t>(static_cast<double>(common) / static_cast<double>(all) * 100.0);
}

std::optional<CustomProviderResult> parse_provider_response(std::string_view text,
                                                            std::string_view provider_name,
                                                            std::string_view search_title) {
  const std::string name(provider_name);
  auto parsed = parse_reply(text);
  if (!parsed.ok()) {
    log::line("   ❌ " + name + " JSON parse error: " + parsed.error());
    return std::nullopt;
  }
  const json& reply = parsed.value();
  // Points into parsed instead of copying the array, so parsed must stay alive until the loop is
  // done.
  const json* matches = nullptr;
  if (reply.is_object()) {
    if (auto it = reply.find("matches"); it != reply.end() && it->is_array()) matches = &*it;
  }
  // Two shapes are accepted: an object with a "matches" array, or the bare array itself. An object
  // whose "matches" is anything else ends in the error below.
  if (!matches && reply.is_array()) matches = &reply;
  if (!matches) {
    log::line("   ❌ " + name + " no 'matches' array found in response");
    log::line("      Response keys: " +
              (reply.is_object() ? "Some(" + log::list(keys_of(reply)) + ")" : std::string("None")));
    return std::nullopt;
  }
  log::line("   📊 " + name + " found " + std::to_string(matches->size()) + " matches");
  if (matches->empty()) {
    log::line("   ⚠️  " + name + " returned empty matches array");
    return std::nullopt;
  }

  const std::string wanted = platform::text::to_lower(search_title);
  std::optional<CustomProviderResult> best;
  std::int32_t best_score = 0;
  std::size_t index = 0;
  for (const json& match : *matches) {
    log::line("      📋 " + name + " item keys: " +
              log::list(match.is_object() ? keys_of(match) : std::vector<std::string>{}));
    CustomProviderResult r = read_match(match, provider_name);
    const std::optional<std::string> title =
        r.title ? std::optional<std::string>(platform::text::to_lower(*r.title)) : std::nullopt;
    const std::optional<std::string> subtitle =
        r.subtitle ? std::optional<std::string>(platform::text::to_lower(*r.subtitle)) : std::nullopt;
    const std::int32_t t = title ? calculate_match_score(wanted, *title) : 0;
    const std::int32_t s = subtitle ? calculate_match_score(wanted, *subtitle) : 0;
    std::int32_t c = 0;
    if (title) {
      // Catches a search title that spans both fields. For "mistborn: the final empire" against
      // title "Mistborn" and subtitle "The Final Empire", t and s are 80 each by containment,
      // while the joined text is equal and scores 100.
      const std::string combined = subtitle ? *title + ": " + *subtitle : *title;
      c = combined.empty() ? 0 : calculate_match_score(wanted, combined);
    }
    const std::int32_t score = std::max({t, s, c});
    log::line("      Match " + std::to_string(index) + ": '" + quoted(r.title) + "' (score: " +
              std::to_string(score) + " [t:" + std::to_string(t) + "/s:" + std::to_string(s) +
              "/c:" + std::to_string(c) + "], series: " + log::opt(first_series_name(r.series)) + ")");
    // The first match is taken whatever its score, so best is set after the loop, the array being
    // non-empty. Later ones must score strictly higher, so the earlier of two equals stays.
    if (!best || score > best_score) {
      best = std::move(r);
      best_score = score;
    }
    ++index;
  }

  if (best_score < kMinimumScore) {
    log::line("   ⚠️  " + name + " best match score too low: " + std::to_string(best_score) +
              " (need >= " + std::to_string(kMinimumScore) + ")");
    return std::nullopt;
  }
  log::line("   ✅ " + name + " SELECTED: '" + quoted(best->title) + "' (score: " +
            std::to_string(best_score) + ")");
  log::line("      Series: " + platform::json::debug_text(best->series));
  log::line("      Genres: " + log::list(best->genres));
  log::line("      Description: " + std::to_string(best->description ? best->description->size() : 0) +
            " chars");
  return best;
}

std::string search_url(const config::CustomProvider& provider, std::string_view title,
                       std::string_view author) {
  // Outer blanks have to go before the slashes: in "/api/ " the last character is a space, and the
  // slash would otherwise survive. "/api//" and the id "goodreads" give
  // "/api/goodreads/search?title=".
  std::string base = address_part(provider.base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + address_part(provider.provider_id) + "/search?title=" + http::encode_query_value(title) +
         "&author=" + http::encode_query_value(author);
}

// Runs one request from start to finish. answered is cleared when there is no client, when the
// request fails and on a status of 500 or more. A 404, an unreadable body or a poor match leaves
// it alone, since the provider did reply.
std::optional<CustomProviderResult> search_single_provider(const config::CustomProvider& provider,
                                                           const std::string& full_title,
                                                           const std::string& full_author,
                                                           bool* answered) {
  // search_custom_providers has already cut its texts, but this function can also be called
  // directly. The cut title is used for the scoring as well as for the address.
  const std::string title = search_text(full_title), author = search_text(full_author);
  const auto unanswered = [answered] {
    if (answered) *answered = false;
  };
  auto client = http::shared_client(kRequestTimeout);
  if (!client.ok()) {
    unanswered();
    return std::nullopt;
  }

  const std::string url = search_url(provider, title, author);
  log::line("   🔍 " + provider.name + " searching: '" + title + "'");
  // Credentials typed into the base address are left out of the log.
  log::line("      URL: " + http::without_userinfo(url));

  http::Request request;
  request.url = url;
  request.max_body_bytes = http::kMaxJsonBody;
  // The token goes out exactly as stored. The client refuses a header value holding a control
  // character other than tab before anything is sent, and its error texts never carry header
  // values.
  if (provider.auth_token) request.headers.push_back({"Authorization", *provider.auth_token});
  auto response = http::send(client.value(), request);
  if (!response.ok()) {
    log::line("   ❌ " + provider.name + " network error: " + response.error());
    unanswered();
    return std::nullopt;
  }
  const int status = response.value().status;
  // Stands before the range check, which returns for a 503 just as for a 404; only the first of
  // these counts as unanswered.
  if (status >= 500) unanswered();
  if (status < 200 || status > 299) {
    log::line("   ❌ " + provider.name + " HTTP error: " + http::status_line(status));
    return std::nullopt;
  }
  log::line("   ✓ " + provider.name + " response: " + http::status_line(status));

  // The JSON parser refuses text that is not valid UTF-8, so without this step one stray byte
  // would lose the whole reply.
  const std::string body = platform::text::to_valid_utf8(response.value().body);
  log::line("   📦 " + provider.name + " body length: " + std::to_string(body.size()) + " chars");
  log::line("   📄 " + provider.name + " preview: " + std::string(text::first_chars(body, kPreviewChars)) + "...");
  return parse_provider_response(body, provider.name, title);
}

std::vector<CustomProviderResult> search_custom_providers(const config::Config& settings,
                                                          const std::string& full_title,
                                                          const std::string& full_author,
                                                          bool* answered) {
  const std::string title = search_text(full_title), author = search_text(full_author);
  log::line("");
  log::line(double_rule());
  log::line("   🔌 CUSTOM PROVIDERS SEARCH");
  log::line(double_rule());
  log::line("   📖 Title: '" + title + "'");
  log::line("   ✍️  Author: '" + author + "'");
  log::line("   📋 Total configured providers: " + std::to_string(settings.custom_providers.size()));

  // Slot i of answers belongs to entry i of this list, not of the settings list, so its order must
  // not change before the results are collected.
  std::vector<config::CustomProvider> enabled;
  for (const auto& p : settings.custom_providers) {
    if (p.enabled) enabled.push_back(p);
  }
  // Having nobody to ask is not a failure to answer, so answered keeps the caller's value.
  if (enabled.empty()) {
    log::line("   ⚠️  No enabled providers! Check Settings > Custom Providers");
    return {};
  }
  std::string names;
  for (const auto& p : enabled) names += (names.empty() ? "" : ", ") + p.name;
  log::line("   ✅ Enabled providers: " + names);

  // As many providers at once as the metadata worker count allows; each answer lands in its
  // provider's slot, whatever the finishing order.
  std::vector<std::optional<CustomProviderResult>> answers(enabled.size());
  // Atomic because several workers may clear it at once. The tasks hold references to this and
  // other locals, so the code relies on fan_out returning only when all of them are done.
  std::atomic<bool> all_answered{true};
  platform::fan_out(
      enabled, settings.get_concurrency(config::ConcurrencyOperation::Metadata),
      [&title, &author, &all_answered](const config::CustomProvider& p) {
        // A fresh flag for each provider, starting at true because search_single_provider only
        // clears it.
        bool ok = true;
        auto hit = search_single_provider(p, title, author, &ok);
        if (!ok) all_answered = false;
        return hit;
      },
      [&answers, &all_answered](std::size_t i, platform::Result<std::optional<CustomProviderResult>> r) {
        // A task that failed outright leaves its slot empty and counts as unanswered, just like a
        // network error.
        if (r.ok()) answers[i] = std::move(r).value();
        else all_answered = false;
      });
  if (answered && !all_answered) *answered = false;

  std::vector<std::pair<CustomProviderResult, std::int32_t>> ranked;
  for (std::size_t i = 0; i < enabled.size(); ++i) {
    if (!answers[i]) continue;
    // Takes the name from the settings entry, before the result is moved out of its slot in the
    // next step.
    answers[i]->provider_name = enabled[i].name;
    ranked.emplace_back(std::move(*answers[i]), enabled[i].priority);
  }
  // Higher priority first; being stable, the sort keeps the configured order among equals.
  // Providers A, B and C with priorities 0, 5 and 0 come out as B, A, C.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });

  log::line(single_rule());
  log::line("   📊 CUSTOM PROVIDERS SUMMARY");
  log::line(single_rule());
  log::line("   Total results: " + std::to_string(ranked.size()));
  std::vector<CustomProviderResult> out;
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    // A reference into ranked, so the log line has to be written before the record is moved to
    // out.
    const CustomProviderResult& r = ranked[i].first;
    log::line("   " + std::to_string(i + 1) + ". " + r.provider_name + " -> '" + quoted(r.title) +
              "' | Series: " + log::opt(first_series_name(r.series)) +
              " | Genres: " + std::to_string(r.genres.size()));
    out.push_back(std::move(ranked[i].first));
  }
  log::line(double_rule());
  log::line("");
  return out;
}

}  // namespace custom_providers

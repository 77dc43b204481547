/*
 * Turns the gathered sources of one book into a single ResolvedMetadata, either by asking a
 * language model or by fixed rules. On the model path, resolve_with_gpt sends system_prompt and
 * build_user_prompt in one request, unwraps the Responses envelope and hands the text inside it to
 * parse_gpt_response. fallback_resolution needs no network: it ranks the sources by confidence and
 * fills the fields from them, with blocked and display_name deciding which series names qualify
 * and how the chosen one is spelled. resolve_with_gpt does not call it but returns an error, which
 * leaves the choice of path to the caller.
 */
#include "pipeline/decide.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "cache/cache.h"
#include "gpt_consolidated/reply.h"
#include "pipeline/context.h"
#include "pipeline/gather.h"
#include "platform/http.h"
#include "platform/json_record.h"
#include "platform/responses_reply.h"
#include "platform/text.h"
#include "scanner/processor.h"

namespace pipeline::decide {

namespace {

using nlohmann::json;
namespace text = platform::text;

constexpr std::size_t kDescriptionChars = 500;
constexpr std::size_t kFallbackGenres = 5;

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out;
}

// ---- reply reading ----

using gather::member;
using gather::string_member;

// A missing key or a value that is not an array gives an empty list, and elements that are not
// strings are dropped without an error: ["noir", 3, "heist"] gives noir and heist. Order and
// duplicates are kept.
std::vector<std::string> strings_at(const json& object, const char* key) {
  std::vector<std::string> out;
  const json* v = member(object, key);
  if (!v || !v->is_array()) return out;
  for (const json& e : *v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::optional<std::string> sequence_at(const json& object, const char* key) {
  const json* v = member(object, key);
  if (!v) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number()) return text::shortest_decimal(v->get<double>());
  return std::nullopt;
}

std::optional<std::string> year_at(const json& object) {
  const json* v = member(object, "year");
  if (!v) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  // is_number_integer is also true for unsigned values, so they are excluded here and handled
  // below. The parser stores non-negative integers as unsigned: 1999 takes the next branch, -44
  // this one.
  if (v->is_number_integer() && !v->is_number_unsigned()) return std::to_string(v->get<std::int64_t>());
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max())
    return std::to_string(v->get<std::uint64_t>());
  return std::nullopt;
}

// Tries three reply shapes in turn and returns at most one series: series_name with
// series_sequence, then series as a string with sequence, then series as an array of objects. An
// empty name in either of the first two lets the next shape be tried. The result does not go
// through blocked or display_name; on the model path the prompt carries such rules.
std::vector<ResolvedSeries> series_of(const json& object) {
  auto entry = [](std::string name, std::optional<std::string> sequence) {
    return std::vector<ResolvedSeries>{{std::move(name), std::move(sequence), std::nullopt, true}};
  };
  if (auto name = string_member(object, "series_name"); name && !name->empty())
    return entry(std::move(*name), sequence_at(object, "series_sequence"));
  if (auto name = string_member(object, "series"); name && !name->empty())
    return entry(std::move(*name), sequence_at(object, "sequence"));
  if (const json* list = member(object, "series"); list && list->is_array()) {
    for (const json& e : *list)
      if (auto name = string_member(e, "name")) return entry(std::move(*name), sequence_at(e, "sequence"));
  }
  return {};
}

// ---- rule-based decision ----

// Lower-case phrases that make a series entry ineligible.
constexpr std::array<std::string_view, 65> kBlockedPhrases = {
    // picture-book authors and author pairs
    "dr. seuss", "dr seuss", "eric carle", "mo willems", "sandra boynton", "roald dahl", "beverly cleary",
    "audrey wood", "don wood", "audrey and don wood", "jan brett", "kevin henkes", "laura numeroff",
    "margaret wise brown", "maurice sendak", "shel silverstein", "robert munsch", "eric litwin", "james dean",
    "jon klassen", "oliver jeffers", "julia donaldson", "axel scheffler", "julia donaldson and axel scheffler",
    "bill martin jr.", "bill martin jr", "h.a. rey", "h. a. rey", "ha rey", "stan and jan berenstain",
    "stan berenstain", "tomie depaola", "richard scarry", "leo lionni",
    // phrases built on such an author's name
    "dr. seuss's beginner", "the world of eric carle",
    // imprints, marketing labels and reading programmes
    "penguin classics", "audible originals", "audible studios", "scholastic readers", "i can read",
    "step into reading", "ready-to-read", "bright and early books", "beginner books",
    // genre and form words
    "memoir", "chapter", "parenting", "fiction", "novel", "collection", "anthology", "biography", "self-help",
    "education", "poetry",
    // placeholders
    "none", "null", "n/a", "unknown", "or null", "test",
    // foreign-language collection titles
    "mrutyunjay kadambari", "la petite poule", "la petite poule français"};

enum class Test { Contains, Equals, StartsWith };
// The needles are compared with a lower-cased name, so they must be lower case themselves; display
// is returned exactly as written.
struct NameRule {
  Test test;
  std::string_view needle;
  std::string_view second;  // a second needle that must be contained too, or ""
  std::string_view display;
};

// Well-known series under their display names; the first rule that applies wins.
constexpr std::array<NameRule, 26> kNameRules = {{
    {Test::Contains, "hieronymus", "harry bosch", "Harry Bosch"},
    {Test::Contains, "chief inspector", "gamache", "Inspector Gamache"},
    {Test::Equals, "hap & leonard", "", "Hap and Leonard"},
    {Test::Equals, "d.i. kim stone", "", "DI Kim Stone"},
    {Test::Equals, "the wheel of time", "", "Wheel of Time"},
    {Test::Equals, "d.i. jack caffery", "", "DI Jack Caffery"},
    {Test::Equals, "d.i. erika foster", "", "DI Erika Foster"},
    {Test::Equals, "mr. putter and tabby", "", "Mr. Putter & Tabby"},
    {Test::Equals, "jane rizzoli and maura isles", "", "Jane Rizzoli & Maura Isles"},
    {Test::Contains, "the 39 clues", "cahill", "The 39 Clues: Cahill Missions"},
    {Test::Equals, "discworld (pratchett)", "", "Discworld"},
    {Test::StartsWith, "the expanse", "", "The Expanse"},
    {Test::StartsWith, "discworld", "", "Discworld"},
    {Test::Equals, "game of thrones", "", "A Song of Ice and Fire"},
    {Test::Equals, "chronicles of narnia", "", "Chronicles of Narnia"},
    {Test::Equals, "the complete chronicles of narnia", "", "Chronicles of Narnia"},
    {Test::Equals, "the dark tower", "", "Dark Tower"},
    {Test::Equals, "the hunger games", "", "Hunger Games"},
    {Test::Contains, "lord of the rings", "", "Lord of the Rings"},
    {Test::Contains, "goosebumps", "", "Goosebumps"},
    {Test::Contains, "animorphs", "", "Animorphs"},
    {Test::Equals, "timothy the turtle", "", "Timothy"},
    {Test::Equals, "babar the elephant", "", "Babar"},
    {Test::Equals, "curious george original adventures", "", "Curious George"},
    {Test::Equals, "franklin the turtle", "", "Franklin"},
    {Test::Contains, "ender's quintet", "", "Ender's Quintet"},
}};

// Gives the name back in its own case when no rule applies. "The Expanse Series" starts with "the
// expanse" and becomes "The Expanse", while "The Wheel of Time" has to match in full to become
// "Wheel of Time".
std::string display_name(const std::string& name) {
  const std::string L = text::to_lower(name);
  for (const NameRule& r : kNameRules) {
    bool hit = false;
    switch (r.test) {
      case Test::Contains: hit = text::contains(L, r.needle); break;
      case Test::Equals: hit = L == r.needle; break;
      case Test::StartsWith: hit = L.starts_with(r.needle); break;
    }
    // A hit on the first needle is not enough when a second is given: "Chief Inspector Morse" hits
    // "chief inspector" but lacks "gamache", so the loop goes on to the later rules.
    if (hit && (r.second.empty() || text::contains(L, r.second))) return std::string(r.display);
  }
  return name;
}

bool blocked(const std::string& name) {
  const std::string L = text::to_lower(name);
  for (std::string_view phrase : kBlockedPhrases)
    if (text::contains(L, phrase)) return true;
  return false;
}

}  // namespace

// Missing fields leave no line at all, and the sources keep the order of data.sources, numbered
// from 1; confidence is printed but does not reorder them.
std::string build_user_prompt(const AggregatedBookData& data) {
  std::string p = "Analyze these metadata sources and return unified metadata:\n\n";
  std::size_t number = 0;
  for (const SourceData& s : data.sources) {
    p += "SOURCE " + std::to_string(++number) + " (" + s.source_name + ", confidence: " +
         std::to_string(static_cast<unsigned>(s.confidence)) + "):\n";
    if (s.title) p += "  Title: " + *s.title + "\n";
    if (s.subtitle) p += "  Subtitle: " + *s.subtitle + "\n";
    if (!s.authors.empty()) p += "  Authors: " + join(s.authors) + "\n";
    if (!s.narrators.empty()) p += "  Narrators: " + join(s.narrators) + "\n";
    if (!s.series.empty()) {
      p += "  Series:\n";
      for (const SeriesEntry& e : s.series) p += "    - " + e.name + " #" + e.sequence.value_or("?") + "\n";
    }
    if (!s.genres.empty()) p += "  Genres: " + join(s.genres) + "\n";
    if (s.description) {
      // The sizes compared below are byte counts of the same text, so the dots appear just when
      // something was cut off: 500 characters go in whole, 501 lose the last one and get "...".
      const std::string_view cut = text::first_chars(*s.description, kDescriptionChars);
      p += "  Description: " + std::string(cut) + (cut.size() < s.description->size() ? "..." : "") + "\n";
    }
    if (s.publisher) p += "  Publisher: " + *s.publisher + "\n";
    if (s.year) p += "  Year: " + *s.year + "\n";
    if (s.language) p += "  Language: " + *s.language + "\n";
    p += "\n";
  }
  if (!data.series_context.empty()) p += context::format_series_context(data.series_context) + "\n";
  p += "\nReturn the unified metadata JSON.\n";
  return p;
}

platform::Result<ResolvedMetadata> parse_gpt_response(std::string_view reply) {
  const std::string cut = gpt_consolidated::extract_json(reply);
  json value;
  try {
    value = json::parse(cut);
  } catch (const json::exception& e) {
    return platform::Err{std::string("Invalid JSON from GPT: ") + e.what()};
  }
  ResolvedMetadata m;
  // Nothing fails from here on: a missing field is left empty, and title and author become
  // "Unknown", the same default the rule-based decision uses.
  m.title = string_member(value, "title").value_or("Unknown");
  m.subtitle = string_member(value, "subtitle");
  m.author = string_member(value, "author").value_or("Unknown");
  m.authors = strings_at(value, "authors");
  m.narrator = string_member(value, "narrator");
  m.narrators = strings_at(value, "narrators");
  m.series = series_of(value);
  m.genres = strings_at(value, "genres");
  m.tags = strings_at(value, "tags");
  m.description = string_member(value, "description");
  m.publisher = string_member(value, "publisher");
  m.year = year_at(value);
  m.language = string_member(value, "language");
  m.themes = strings_at(value, "themes");
  m.tropes = strings_at(value, "tropes");
  m.reasoning = string_member(value, "reasoning");
  return m;
}

ResolvedMetadata fallback_resolution(const AggregatedBookData& data) {
  std::vector<const SourceData*> sorted;
  for (const SourceData& s : data.sources) sorted.push_back(&s);
  // Highest confidence first. The sort is stable so that equal sources keep their input order:
  // confidences 80, 95, 80 give the second, first and third source.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const SourceData* a, const SourceData* b) { return a->confidence > b->confidence; });

  // Takes a pointer to a member so that one loop serves each optional text field. The fields are
  // searched separately, so title and year may come from different sources; a field holding an
  // empty string still counts as present.
  auto first = [&](auto field) -> std::optional<std::string> {
    for (const SourceData* s : sorted)
      if (s->*field) return s->*field;
    return std::nullopt;
  };

  ResolvedMetadata m;
  m.title = first(&SourceData::title).value_or("Unknown");
  m.subtitle = first(&SourceData::subtitle);
  m.description = first(&SourceData::description);
  m.publisher = first(&SourceData::publisher);
  m.year = first(&SourceData::year);
  m.language = first(&SourceData::language);

  m.author = "Unknown";
  // The list is taken whole from one source, not merged, so author is the first element of
  // authors. With no authors anywhere, author stays "Unknown" and authors stays empty.
  for (const SourceData* s : sorted) {
    if (s->authors.empty()) continue;
    m.authors = s->authors;
    m.author = s->authors.front();
    break;
  }
  for (const SourceData* s : sorted) {
    if (s->narrators.empty()) continue;
    m.narrators = s->narrators;
    m.narrator = s->narrators.front();
    break;
  }

  const SeriesEntry* chosen = nullptr;
  for (const SourceData* s : sorted) {
    for (const SeriesEntry& e : s->series) {
      // Tested on the name as the source wrote it, before display_name changes it. If every entry
      // is blocked, chosen stays null and no series is added.
      if (blocked(e.name)) continue;
      // An entry without a sequence cannot displace one that has it: with "Dune" #1 held, a later
      // "Dune" without a number is passed over.
      if (!chosen || e.sequence || !chosen->sequence) chosen = &e;
    }
  }
  if (chosen) m.series.push_back({display_name(chosen->name), chosen->sequence, std::nullopt, true});

  for (const SourceData* s : sorted) m.genres.insert(m.genres.end(), s->genres.begin(), s->genres.end());
  // unique removes only neighbouring equals, so the sort has to come first: Mystery, Crime, Crime
  // ends as Crime, Mystery. The comparison is exact, so "crime" and "Crime" both stay.
  std::sort(m.genres.begin(), m.genres.end());
  m.genres.erase(std::unique(m.genres.begin(), m.genres.end()), m.genres.end());
  // The genres kept are the first five in sorted order, whatever the confidence of their sources.
  // Without the size test, resize would pad a shorter list with empty genres.
  if (m.genres.size() > kFallbackGenres) m.genres.resize(kFallbackGenres);

  m.reasoning = "Fallback: Used highest confidence source values";
  return m;
}

std::string request_body(const AggregatedBookData& data) {
  return platform::responses::json_request_body(kModel, system_prompt(), build_user_prompt(data), kMaxOutputTokens);
}

platform::Result<ResolvedMetadata> resolve_with_gpt(const std::string& api_key, const AggregatedBookData& data) {
  if (api_key.empty()) return platform::Err{"No OpenAI API key configured"};
  auto client = cache::SHARED_CLIENT.get();
  if (!client) return platform::Err{"GPT request failed: " + client.error()};
  platform::http::Request request = platform::http::json_request(
      "POST", scanner::processor::openai_base_url() + "/v1/responses", request_body(data));
  request.headers.push_back({"Authorization", "Bearer " + api_key});
  request.max_body_bytes = platform::http::kMaxJsonBody;
  auto sent = platform::http::send(client.value(), request);
  if (!sent) return platform::Err{"GPT request failed: " + sent.error()};

  // Read as text: ill-formed bytes become U+FFFD.
  const std::string body = text::to_valid_utf8(sent.value().body);
  // What error texts may quote: the body without the key (an answer may echo it).
  const std::string shown = scanner::processor::scrub_key(body, api_key);
  const int status = sent.value().status;
  // The status is tested before the body is read as an envelope, since an error answer need not
  // have that form.
  if (status < 200 || status > 299)
    return platform::Err{"GPT returned status " + platform::http::status_line(status) + ": " + shown};
  auto envelope = platform::json::read_text<platform::responses::ResponsesApiResponse>(body);
  if (!envelope)
    return platform::Err{"Failed to parse Responses API response: " +
                         scanner::processor::scrub_key(envelope.error(), api_key) +
                         ". Raw: " + platform::responses::raw_excerpt(shown)};
  auto reply = platform::responses::answer_text(envelope.value());
  if (!reply)
    return platform::Err{"No text content in Responses API response. Raw: " + platform::responses::raw_excerpt(shown)};
  // There are two layers of JSON: the envelope read above belongs to the API, and the text inside
  // it is the model's answer, which is parsed on its own here.
  return parse_gpt_response(text::trim(*reply));
}

}  // namespace pipeline::decide

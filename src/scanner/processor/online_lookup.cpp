/*
 * Looks a book up by title and author in several sources and joins the answers into one record.
 * After a cache check, the ABS server and the custom providers are asked at the same time, with
 * Audible asked directly only if the server has nothing. The server's or Audible's record leads
 * and provider results fill its gaps; without such a record the first provider result becomes the
 * base. A language model may then thin out the series list, and the finished record is cached
 * together with that step's outcome.
 */
#include "scanner/processor/online_lookup.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <utility>

#include "abs_search.h"
#include "audible/search.h"
#include "cache/cache.h"
#include "cache/keys.h"
#include "custom_providers/search.h"
#include "platform/json_record.h"
#include "platform/log.h"
#include "platform/text.h"
#include "scanner/processor.h"
#include "scanner/processor/series_names.h"

namespace scanner::processor {
namespace {

namespace log = platform::log;
namespace text = platform::text;
using audible::AudibleMetadata;
using audible::AudibleSeries;
using custom_providers::CustomProviderResult;
using Stored = std::optional<AudibleMetadata>;

// Bounds the wait for the model; when it runs out, the look-up goes on with the unfiltered list.
constexpr std::chrono::seconds kSeriesFilterTimeout{10};

bool has_series_named(const AudibleMetadata& record, std::string_view name) {
  const std::string lower = text::to_lower(name);
  for (const AudibleSeries& s : record.series) {
    if (text::to_lower(s.name) == lower) return true;
  }
  return false;
}

// The view points into the record, so it must not be used after the title is changed or moved.
std::string_view title_of(const AudibleMetadata& record) {
  return record.title ? std::string_view(*record.title) : std::string_view();
}

bool is_placeholder_author(const std::string& name) {
  const std::string lower = text::to_lower(name);
  return lower.empty() || lower == "unknown" || lower == "unknown author";
}

// The provider's series entries that the record does not have yet, in order; each is logged
// when `provider` is given.
void add_new_series(AudibleMetadata& record, const CustomProviderResult& result, const std::string* provider) {
  for (const auto& entry : result.series) {
    // Entries are appended as the loop runs, so a name repeated within one provider's result, even
    // in other letter case, is added once.
    if (!entry.series || entry.series->empty() || has_series_named(record, *entry.series)) continue;
    if (!is_valid_series(*entry.series, title_of(record))) continue;
    record.series.push_back({*entry.series, entry.sequence});
    if (provider) {
      log::line("   📚 Added series from " + *provider + ": '" + *entry.series + "' #" + log::opt(entry.sequence));
    }
  }
}

// Gives a provider result the shape of an Audible record so that the later steps need only one
// type. It yields at most one author and one narrator, and the published year goes into the
// release date.
AudibleMetadata from_provider(const CustomProviderResult& r) {
  AudibleMetadata m;
  m.asin = r.asin;
  m.title = r.title;
  m.subtitle = r.subtitle;
  if (r.author) m.authors.push_back(*r.author);
  if (r.narrator) m.narrators.push_back(*r.narrator);
  const std::string_view title = r.title ? std::string_view(*r.title) : std::string_view();
  for (const auto& entry : r.series) {
    if (entry.series && is_valid_series(*entry.series, title)) m.series.push_back({*entry.series, entry.sequence});
  }
  m.publisher = r.publisher;
  m.release_date = r.published_year;
  m.description = r.description;
  m.language = r.language;
  if (r.duration) m.runtime_minutes = static_cast<std::uint32_t>(*r.duration);
  m.genres = r.genres;
  m.cover_url = r.cover;
  return m;
}

// Existing values win, except that an author list made up of placeholders is replaced and new
// series are appended. Since results are applied in turn, the first provider with a description
// supplies it and later ones find the gap closed.
void fill_gaps(AudibleMetadata& record, const CustomProviderResult& r) {
  const std::string& name = r.provider_name;
  // Stays true for an empty list as well. One real name is enough to keep the whole list:
  // "Unknown" beside "Jane Doe" is left alone.
  bool no_author = true;
  for (const std::string& a : record.authors) no_author = no_author && is_placeholder_author(a);
  if (no_author && r.author && !r.author->empty() && text::to_lower(*r.author) != "unknown") {
    std::string was;
    for (const std::string& a : record.authors) was += (was.empty() ? "" : ", ") + a;
    log::line("   ✍️  Added author from " + name + ": '" + *r.author + "' (was: '" + was + "')");
    record.authors = {*r.author};
  }
  add_new_series(record, r, &name);
  if (!record.description && r.description) {
    record.description = r.description;
    log::line("   📝 Added description from " + name);
  }
  if (record.genres.empty() && !r.genres.empty()) {
    record.genres = r.genres;
    log::line("   🏷️  Added " + std::to_string(r.genres.size()) + " genres from " + name);
  }
  if (record.narrators.empty() && r.narrator) {
    record.narrators = {*r.narrator};
    log::line("   🎙️  Added narrator from " + name + ": " + *r.narrator);
  }
  if (!record.publisher && r.publisher) record.publisher = r.publisher;
  if (!record.release_date && r.published_year) record.release_date = r.published_year;
}

std::string quoted_list(const std::vector<AudibleSeries>& series) {
  std::string out;
  for (const AudibleSeries& s : series) out += (out.empty() ? "\"" : ", \"") + s.name + "\"";
  return out;
}

// The key "valid_series" asked for at the end is the one clean_series_with_gpt reads, so the two
// must change together. Names have to come back as they were sent, apart from letter case, to be
// recognised.
std::string series_prompt(const std::vector<AudibleSeries>& series, const std::string& title,
                          const std::string& author, const std::optional<std::string>& subtitle) {
  return "Filter this series list for an AUDIOBOOK. Return ONLY series that THIS BOOK actually belongs to.\n\n"
         "Title: " + title +
         "\nAuthor: " + author +
         "\nSubtitle/Edition: " + subtitle.value_or("none") +
         "\nSeries candidates: [" + quoted_list(series) +
         "]\n\nCRITICAL RULES:\n"
         "1. REJECT series completely unrelated to this book (e.g. \"Star Wars\" for a book about gardening)\n"
         "2. REJECT stand-alone sub-series names that mean nothing without their parent series (e.g. \"City Watch\" alone)\n"
         "3. REJECT format-specific series (e.g. \"Graphic Audio Productions\", \"BBC Radio Dramas\")\n"
         "4. REJECT generic or marketing series (e.g. \"Penguin Classics\", \"Bestsellers\", \"Audible Originals\")\n"
         "5. REJECT children's adaptations when this is an adult edition\n"
         "6. KEEP the main series the book belongs to (e.g. \"Discworld\" for a Terry Pratchett novel)\n"
         "7. KEEP combined sub-series written with their parent (e.g. \"Discworld - City Watch\"), but the sub-series name alone is not valid\n"
         "8. If the subtitle names a production (e.g. \"A BBC Radio 4 Full-Cast Dramatisation\"), KEEP only series matching that production\n"
         "\n\nBE STRICT: When in doubt, REJECT. It's better to have fewer correct series than many wrong ones.\n\n"
         "Return JSON: {\"valid_series\": [\"series1\", \"series2\"]}";
}

}  // namespace

// Can only remove entries: the reply is used as a list of names to keep, so order and positions
// come from the input and names the model makes up have no effect. A failed call or unusable reply
// returns the input list, but a valid empty array removes every series.
std::vector<AudibleSeries> clean_series_with_gpt(std::vector<AudibleSeries> series, const std::string& title,
                                                 const std::string& author,
                                                 const std::optional<std::string>& subtitle,
                                                 const std::string& api_key) {
  log::line("   🧹 Running GPT series validation for " + std::to_string(series.size()) + " series...");
  GptStop stop;
  stop.deadline = std::chrono::steady_clock::now() + kSeriesFilterTimeout;
  auto reply = call_gpt_api(series_prompt(series, title, author, subtitle), api_key, "gpt-5-nano", 500, stop);
  if (!reply.ok()) {
    // The clock decides the wording, so a call that fails for another reason after the deadline is
    // also logged as a timeout.
    if (std::chrono::steady_clock::now() >= *stop.deadline) {
      log::line("   ⚠️ GPT series filter timed out");
    } else {
      log::line("   ⚠️ GPT series filter failed: " + reply.error());
    }
    return series;
  }
  auto parsed = platform::json::parse(reply.value());
  // Points into `parsed`, which therefore has to live until the names have been read.
  const nlohmann::json* list = nullptr;
  if (parsed.ok() && parsed.value().is_object()) {
    auto it = parsed.value().find("valid_series");
    if (it != parsed.value().end() && it->is_array()) list = &*it;
  }
  if (!list) {
    log::line("   ⚠️ GPT series filter: couldn't parse response, keeping all");
    return series;
  }
  std::vector<std::string> valid;
  for (const auto& e : *list) {
    if (e.is_string()) valid.push_back(text::to_lower(e.get<std::string>()));
  }
  std::vector<AudibleSeries> kept;
  std::vector<std::string> dropped;
  for (AudibleSeries& s : series) {
    const std::string lower = text::to_lower(s.name);
    // Whole names are compared in lower case. For "Discworld" and "City Watch", the reply
    // ["discworld"] keeps the first and logs the second as removed.
    if (std::find(valid.begin(), valid.end(), lower) != valid.end()) {
      kept.push_back(std::move(s));
    } else {
      dropped.push_back(std::move(s.name));
    }
  }
  if (!dropped.empty()) log::line("   🧹 GPT filtered series: removed " + log::list(dropped));
  return kept;
}

std::optional<AudibleMetadata> fetch_metadata_via_abs(const std::string& title, const std::string& author,
                                                      const config::Config& settings) {
  // Without a server address or token this goes straight to Audible, passing by the cache entry
  // below, the custom providers and the series filter.
  if (settings.abs_base_url.empty() || settings.abs_api_token.empty()) {
    log::line("   ⚠️ ABS not configured, falling back to direct Audible scraping");
    return fetch_audible_metadata(title, author);
  }
  const std::string key = cache::key_abs_meta(title, author);
  // The stored value is itself optional. An empty outer value is a miss, while a hit with an empty
  // inner value is a remembered "nothing found" and is returned without asking again.
  if (auto hit = cache::get<Stored>(key)) {
    log::line("   ⚡ ABS cache hit for '" + title + "'");
    return std::move(*hit);
  }
  log::line("   🔍 Fetching metadata via ABS + custom providers for '" + title + "'...");

  // Both searches at once; each sets its flag to false when a source could not be asked.
  bool server_answered = true, providers_answered = true;
  // The task writes to locals by reference. The future is declared after the flags, and one from
  // std::async waits in its destructor, so the task has ended before they go away even if the
  // search below throws.
  auto providers = std::async(std::launch::async, [&] {
    return custom_providers::search_custom_providers(settings, title, author, &providers_answered);
  });
  auto server_hit = abs_search::search_metadata_waterfall(settings, title, author, &server_answered);
  // Waiting here must come before `providers_answered` is read, because the other thread may still
  // be writing it until then.
  std::vector<CustomProviderResult> results = providers.get();
  bool every_source_answered = server_answered && providers_answered;

  Stored record;
  if (!server_hit) {
    log::line("   ⚠️ ABS returned no results, trying direct Audible scraping");
    bool audible_answered = true;
    record = fetch_audible_metadata(title, author, &audible_answered);
    every_source_answered = every_source_answered && audible_answered;
  } else {
    record = abs_search::convert_to_audible_metadata(std::move(*server_hit));
    log::line("   ✅ ABS metadata found: " + log::opt(record->title));
    // Series are judged against the title the server found, which may differ from the one searched
    // for; the latter is used only when the record has none.
    const std::string_view judge_by = record->title ? std::string_view(*record->title) : std::string_view(title);
    const std::size_t before = record->series.size();
    std::erase_if(record->series, [judge_by](const AudibleSeries& s) { return !is_valid_series(s.name, judge_by); });
    if (record->series.size() < before) {
      log::line("   🧹 Filtered " + std::to_string(before - record->series.size()) + " invalid ABS series");
    }
  }

  if (!results.empty()) {
    log::line("   🔌 Found " + std::to_string(results.size()) + " custom provider results");
    if (!record) {
      log::line("   ✅ Using " + results.front().provider_name + " as primary source");
      // The first result sets the base; the others add only unseen series and, where still
      // missing, a description and genres.
      record = from_provider(results.front());
      for (std::size_t i = 1; i < results.size(); ++i) {
        add_new_series(*record, results[i], nullptr);
        if (!record->description) record->description = results[i].description;
        if (record->genres.empty()) record->genres = results[i].genres;
      }
    } else {
      for (const CustomProviderResult& r : results) fill_gaps(*record, r);
    }
  }

  // The conditional yields a temporary string, either a copy of the key or empty, and binding it
  // to the reference keeps it alive to the end of the function.
  const std::string& key_text = settings.openai_api_key ? *settings.openai_api_key : std::string();
  if (record && !record->series.empty() && !key_text.empty()) {
    record->series = clean_series_with_gpt(std::move(record->series), std::string(title_of(*record)),
                                           record->authors.empty() ? std::string() : record->authors.front(),
                                           record->subtitle, key_text);
  }

  // A found record is stored even if some source failed. An empty result is stored only when every
  // source asked gave an answer; otherwise a short outage would be remembered as "no such book".
  if (record || every_source_answered) {
    (void)cache::set(key, record);  // a failed write only costs a later look-up
  } else {
    log::line("   ⚠️ Not remembering the empty result: a source could not be asked");
  }
  return record;
}

}  // namespace scanner::processor

/*
 * Turns one imported book record into finished metadata with up to two kinds of model call. The
 * input is copied into a working record, a cleaning reply overwrites the fields it answers
 * usefully, and the genre policy is applied. A description that is long enough then goes into a
 * second prompt for themes and tropes, and fixed lookup tables correct the series last. A failed
 * model call leaves the fields it would have filled as they were; only a passed caller deadline
 * discards the whole result. Each call's own limit is capped by that deadline.
 */
#include "scanner/processor/abs_import.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "genres.h"
#include "normalize/values.h"
#include "platform/log.h"
#include "platform/text.h"
#include "scanner/processor.h"
#include "scanner/processor/free_text.h"
#include "validation/lookups.h"

namespace scanner::processor {
namespace {

using scanner::types::BookMetadata;
using scanner::types::MetadataSource;
using scanner::types::MetadataSources;
using Clock = std::chrono::steady_clock;

// The "gpt-5" prefix makes call_gpt_api use the Responses endpoint, and the name is part of the
// cache key, so another model starts with no stored replies.
constexpr const char* kModel = "gpt-5-nano";
// Not part of the cache key: a changed limit does not affect prompts whose replies are already
// stored.
constexpr std::uint32_t kMaxTokens = 2000;
// The same number then serves as a count of characters, so a shortened text can exceed it in
// bytes: 600 two-byte characters (1200 bytes) become 500 characters, 1000 bytes, plus the dots.
constexpr std::size_t kDescriptionLimit = 500;  // bytes before the text is shortened
// In bytes. Shorter descriptions get no themes call.
constexpr std::size_t kMinThemesDescription = 50;

// The whole text when it is at most 500 bytes, else its first 500 characters and "...".
std::string prompt_description(std::string_view text) {
  if (text.size() <= kDescriptionLimit) return std::string(text);
  std::size_t i = 0;
  // next_char moves i past one whole character, so the cut never falls inside a multi-byte
  // sequence.
  for (std::size_t n = 0; n < kDescriptionLimit && i < text.size(); ++n) platform::text::next_char(text, i);
  return std::string(text.substr(0, i)) + "...";
}

// The first n characters of a text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < text.size(); ++k) platform::text::next_char(text, i);
  return std::string(text.substr(0, i));
}

Deadline earliest(Deadline a, Deadline b) { return std::min(a, b); }

// Adds to the current time, so it is meant for short spans; an unlimited deadline is only ever
// compared, never added to, which would overflow.
Deadline after(std::chrono::milliseconds d) { return Clock::now() + d; }

// For log lines: 2000 ms reads "2s", 1500 ms reads "1500ms".
std::string wait_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// The reply template at the end names exactly the keys apply_cleaning_reply reads, so the two must
// change together. The prompt text also feeds the cache key: any change of wording makes the model
// be asked again for every book.
std::string cleaning_prompt(const AbsImportData& book) {
  std::string p = "Clean this audiobook metadata. Return ONLY valid JSON.\n\nTitle: ";
  p += book.title;
  p += "\nAuthor: " + book.author;
  p += "\nSeries: " + book.series.value_or("none");
  p += "\nSequence: " + book.sequence.value_or("none");
  p += "\nCurrent genres: " + (book.genres.empty() ? std::string("none") : join_texts(book.genres, ", "));
  p += "\nRaw description: " + prompt_description(book.description.value_or(""));
  p += "\n\nRULES:\n";
  p += "1. Series: short umbrella name (e.g. \"Harry Potter\" not full title)\n";
  p += "2. Sequence: keep the book number if provided (e.g. \"1\", \"2\", \"3\")\n";
  p += "3. Genres: pick 1-3 from approved list\n";
  p += "4. For children's books: \"Children's 0-2\", \"Children's 3-5\", \"Children's 6-8\", \"Children's 9-12\", "
       "\"Teen 13-17\"\n";
  p += "5. Description: Remove HTML tags, keep plot summary only, 150-400 chars, no promotional text";
  p += "\n\nAPPROVED GENRES: ";
  for (std::size_t i = 0; i < genres::APPROVED_GENRES.size(); ++i) {
    if (i) p += ", ";
    p += genres::APPROVED_GENRES[i];
  }
  p += "\n\n{\"series\":null,\"sequence\":null,\"genres\":[],\"description\":\"cleaned text\"}";
  return p;
}

// The closing format lines are what parse_themes_and_tropes is given to read, so a change there
// has to suit that parser. Title, author, genres and description are the only parts that vary
// between books.
std::string themes_prompt(const std::string& title, const std::string& author, const std::string& genre_text,
                          const std::string& description) {
  std::string p =
      "Given this audiobook's metadata, extract two types of information:\n\n"
      "1. THEMES (exactly 3): Philosophical or conceptual ideas the book explores. Focus on abstract ideas, "
      "emotions, existential questions, and human experiences.\n"
      "   Examples: Mortality, The Nature of Evil, Found Family, What We Owe Each Other, Identity, Generational "
      "Trauma, Belonging, The Cost of Ambition, Grief, Memory and Truth\n\n"
      "2. TROPES (exactly 3): Plot-based elements, story patterns, and genre conventions used in the book.\n"
      "   CRITICAL: Only include tropes apparent from the premise/setup. NEVER include spoiler tropes that reveal "
      "twists, hidden identities, or surprise endings.\n"
      "   Safe examples: Revenge, Love Triangle, Chosen One, Heist, Enemies to Lovers, Unreliable Narrator, Quest, "
      "Slow Burn Romance, Dual Timeline, Reluctant Hero, Fish Out of Water, Locked Room Mystery\n"
      "   Never use: Twist Villain, Secret Royal, Dead All Along, Secretly Evil, Double Agent, Faked Death, Hidden "
      "Antagonist, Redemption Arc, Heel Turn, The Killer Is...\n\n";
  p += "Title: " + title;
  p += "\nAuthor: " + author;
  p += "\nGenres: " + genre_text;
  p += "\nDescription: " + description;
  p += "\n\nReturn in this exact format (no extra text):\nThemes: [theme1], [theme2], [theme3]\nTropes: [trope1], "
       "[trope2], [trope3]";
  return p;
}

// Models may write a missing value as the text "null" instead of a JSON null; both that and an
// empty text count as no answer.
bool is_null_word(const std::string& s) { return s.empty() || platform::text::to_lower(s) == "null"; }

// The answer's "sequence" number as text: whole numbers without decimals, others with one.
std::string number_sequence(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.dump();
  const double d = v.get<double>();
  // 2.0 gives "2" and 2.5 gives "2.5". The bound keeps the cast inside the range of a 64-bit
  // integer, outside which it would be undefined.
  if (std::trunc(d) == d && std::fabs(d) < 9.2e18) return std::to_string(static_cast<std::int64_t>(d));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", d);
  return buf;
}

// Applies a cleaning reply to the working record.
void apply_cleaning_reply(const std::string& reply, BookMetadata& m) {
  // With exceptions off, a reply that is not JSON comes back as a discarded value, and the record
  // keeps its input fields.
  const nlohmann::json v = nlohmann::json::parse(reply, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return;
  if (v.is_object()) {
    if (auto s = v.find("series"); s != v.end() && s->is_string() && !is_null_word(s->get<std::string>())) {
      // When the cleaner yields nothing, the series already in the record stays.
      if (auto cleaned = normalize::clean_series_with_author(s->get<std::string>(), m.author)) m.series = cleaned;
    }
    auto q = v.find("sequence");
    if (q != v.end() && q->is_string() && !is_null_word(q->get<std::string>())) {
      if (auto cleaned = normalize::clean_sequence(q->get<std::string>())) m.sequence = cleaned;
    }
    // A bare number only fills a gap, while a text replaces: with input "3", a reply of 4 leaves
    // "3" but "4" as text is taken. With no input sequence, 4 becomes "4".
    if (!m.sequence && q != v.end() && q->is_number()) m.sequence = number_sequence(*q);
    if (auto g = v.find("genres"); g != v.end() && g->is_array()) {
      std::vector<std::string> list;
      for (const auto& e : *g)
        if (e.is_string()) list.push_back(e.get<std::string>());
      // Entries that are not texts were skipped; if none remain, the input genres are kept rather
      // than emptied.
      if (!list.empty()) m.genres = std::move(list);
    }
    // At most 50 bytes is taken as no real description, and the input one stays.
    if (auto d = v.find("description"); d != v.end() && d->is_string() && d->get<std::string>().size() > 50)
      m.description = d->get<std::string>();
  }
  platform::log::line("   ✅ GPT done: " + m.title + " - genres: " + platform::log::list(m.genres));
}

// The tables are asked with the lower-cased series name. Rejections come first and end the work,
// taking the sequence along, since a number means nothing without its series.
void apply_lookup_fixes(BookMetadata& m) {
  namespace lk = validation::lookups;
  if (!m.series) return;
  const std::string s = platform::text::to_lower(*m.series);
  if (lk::INVALID_SERIES.contains(s)) {
    platform::log::line("   🚫 Rejecting invalid series '" + *m.series + "' (in INVALID_SERIES)");
    m.series.reset();
    m.sequence.reset();
    return;
  }
  if (lk::AUTHOR_AS_SERIES.contains(s)) {
    platform::log::line("   🚫 Rejecting author-as-series '" + *m.series + "' (in AUTHOR_AS_SERIES)");
    m.series.reset();
    m.sequence.reset();
    return;
  }
  if (auto canonical = lk::SERIES_CANONICAL.get(s); canonical && *canonical != *m.series) {
    platform::log::line("   📝 Normalizing series '" + *m.series + "' → '" + std::string(*canonical) + "'");
    m.series = std::string(*canonical);
  }
  // Lower-cased afresh because the step above may have replaced the name; the earlier copy would
  // miss a series that only now has its canonical form.
  if (platform::text::to_lower(*m.series) == lk::LONG_SERIES_NAME) {
    const auto number = lk::LONG_SERIES_SEQUENCE.get(platform::text::to_lower(m.title));
    // A missing sequence compares as "none", so it is filled in from the table as well as a
    // differing one being replaced.
    if (number && m.sequence.value_or("none") != *number) {
      platform::log::line("   📚 " + *m.series + " sequence fix: '" + m.title + "' #" + m.sequence.value_or("none") +
                          " → #" + std::string(*number));
      m.sequence = std::string(*number);
    }
  }
}

}  // namespace

std::string join_texts(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Drops the run of "Themes:" and "Tropes:" lines at the very start, in any letter case: "Themes:
// A", "Tropes: B", a blank line and "Story" give "Story". Such lines further down are kept.
std::string strip_themes_tropes_header(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Only a carriage return that belongs to a line break is removed; one at the very end of the
    // text is part of the last line.
    if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::size_t headers = 0;
  while (headers < lines.size()) {
    const std::string lower = platform::text::to_lower(lines[headers]);
    if (!lower.starts_with("themes:") && !lower.starts_with("tropes:")) break;
    ++headers;
  }
  // Without a header the text is returned untouched, neither trimmed nor with its line breaks
  // rewritten as below.
  if (headers == 0) return std::string(text);
  std::size_t from = headers;
  if (from < lines.size() && platform::text::trim(lines[from]).empty()) ++from;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return platform::text::trim(out);
}

// Nothing is returned when no reply was obtained; a pair of empty lists means the model answered
// but the answer could not be read. The caller relies on the difference, as it overwrites its
// lists in the second case only.
std::optional<std::pair<std::vector<std::string>, std::vector<std::string>>> extract_themes_and_tropes(
    const std::string& title, const std::string& author, const std::vector<std::string>& genres,
    const std::optional<std::string>& description, const std::string& api_key, const AbsCleaningLimits& limits,
    Deadline deadline) {
  if (!description || description->size() < kMinThemesDescription) {
    platform::log::line("   ⚠️ Skipping themes/tropes: no description or too short");
    return std::nullopt;
  }
  const std::string prompt = themes_prompt(title, author, genres.empty() ? std::string("none") : join_texts(genres, ", "),
                                           prompt_description(*description));
  platform::log::line("   🎭 Extracting themes/tropes for '" + title + "'...");
  constexpr int kAttempts = 3;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) {
      // Doubles per retry: with a base of 1 s the waits are 2 s and then 4 s.
      const auto wait = limits.retry_base * (1 << attempt);
      platform::log::line("   🔄 Retry " + std::to_string(attempt) + " for themes/tropes (waiting " + wait_text(wait) +
                          ")...");
      // The wait ends at the deadline at the latest, and the check that follows then stops before
      // another request is sent.
      std::this_thread::sleep_until(earliest(after(wait), deadline));
    }
    if (Clock::now() >= deadline) {
      platform::log::line("   ⚠️ GPT themes/tropes extraction timed out");
      return std::nullopt;
    }
    // Each attempt gets a fresh limit, never reaching beyond the caller's deadline.
    const Deadline stop = earliest(after(limits.extraction_attempt), deadline);
    int status = 0;
    auto reply = call_gpt_api(prompt, api_key, kModel, kMaxTokens, GptStop{stop, nullptr}, &status);
    if (reply.ok()) {
      auto parsed = parse_themes_and_tropes(reply.value());
      // Not retried: a complete reply is cached under this same prompt, so asking again would
      // normally bring back the same text.
      if (!parsed) return std::make_pair(std::vector<std::string>{}, std::vector<std::string>{});
      return parsed;
    }
    // Judged by the clock, not the error text, and before the status, so an attempt that used up
    // its time counts as a time-out whatever error it ended with.
    if (Clock::now() >= stop) {
      if (attempt + 1 < kAttempts && Clock::now() < deadline) {
        platform::log::line("   ⚠️ Timeout, will retry...");
        continue;
      }
      platform::log::line("   ⚠️ GPT themes/tropes extraction timed out");
      return std::nullopt;
    }
    // The API's error bodies carry no status number: the answer's status decides.
    const std::string& message = reply.error();
    // Rate limiting and server errors may pass. Other answers, such as 401, would repeat, and a
    // connection that failed early (status 0) is not retried either.
    const bool retryable = status == 429 || (status >= 500 && status <= 599);
    if (retryable && attempt + 1 < kAttempts) {
      platform::log::line("   ⚠️ Server error (" + first_chars(message, 50) + "), will retry...");
      continue;
    }
    platform::log::line("   ⚠️ GPT themes/tropes extraction failed: " + message);
    return std::nullopt;
  }
  // Not reached in practice, as every path of the last attempt returns inside the loop.
  return std::nullopt;
}

// Gives nothing only when the deadline has passed; other failures still give a record built from
// what is at hand. Without an API key the record comes back even after the deadline.
std::optional<BookMetadata> process_abs_import_within(const AbsImportData& book, const config::Config& settings,
                                                      Deadline deadline, const AbsCleaningLimits& limits) {
  platform::log::line("   📖 Processing '" + book.title + "'");
  BookMetadata m;
  m.title = book.title;
  m.author = book.author;
  m.series = book.series;
  m.sequence = book.sequence;
  m.subtitle = book.subtitle;
  platform::log::line("   📚 Input series='" + book.series.value_or("none") + "' sequence=" +
                      platform::log::opt(book.sequence));
  m.narrator = book.narrator;
  m.description = book.description;
  m.year = book.year;
  m.publisher = book.publisher;
  m.genres = book.genres;

  const std::string key = settings.openai_api_key.value_or("");
  if (key.empty()) {
    platform::log::line("   ⚠️ No OpenAI API key, returning cleaned data");
    // This early return has only the genre policy applied: no lookup fixes, themes or sources.
    m.genres = genres::enforce_genre_policy_with_split(m.genres);
    return m;
  }

  platform::log::line("   🤖 GPT cleaning metadata...");
  // Never later than the deadline, which is why a failure is tested against the deadline first and
  // against this limit second.
  const Deadline stop = earliest(after(limits.cleaning), deadline);
  auto reply = call_gpt_api(cleaning_prompt(book), key, kModel, kMaxTokens, GptStop{stop, nullptr});
  if (reply.ok()) {
    apply_cleaning_reply(reply.value(), m);
  } else if (Clock::now() >= deadline) {
    return std::nullopt;  // cut off by the caller's limit before the cleaning ended
  } else if (Clock::now() >= stop) {
    platform::log::line("   ⚠️ GPT timeout");
  } else {
    platform::log::line("   ⚠️ GPT error: " + reply.error());
  }
  // Runs on the model's genres and on input genres alike, and before the themes call, whose prompt
  // lists the result.
  m.genres = genres::enforce_genre_policy_with_split(m.genres);

  // Looks at the description as it now stands, which may be the cleaned one.
  if (m.description && m.description->size() >= kMinThemesDescription) {
    if (auto pair = extract_themes_and_tropes(m.title, m.author, m.genres, m.description, key, limits, deadline)) {
      m.themes = std::move(pair->first);
      m.tropes = std::move(pair->second);
      m.themes_source = "gpt";
      m.tropes_source = "gpt";
    }
  }
  // Cut off by the caller's limit during the themes call: the caller's fallback stands, not the
  // cleaning that finished earlier.
  if (Clock::now() >= deadline) return std::nullopt;

  // Comes after the model's answers so that the tables have the last word on series and sequence.
  apply_lookup_fixes(m);

  MetadataSources sources;
  // Read after the lookup fixes, so a series rejected there is given no source.
  if (m.series) sources.series = MetadataSource::Gpt;
  sources.genres = MetadataSource::Gpt;
  if (m.description) sources.description = MetadataSource::Gpt;
  m.sources = sources;
  return m;
}

BookMetadata process_abs_import_with_gpt(const AbsImportData& book, const config::Config& settings,
                                         const AbsCleaningLimits& limits) {
  // The latest possible time point is never reached, so neither empty return can happen and the
  // dereference always finds a record. The limits of the single calls still apply.
  return *process_abs_import_within(book, settings, Deadline::max(), limits);
}

}  // namespace scanner::processor

/*
 * Repairs the authors and subtitles of a batch of audiobooks. A value that already passes its
 * quality test is kept unless the run is forced; otherwise the server's provider search is asked
 * first and the language model second. Books are worked on concurrently, and each yields its own
 * result. The totals are counted in one pass after all results are collected, so the counters need
 * no lock. Concurrent books share the settings, the API key and one limiter that bounds server
 * searches across both fixers.
 */
#include "commands/author_subtitle_fix.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "abs_search.h"
#include "platform/fanout.h"
#include "platform/limiter.h"
#include "platform/log.h"
#include "normalize/names.h"
#include "platform/text.h"
#include "scanner/processor/abs_import.h"
#include "scanner/processor.h"

namespace commands::genres {

namespace {

namespace text = platform::text;
using std::string_view;

// Bounds the books of one batch call. The limit on server requests is separate and lower, so some
// books can wait in search_server while others are already asking the model.
constexpr std::size_t kBooksInFlight = 50;
// Requests in flight to the server's provider search, over both fixers and all their calls.
constexpr std::size_t kServerRequestsInFlight = 30;
constexpr const char* kModel = "gpt-4o-mini";
constexpr const char* kNoKey = "OpenAI API key not configured. Go to Settings to add it.";
constexpr const char* kAuthorNotFound = "Could not determine correct author";

// ---- quality tests ----

template <std::size_t N>
bool equals_any(string_view s, const std::array<string_view, N>& list) {
  for (string_view item : list)
    if (s == item) return true;
  return false;
}

// Finds an entry anywhere in the text. The entries are lower case, so the text must be lowered
// first. Spaces inside an entry count: " book " is found in "dune book two" but not in "ann
// booker".
template <std::size_t N>
bool contains_any(string_view s, const std::array<string_view, N>& list) {
  for (string_view item : list)
    if (text::contains(s, item)) return true;
  return false;
}

bool has_markup_bracket(string_view s) { return s.find_first_of("<>{}") != string_view::npos; }

// Fewer alphabetic characters than half the characters (rounded down). Counted in characters,
// not bytes, so that names in scripts of three bytes per character are judged like any other.
bool mostly_non_letters(string_view s) {
  std::size_t letters = 0, chars = 0;
  // next_char moves i past one whole character, so the loop header only has to count.
  for (std::size_t i = 0; i < s.size(); ++chars)
    if (text::is_alphabetic(text::next_char(s, i))) ++letters;
  // "a123" has 1 letter in 4 characters, and 1 < 2 rejects it; "a1b2" has 2, and 2 < 2 lets it
  // pass. Empty text gives 0 < 0 and passes, so the callers' length checks have to come first.
  return letters < chars / 2;
}

// Compared with the whole trimmed, lowered name: "Unknown" is refused, while a longer name that
// merely contains the word gets past this list.
constexpr std::array<string_view, 18> kAuthorPlaceholders = {
    "na",   "--",     "n/a",     "tbd",      "tba",       "...",       "null",      "none",           "author",
    "reader", "unknown", "various", "narrator", "audiobook", "undefined", "anonymous", "unknown author",
    "various authors"};
constexpr std::array<string_view, 11> kAuthorSeriesWords = {
    " series", " trilogy", " saga", " chronicles", " collection", " book ", " volume ", " vol ", "#", "book 1",
    "book 2"};
constexpr std::array<string_view, 15> kAuthorJunk = {
    "http://",      "https://",  "www.",         ".com",        ".org",        ".net",       "©", "copyright",
    "all rights",   "published by", "narrated by", "read by",    "performed by", "audiobook", "unabridged"};

constexpr std::array<string_view, 12> kSubtitlePlaceholders = {
    "n/a", "tbd", "tba", "...", "null", "none", "(none)", "unknown", "subtitle", "untitled", "undefined",
    "no subtitle"};
// The trailing space makes the article a whole word: "another day" does not open with "an ".
constexpr std::array<string_view, 3> kSubtitleArticles = {"a ", "an ", "the "};
// One of these words excuses a subtitle that overlaps with the title.
constexpr std::array<string_view, 4> kSubtitleKindWords = {" book ", " novel", " mystery", " series"};
constexpr std::array<string_view, 17> kSubtitleJunk = {
    "read by", "narrated by", "performed by", "audiobook", "unabridged", "abridged", "audio edition", "mp3",
    "download", "©", "copyright", "all rights", "http://", "https://", "www.", ".com", ".org"};
constexpr std::array<string_view, 15> kSubtitlePatterns = {
    "a novel", "a memoir", "a thriller", "a mystery", "an investigation", "book one", "book two", "book 1",
    "book 2", "volume", "or ", "and other", "the ", "a ", "an "};

// ---- model replies ----

// The reply's top-level `key` when the reply is one JSON object holding a non-empty string
// there that is not the word null; nothing otherwise.
std::optional<std::string> answer_in(string_view reply, const char* key) {
  // The last argument turns exceptions off: malformed text yields a discarded value, which is no
  // object and so ends as nothing. Prose around the JSON, or a reply cut off by the token limit,
  // ends the same way.
  const nlohmann::json j = nlohmann::json::parse(reply, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const auto it = j.find(key);
  // A JSON null or a number under the key is not a string and counts as no answer.
  if (it == j.end() || !it->is_string()) return std::nullopt;
  std::string value = it->get<std::string>();
  // Catches a reply that puts the word in quotes, as in "null" or "NULL", where a plain JSON null
  // was asked for.
  if (value.empty() || text::to_lower(value) == "null") return std::nullopt;
  return value;
}

// The reply of one model call, or nothing when the call failed (the cause is not reported).
// With `fresh` the model is asked even when a reply to the same prompt is stored.
std::optional<std::string> ask_model(const std::string& prompt, const std::string& api_key, std::uint32_t tokens,
                                     bool fresh) {
  auto reply = scanner::processor::call_gpt_api(prompt, api_key, kModel, tokens, {}, nullptr, fresh);
  if (!reply.ok()) return std::nullopt;
  return std::move(reply.value());
}

std::string in_quotes(string_view s) { return "\"" + std::string(s) + "\""; }

// ---- server search ----

platform::Limiter& server_requests() {
  // Built once, on the first call, and then shared by all threads for the rest of the program. A
  // limiter per batch would let two batches together exceed the bound.
  static platform::Limiter limiter(kServerRequestsInFlight);
  return limiter;
}

// The provider search, holding one unit of the server bound per request it sends at once.
std::optional<abs_search::AbsSearchResult> search_server(const ::config::Config& settings, const std::string& title,
                                                         const std::string& author) {
  // The units are held until this function returns, so the variable must keep its name: an unnamed
  // temporary would give them back before the search starts. With 30 units and, say, 3 providers,
  // 10 searches can run at once.
  const auto hold = server_requests().hold(abs_search::kProviders.size());
  return abs_search::search_metadata_waterfall(settings, title, author);
}

// No spaces are added after the mark or before the rest; callers include them in the texts they
// pass.
void log_book(string_view mark, const std::string& title, string_view rest) {
  platform::log::line("   " + std::string(mark) + title + std::string(rest));
}

// ---- authors ----

std::string author_prompt(const AuthorFixRequest& book) {
  std::string p = "Who is the author of the book " + in_quotes(book.title) + "?\n\nCurrent (possibly wrong) author: " +
                  in_quotes(book.current_author);
  // Narrator and series appear only when known, so the model never sees an empty label.
  if (book.narrator) p += "\nNarrator: " + *book.narrator;
  if (book.series) p += "\nSeries: " + *book.series;
  p +=
      "\n\n\nReturn the CORRECT author name. Use the standard format:\n"
      "- \"First Last\" (e.g., \"Stephen King\")\n"
      "- \"First Middle Last\" if commonly used (e.g., \"George R. R. Martin\")\n"
      "- For multiple authors: \"Author One, Author Two\"\n"
      "\n"
      "Return ONLY valid JSON:\n"
      "{\"author\": \"Correct Author Name\", \"confidence\": 0-100}";
  return p;
}

// The book's authors after `found` answered for them: the good ones (judged one by one) as they
// are when it names one of them, else the people it names. Marks the result fixed only when the
// list changed, skipped when it did not.
AuthorFixResult& settle(AuthorFixResult& result, const std::vector<std::string>& current,
                        const std::vector<std::string>& good, const std::string& found, const char* source) {
  // For a current list of A and "tbd", good holds only A. An answer naming A leaves just A, which
  // differs from the current list and counts as fixed. If the list was A alone, nothing changes
  // and the result is skipped.
  std::vector<std::string> authors = normalize::authors_after_answer(good, found);
  if (authors == current) {
    log_book("⏭️  ", result.title, " : '" + found + "' is among the authors already, keeping them");
    result.skipped = true;
  } else {
    log_book("✅ ", result.title, " : found author from " + std::string(source) + ": '" + found + "'");
    result.source = source;
    result.fixed = true;
  }
  // The joined text must be built before the next line moves the list away.
  result.author = platform::text::trim(scanner::processor::join_texts(authors, ", "));
  result.authors = std::move(authors);
  return result;
}

// Tries the sources in order and returns at the first usable author. Whatever a source finds goes
// through settle, so that good authors already in the list are not lost to an answer that names
// just one of them.
AuthorFixResult fix_author(const AuthorFixRequest& book, const ::config::Config& settings, const std::string& api_key,
                           bool force) {
  const std::string& title = book.title;
  AuthorFixResult result{.id = book.id, .title = title};
  // Each person is judged on their own: a list of several is not one bad name.
  const std::vector<std::string> current =
      book.current_authors.empty() ? normalize::split_people(book.current_author) : book.current_authors;
  std::vector<std::string> good;
  for (const std::string& person : current)
    if (is_good_author(person, title)) good.push_back(person);
  // Equal sizes mean that every person passed. The empty list needs its own test, since 0 equals 0
  // would otherwise pass a book with no author as good.
  if (!current.empty() && good.size() == current.size() && !force) {
    log_book("⏭️  ", title, " : already has good author '" + book.current_author + "', skipping");
    // Keeps the text as it was given instead of joining the list again.
    result.author = book.current_author;
    result.authors = current;
    result.skipped = true;
    return result;
  }
  if (force) log_book("🔄 ", title, " : FORCE mode - re-fetching author");
  else log_book("⚠️  ", title, " : current author '" + book.current_author + "' is invalid, fetching correct one");
  log_book("🔍 ", title, " : searching via ABS APIs for author...");
  if (auto hit = search_server(settings, title, book.current_author)) {
    // A hit with a missing, empty or bad author is no end: control falls through to the model.
    if (hit->author && !hit->author->empty() && is_good_author(*hit->author, title))
      return settle(result, current, good, *hit->author, "ABS");
    log_book("ℹ️  ", title, " : ABS found book but no good author, trying GPT...");
  } else {
    log_book("ℹ️  ", title, " : no ABS results, trying GPT...");
  }
  // `force` is handed on as `fresh`; without it a forced run could get the same stored reply
  // again.
  if (auto reply = ask_model(author_prompt(book), api_key, 200, force)) {
    // The author is tested for presence before it is judged, as is_good_author needs a value.
    if (auto author = answer_in(*reply, "author"); author && is_good_author(*author, title))
      return settle(result, current, good, *author, "GPT");
  }
  log_book("❌ ", title, " : could not find correct author");
  // Only id, title and error are filled in here; the old author is not copied into the result.
  result.error = kAuthorNotFound;
  return result;
}

// ---- subtitles ----

std::string lookup_prompt(const SubtitleFixRequest& book) {
  // Allows null as an answer. answer_in turns that into nothing, and this is what sends
  // fix_subtitle on to generating one.
  return "Does the book " + in_quotes(book.title) + " by " + book.author +
         " have an official subtitle?\n"
         "\n"
         "Check your knowledge for official subtitles from publishers, Goodreads, Amazon, etc.\n"
         "\n"
         "Common subtitle patterns:\n"
         "- Series indicator: \"A Hercule Poirot Mystery\", \"An Inspector Morse Novel\"\n"
         "- Descriptive: \"A Novel\", \"A Memoir\", \"A Thriller\"\n"
         "- Sequential: \"Book One of the Dune Chronicles\"\n"
         "\n"
         "Return the OFFICIAL subtitle if one exists, or null if none.\n"
         "\n"
         "Return ONLY valid JSON:\n"
         "{\"subtitle\": \"Official Subtitle\" or null, \"found\": true/false}";
}

// Unlike the lookup, this offers no way to decline, so fix_subtitle checks the answer with
// is_good_subtitle before using it.
std::string generation_prompt(const SubtitleFixRequest& book) {
  return "Generate an appropriate subtitle for this audiobook:\n"
         "\n"
         "Title: " +
         in_quotes(book.title) + "\nAuthor: " + book.author +
         "\n"
         "\n"
         "Rules for generating subtitles:\n"
         "1. For mystery/detective series: \"A [Character Name] Mystery\" or \"A [Series Name] Novel\"\n"
         "2. For thrillers: \"A Thriller\" or \"A [Character] Thriller\"\n"
         "3. For fantasy/sci-fi series: \"[Series Name] Book [N]\" or \"A [World] Novel\"\n"
         "4. For literary fiction: \"A Novel\"\n"
         "5. For memoirs/biography: \"A Memoir\" or \"A Life\"\n"
         "6. For romance: \"A [Subgenre] Romance\"\n"
         "\n"
         "The subtitle should:\n"
         "- Be concise (2-6 words typically)\n"
         "- Match the book's genre and tone\n"
         "- Sound professional like a real publisher subtitle\n"
         "- NOT repeat the title or author name\n"
         "\n"
         "Generate a fitting subtitle for this book.\n"
         "\n"
         "Return ONLY valid JSON:\n"
         "{\"subtitle\": \"Generated Subtitle\", \"reasoning\": \"brief explanation\"}";
}

// Asks three sources in turn: the server, the model's knowledge of an official subtitle, and a
// subtitle the model makes up. Ending with none is not an error, as many books have no subtitle;
// the result then has neither fixed nor skipped set.
SubtitleFixResult fix_subtitle(const SubtitleFixRequest& book, const ::config::Config& settings,
                               const std::string& api_key, bool force) {
  const std::string& title = book.title;
  SubtitleFixResult result{.id = book.id, .title = title};
  // A book without a subtitle has nothing to judge and goes straight to the search, even when not
  // forced.
  if (book.current_subtitle) {
    const std::string& current = *book.current_subtitle;
    const bool good = is_good_subtitle(current, title, book.author);
    if (good && !force) {
      log_book("⏭️  ", title, " : already has good subtitle '" + current + "', skipping");
      result.subtitle = current;
      result.skipped = true;
      return result;
    }
    if (force) log_book("🔄 ", title, " : FORCE mode - re-fetching subtitle");
    else log_book("⚠️  ", title, " : current subtitle '" + current + "' is low quality, fetching better one");
  } else if (force) {
    log_book("🔄 ", title, " : FORCE mode - re-fetching subtitle");
  }

  // Fills in the shared result and returns a copy of it, so each branch can end with one return.
  // The source name tells the caller how the subtitle was obtained.
  const auto found = [&](std::string subtitle, const char* source) {
    result.subtitle = std::move(subtitle);
    result.source = source;
    result.fixed = true;
    return result;
  };

  log_book("🔍 ", title, " : searching via ABS APIs for subtitle...");
  if (auto hit = search_server(settings, title, book.author)) {
    if (hit->subtitle && !hit->subtitle->empty() && is_good_subtitle(*hit->subtitle, title, book.author)) {
      // Logged before the next line moves the text out of the hit.
      log_book("✅ ", title, " : found subtitle from ABS: '" + *hit->subtitle + "'");
      return found(std::move(*hit->subtitle), "ABS");
    }
    log_book("ℹ️  ", title, " : ABS found book but no good subtitle, trying GPT...");
  } else {
    log_book("ℹ️  ", title, " : no ABS results, trying GPT...");
  }

  // The model's own knowledge of an official subtitle is trusted as it is.
  if (auto reply = ask_model(lookup_prompt(book), api_key, 200, force))
    if (auto subtitle = answer_in(*reply, "subtitle")) {
      log_book("✅ ", title, " : found official subtitle from GPT: '" + *subtitle + "'");
      return found(std::move(*subtitle), "GPT-Lookup");
    }

  log_book("🤖 ", title, " : no official subtitle, generating one...");
  if (auto reply = ask_model(generation_prompt(book), api_key, 300, force))
    if (auto subtitle = answer_in(*reply, "subtitle")) {
      // A generated text that fails the test is logged and dropped; there is no second try.
      if (is_good_subtitle(*subtitle, title, book.author)) {
        log_book("✨ ", title, " : generated subtitle: '" + *subtitle + "'");
        return found(std::move(*subtitle), "GPT-Generated");
      }
      log_book("⚠️  ", title, " : generated subtitle '" + *subtitle + "' failed validation");
    }

  log_book("ℹ️  ", title, " : could not find or generate subtitle");
  return result;
}

// A key that is absent and one that is empty are treated alike.
bool has_key(const ::config::Config& config) { return config.openai_api_key && !config.openai_api_key->empty(); }

std::string totals_line(string_view head, std::uint64_t fixed, std::uint64_t skipped, std::uint64_t failed) {
  return std::string(head) + std::to_string(fixed) + " fixed, " + std::to_string(skipped) + " skipped, " +
         std::to_string(failed) + " failed";
}

std::string start_line(string_view head, std::size_t books, bool force) {
  return std::string(head) + std::to_string(books) + " books (force=" + (force ? "true" : "false") + ")";
}

}  // namespace

// Judges one name by a series of rejections; what survives them all is good. The lists are
// compared with the lowered copy, while length, brackets, letters and words are taken from the
// trimmed original.
bool is_good_author(string_view author, string_view title) {
  const std::string t = text::trim(author);
  // Lengths are in bytes, so a single character of a multi-byte script can meet the minimum of 2.
  if (t.size() < 2 || t.size() > 100) return false;
  const std::string a = text::to_lower(t);
  if (equals_any(a, kAuthorPlaceholders)) return false;
  // Catches a title that ended up in the author field, whatever its case.
  if (a == text::to_lower(title)) return false;
  if (contains_any(a, kAuthorSeriesWords)) return false;
  if (has_markup_bracket(t)) return false;
  if (mostly_non_letters(t)) return false;
  if (contains_any(a, kAuthorJunk)) return false;
  const std::size_t words = text::split_words(t).size();
  // Five words pass and six do not. A single word needs at least 4 bytes: "Bob" is refused,
  // "Homer" passes. Two characters of three bytes each make 6 and pass.
  return !(words > 5 || (words == 1 && t.size() < 4));
}

// Works in a fixed order: the rejections first, then the patterns that accept at once, then a
// length rule for what is left. Moving the patterns up would let them accept text that a rejection
// should stop.
bool is_good_subtitle(string_view subtitle, string_view title, string_view author) {
  const std::string t = text::trim(subtitle);
  if (t.size() < 3 || t.size() > 150) return false;
  const std::string s = text::to_lower(t);
  if (equals_any(s, kSubtitlePlaceholders)) return false;
  const std::string ti = text::to_lower(title);
  if (s == ti || s == text::to_lower(author)) return false;
  // Overlap counts in both directions: the subtitle inside the title, or the title inside the
  // subtitle.
  const bool overlaps = text::contains(ti, s) || text::contains(s, ti);
  bool opens_with_article = false;
  for (string_view article : kSubtitleArticles) opens_with_article = opens_with_article || s.starts_with(article);
  // For the title "Dune", "Dune Messiah" is refused as an overlap. "A Dune Story" passes here
  // through its article and "Dune: a novel" through " novel".
  if (overlaps && !opens_with_article && !contains_any(s, kSubtitleKindWords)) return false;
  if (has_markup_bracket(t)) return false;
  if (mostly_non_letters(t)) return false;
  // Must come before the patterns: "A Novel, read by the author" contains "a novel" and would
  // otherwise be accepted.
  if (contains_any(s, kSubtitleJunk)) return false;
  // Matches anywhere in the text. A hit matters for lengths of 3 to 4 and 101 to 150 bytes, which
  // the rule below would refuse: a text of 120 bytes passes with "the " in it and fails without
  // any pattern.
  if (contains_any(s, kSubtitlePatterns)) return true;
  return t.size() >= 5 && t.size() <= 100;
}

// The key is required before any book is looked at, even if no book would need the model. After
// that the call succeeds as a whole, and the failure of a single book shows only in its own
// result.
platform::Result<AuthorFixResponse> fix_authors_batch(std::vector<AuthorFixRequest> books,
                                                      const ::config::Config& config, bool force) {
  if (!has_key(config)) return platform::Err{kNoKey};
  platform::log::line(start_line("✍️  Author Fix for ", books.size(), force));
  const std::string api_key = *config.openai_api_key;
  AuthorFixResponse response;
  // The tasks use config, api_key and force by reference, so these must outlive the call. The
  // second function makes the result for a book whose task failed; it keeps the id so that the
  // caller can still match it.
  response.results = platform::fan_out_collect(
      books, kBooksInFlight, [&](const AuthorFixRequest& b) { return fix_author(b, config, api_key, force); },
      [](const AuthorFixRequest& b, const std::string&) {
        return AuthorFixResult{.id = b.id, .title = b.title, .error = kAuthorNotFound};
      });
  for (const AuthorFixResult& r : response.results) {
    // Error is tested first, so each result is counted once. One with no mark at all counts as
    // failed.
    if (r.error) ++response.total_failed;
    else if (r.skipped) ++response.total_skipped;
    else if (r.fixed) ++response.total_fixed;
    else ++response.total_failed;
  }
  platform::log::line(totals_line("✍️  Author Fix complete: ", response.total_fixed, response.total_skipped,
                                  response.total_failed));
  return response;
}

// Runs like the author batch, with the same key check and the same bound on books in flight.
platform::Result<SubtitleFixResponse> fix_subtitles_batch(std::vector<SubtitleFixRequest> books,
                                                          const ::config::Config& config, bool force) {
  if (!has_key(config)) return platform::Err{kNoKey};
  platform::log::line(start_line("📖 Subtitle Fix for ", books.size(), force));
  const std::string api_key = *config.openai_api_key;
  SubtitleFixResponse response;
  response.results = platform::fan_out_collect(
      books, kBooksInFlight, [&](const SubtitleFixRequest& b) { return fix_subtitle(b, config, api_key, force); },
      [](const SubtitleFixRequest& b, const std::string&) { return SubtitleFixResult{.id = b.id, .title = b.title}; });
  for (const SubtitleFixResult& r : response.results) {
    // A book for which no subtitle was found has no error and is not fixed, so it counts as
    // skipped; the author batch counts a book without an answer as failed.
    if (r.error) ++response.total_failed;
    else if (r.skipped || !r.fixed) ++response.total_skipped;
    else ++response.total_fixed;
  }
  platform::log::line(totals_line("📖 Subtitle Fix complete: ", response.total_fixed, response.total_skipped,
                                  response.total_failed));
  return response;
}

}  // namespace commands::genres

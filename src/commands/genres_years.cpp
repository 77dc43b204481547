/*
 * Finds the year a book was first published and proposes it as a year, a date and a "pub-" tag. A
 * valid present year is kept unless forced; otherwise candidate years are taken from the request
 * or fetched from Open Library and Google Books, and boiled down to a hint in the model's prompt.
 * Only the model's answer can give a new date: candidates never become a result by themselves. The
 * answer must then pass checks of form, range, distance from the present year and confidence. The
 * HTTP client and the task text are built on first use and shared by all books.
 */
#include "commands/genres_years.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/fanout.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/regex.h"
#include "platform/text.h"
#include "scanner/processor.h"

namespace commands::genres {
namespace {

namespace http = platform::http;
namespace text = platform::text;
using platform::log::line;
using nlohmann::json;

constexpr const char* kKeyMissing = "OpenAI API key not configured. Go to Settings to add it.";
// The one error text of a failed book, whatever the cause; the cause itself goes only to the log.
constexpr const char* kCouldNotDetermine = "Could not determine original publication date";
constexpr const char* kModel = "gpt-5-nano";
constexpr std::uint32_t kMaxTokens = 2000;
constexpr std::size_t kRawExcerptBytes = 200;
// Counted in characters, while the reply excerpt above is counted in bytes.
constexpr std::size_t kDescriptionChars = 200;
constexpr int kAttempts = 3;
// Given to a reply that was cut off and pieced together. It lies above kMinConfidence, so a
// salvaged answer passes the confidence test.
constexpr std::int64_t kSalvageConfidence = 75;
// Inclusive: 50 is accepted, 49 is not.
constexpr std::int64_t kMinConfidence = 50;

// The body after the two rule lines of the task block.
constexpr const char* kTaskBody =
    "\n"
    "\nSTEP 1 - Identify the book:"
    "\n- What type of book is this? (children's picture book, novel, non-fiction, etc.)"
    "\n- When was the author active? (this bounds the possible publication date)"
    "\n- Was this originally published in another language?"
    "\n"
    "\nSTEP 2 - Find the ORIGINAL publication:"
    "\n- The FIRST edition in the ORIGINAL language"
    "\n- If translated, find the original language version date"
    "\n- If it's a series book, find when THIS specific book was first published"
    "\n"
    "\nSTEP 3 - Verify you're not returning:"
    "\n❌ Audiobook release date (often 2010s-2020s for older books)"
    "\n❌ Reprint or new edition date"
    "\n❌ Anniversary edition date (10th, 25th, 50th anniversary)"
    "\n❌ Paperback release (hardcover usually comes first)"
    "\n❌ US publication date when original was UK/Europe (use earliest)"
    "\n❌ Kindle/ebook release date"
    "\n❌ Illustrated edition date"
    "\n❌ Movie tie-in edition date"
    "\n"
    "\nEXAMPLES OF CORRECT ANSWERS:"
    "\nChildren's Books:"
    "\n\"The Story of Ferdinand\" by Munro Leaf = 1936"
    "\n\"Madeline\" by Ludwig Bemelmans = 1939"
    "\n\"Curious George\" by H. A. Rey = 1941"
    "\n\"Frederick\" by Leo Lionni = 1967"
    "\n\"Goodnight Moon\" by Margaret Wise Brown = 1947"
    "\n\"Corduroy\" by Don Freeman = 1968"
    "\n\"The Snowy Day\" by Ezra Jack Keats = 1962"
    "\n\"Where the Wild Things Are\" by Maurice Sendak = 1963"
    "\n"
    "\nSpanish/European Children's Books:"
    "\n\"Tintin au pays des Soviets\" by Hergé = 1929 (French)"
    "\n\"Nijntje\" by Dick Bruna = 1955 (Dutch)"
    "\n\"Mortadelo y Filemón\" by Francisco Ibáñez = 1958 (Spanish)"
    "\n\"Astérix le Gaulois\" by René Goscinny = 1961 (French)"
    "\n\"Las Tres Mellizas\" by Roser Capdevila = 1980s-1990s (Catalan)"
    "\n"
    "\nClassics:"
    "\n\"Pride and Prejudice\" by Jane Austen = 1813"
    "\n\"Moby-Dick\" by Herman Melville = 1851"
    "\n\"Nostromo\" by Joseph Conrad = 1904"
    "\n\"The Old Man and the Sea\" by Ernest Hemingway = 1952"
    "\n"
    "\nAUTHOR LIFESPAN SANITY CHECK:"
    "\n- If the author died in 1990, the book cannot be from 2023"
    "\n- If the author was born in 1950, the book is unlikely from 1920"
    "\n- Children's book authors from Spain/Europe in the 1980s-90s = look for 1980s-1990s dates"
    "\n"
    "\nReturn ONLY this JSON (no other text):"
    "\n{\"date\": \"YYYY-MM-DD\", \"year\": \"YYYY\", \"confidence\": 0-100}"
    "\n"
    "\nUse YYYY-01-01 if exact month/day unknown. Confidence should be:"
    "\n- 90-100: You know this book well"
    "\n- 70-89: Fairly certain based on author/era"
    "\n- 50-69: Educated guess based on context"
    "\n- Below 50: Uncertain, might be wrong";

// A whole number of type I written as an optional "+" or "-" and ASCII digits only.
template <class I>
std::optional<I> parse_int(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Looks at the character after the sign, which turns away "", "-" and "+-5". Without it "+-5"
  // would lose its plus and be read as -5. Past this line s is known not to be empty.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  // from_chars takes a "-" but not a "+"; the sign was checked above.
  const char* first = s.front() == '+' ? s.data() + 1 : s.data();
  I value{};
  const auto [end, ec] = std::from_chars(first, s.data() + s.size(), value);
  // Both tests are needed: ec reports a number too large for the type, such as "3000000000" for 32
  // bits, and end shows characters left over, as in "1999a".
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// At most the first 200 bytes of a reply, never cutting a character.
std::string_view excerpt(std::string_view reply) {
  // The view points into the reply, so it must not outlive it; the log lines copy it.
  return reply.substr(0, text::floor_char_boundary(reply, kRawExcerptBytes));
}

// The years 1965 and 1999 become "[1965, 1999]". The text goes into the prompt as well as the log.
std::string year_list(const std::vector<std::int32_t>& years) {
  std::string out = "[";
  for (std::size_t i = 0; i < years.size(); ++i) out += (i ? ", " : "") + std::to_string(years[i]);
  return out + "]";
}

std::string base_url_from(const char* variable, std::string fallback) {
  const char* env = std::getenv(variable);
  // A variable that is set but empty counts as unset. Slashes at the end are then dropped because
  // the paths added by the look-ups begin with one.
  std::string base = env && *env ? env : std::move(fallback);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// The client of both look-ups: 15 s per request, nothing else set. Absent when libcurl could
// not be set up.
const http::Client* lookup_client() {
  // Initialised once, even when two look-ups arrive at the same time on different threads. A
  // failed set-up is remembered too, and look-ups then find nothing for the rest of the process.
  static const platform::Result<http::Client> client = [] {
    http::Options options;
    options.total_timeout = std::chrono::seconds(15);
    return http::make_client(options);
  }();
  return client.ok() ? &client.value() : nullptr;
}

// The JSON body of a GET, with up to three attempts; absent when every attempt failed.
std::optional<json> get_json(const std::string& url, std::string_view service, const Wait& wait) {
  const http::Client* client = lookup_client();
  if (!client) return std::nullopt;
  // A failed send, a status outside 200 to 299 and an unreadable body all lead to the next
  // attempt; only the 429 is logged.
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // Waits 1000 ms before the second attempt and 1500 ms before the third. With 15 s for each
    // request, a look-up can take about 47.5 s before it gives up.
    if (attempt > 1) wait(std::chrono::milliseconds(500 * attempt));
    http::Request request;
    request.url = url;
    request.max_body_bytes = http::kMaxJsonBody;
    auto response = http::send(*client, request);
    if (!response.ok()) continue;
    const int status = response.value().status;
    if (status == 429) {
      line("      ⏳ " + std::string(service) + " rate limited, retrying...");
      continue;
    }
    if (status < 200 || status > 299) continue;
    // With exceptions switched off, bad JSON comes back as a discarded value. A good body may
    // still be of any JSON type, so callers test for an object.
    json body = json::parse(response.value().body, nullptr, false);
    if (body.is_discarded()) continue;
    return body;
  }
  return std::nullopt;
}

// The text under key, or "" when it is missing or not a text.
std::string text_at(const json& object, const char* key) {
  const auto it = object.find(key);
  // Testing the type first keeps get from throwing on a number or null.
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The text elements of the list under key (none when it is missing or not a list).
std::vector<std::string> names_at(const json& object, const char* key) {
  // An empty list has a meaning further on: author_matches takes it as no objection.
  std::vector<std::string> names;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return names;
  for (const json& v : *it)
    if (v.is_string()) names.push_back(v.get<std::string>());
  return names;
}

// A result with nothing decided and the failure text.
YearFixResult failed(const YearFixRequest& book) {
  // Neither skipped nor fixed is set, and year, date and tag stay empty.
  YearFixResult r{book.id, book.title};
  r.error = kCouldNotDetermine;
  return r;
}

// The present year kept: the year, its first of January and the tag.
YearFixResult kept(const YearFixRequest& book, const std::string& year) {
  // The year "1984" gives the date "1984-01-01" and the tag "pub-1984-01-01". No source is named,
  // since nothing was looked up for it.
  YearFixResult r{book.id, book.title};
  r.year = year;
  r.pub_date = year + "-01-01";
  r.pub_tag = "pub-" + *r.pub_date;
  r.skipped = true;
  return r;
}

// What the model answered, once read.
struct ModelAnswer {
  // Has passed is_valid_year by the time read_answer returns, so the caller can parse it without
  // testing again.
  std::string year;
  std::string date;
  std::int64_t confidence = 0;
};

// The year, date and confidence of a model reply; absent (after its log line) when unusable.
std::optional<ModelAnswer> read_answer(const std::string& title, const std::string& reply) {
  std::string readable = reply;
  // Only a reply that opens an object and does not end in a brace is salvaged. From {"date":
  // "1947-09-03", "year": "1947", "conf both values are recovered; had the date been cut or
  // missing, 1947-01-01 would stand in. Without a readable year the text stays as it is and fails
  // the parse below. The empty test guards front and back.
  if (!reply.empty() && reply.front() == '{' && reply.back() != '}') {
    line("   ⚠️  " + title + " : GPT response truncated, attempting salvage");
    const auto& year_re = platform::regex::cached(R"re("year"\s*:\s*"?(\d{4})"?)re");
    const auto& date_re = platform::regex::cached(R"re("date"\s*:\s*"(\d{4}-\d{2}-\d{2})")re");
    if (const auto y = year_re.find(reply)) {
      const std::string year(y->group(1));
      const auto d = date_re.find(reply);
      const std::string date = d ? std::string(d->group(1)) : year + "-01-01";
      // The captured groups hold only digits and dashes, so they need no escaping in the rebuilt
      // JSON.
      readable = R"({"year":")" + year + R"(","date":")" + date + R"(","confidence":)" +
                 std::to_string(kSalvageConfidence) + "}";
    }
  }
  // The whole text has to be one JSON value; words before or after the object make the parse fail.
  const json value = json::parse(readable, nullptr, false);
  if (value.is_discarded()) {
    line("   ⚠️  " + title + " : GPT returned non-JSON: " + std::string(excerpt(reply)));
    return std::nullopt;
  }
  std::optional<std::string> year;
  std::int64_t confidence = 0;
  std::optional<std::string> date;
  // Valid JSON of another type, such as a list, skips this block and ends as a missing year.
  if (value.is_object()) {
    if (const auto it = value.find("year"); it != value.end()) {
      if (it->is_string()) {
        year = it->get<std::string>();
      } else if (it->is_number_unsigned()) {
        year = std::to_string(it->get<std::uint64_t>());
      } else if (it->is_number_integer()) {
        year = std::to_string(it->get<std::int64_t>());
      } else if (it->is_number_float()) {
        // Cut toward zero; out-of-range values end at the nearest end of the range.
        const double v = std::trunc(it->get<double>());
        // The lowest value, -2^63, is exact as a double but the highest is not, so the upper limit
        // is tested as v >= -lo. Converting a double outside the range to an integer would be
        // undefined. A year of 1965.0 becomes "1965".
        const double lo = static_cast<double>(std::numeric_limits<std::int64_t>::min());
        year = v >= -lo ? std::to_string(std::numeric_limits<std::int64_t>::max())
               : v <= lo ? std::to_string(std::numeric_limits<std::int64_t>::min())
                         : std::to_string(static_cast<std::int64_t>(v));
      }
    }
    // What cannot be read as a whole number leaves 0, which is below kMinConfidence, so a new date
    // is then not accepted. The text "85" gives 85, while "85%" gives 0.
    if (const auto it = value.find("confidence"); it != value.end()) {
      if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        // Larger values would not fit the signed type; they leave the confidence at 0.
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          confidence = static_cast<std::int64_t>(v);
      } else if (it->is_number_integer()) {
        confidence = it->get<std::int64_t>();
      } else if (it->is_string()) {
        confidence = parse_int<std::int64_t>(it->get<std::string>()).value_or(0);
      }
    }
    if (const auto it = value.find("date"); it != value.end() && it->is_string()) date = it->get<std::string>();
  }
  if (!year) {
    line("   ⚠️  " + title + " : GPT response missing 'year' field: " + std::string(excerpt(reply)));
    return std::nullopt;
  }
  // Catches text that is no number as well as years out of range, including the clamped ones from
  // above.
  if (!is_valid_year(*year)) {
    line("   ⚠️  " + title + " : GPT returned invalid year '" + *year + "'");
    return std::nullopt;
  }
  return ModelAnswer{*year, date ? *date : *year + "-01-01", confidence};
}

// The hint of the candidates for the prompt.
std::string hint_text(const MultiSourceResult& sources) {
  using Kind = MultiSourceResult::Kind;
  // Starts with the bracket that closes the " (from " put before the source name.
  constexpr const char* kVerify =
      "). Verify this is the ORIGINAL first publication, NOT an audiobook release, reprint, or new edition.\n";
  switch (sources.kind) {
    case Kind::Agree:
      return "\nAPI SOURCES SUGGEST YEAR " + sources.year + " (from " + sources.source + kVerify;
    case Kind::Single:
      return "\nAPI SOURCE SUGGESTS YEAR " + sources.year + " (from " + sources.source + kVerify;
    // Lists every candidate instead of choosing one, because the sources lie too far apart to
    // favour a year.
    case Kind::Disagree:
      return "\nAPI SOURCES FOUND THESE YEARS (may be wrong): " + year_list(sources.years) +
             "\nVerify which is the ORIGINAL publication, not a reprint.\n";
    // Nothing found means no hint, and the prompt goes from the book straight to the task.
    case Kind::NoSources:
      break;
  }
  return "";
}

}  // namespace

// The real pause. The look-ups take the wait as a parameter, so a caller can pass a function that
// does not sleep.
void sleep_wait(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

bool is_valid_year(std::string_view text) {
  const auto year = parse_int<std::int32_t>(text);
  // Both ends count as valid. The two look-ups test the same limits on their own numbers, so a
  // change here has to be made there too.
  return year && *year >= 1800 && *year <= 2030;
}

// Fills up a partial date: "1965" gives 1965-01-01, "1965-08" gives 1965-08-01, and a date with
// two dashes stays as it is. Nothing is checked here; text such as "unknown" passes through, and
// the caller drops it when the year does not parse.
std::pair<std::string, std::string> parse_google_date(std::string_view date) {
  const std::size_t first = date.find('-');
  if (first == std::string_view::npos) return {std::string(date), std::string(date) + "-01-01"};
  const std::string year(date.substr(0, first));
  const std::string_view rest = date.substr(first + 1);
  if (rest.find('-') == std::string_view::npos) return {year, year + "-" + std::string(rest) + "-01"};
  return {year, std::string(date)};
}

// The variable is read at each call, so a changed value holds from the next look-up on.
std::string openlibrary_base_url() { return base_url_from("QUILLANE_OPENLIBRARY_URL", "https://openlibrary.org"); }
std::string googlebooks_base_url() {
  return base_url_from("QUILLANE_GOOGLEBOOKS_URL", "https://www.googleapis.com");
}

bool title_matches(std::string_view requested, std::string_view entry) {
  const std::string want = text::to_lower(requested);
  const std::string have = text::to_lower(entry);
  // Containment in either direction lets "Dune" match "Dune: Deluxe Edition" and the other way
  // round. An empty requested title matches every entry.
  if (want.empty() || text::contains(want, have) || text::contains(have, want)) return true;
  const auto want_words = text::split_words(want);
  const std::set<std::string_view> wanted(want_words.begin(), want_words.end());
  std::set<std::string_view> shared;
  for (std::string_view w : text::split_words(have))
    if (wanted.count(w)) shared.insert(w);
  // Distinct words are counted, so a repeated "the" counts once. "The Wind in the Willows" and
  // "The Wind Rises" share "the" and "wind" and therefore match. A title of one word can match
  // only by containment.
  return shared.size() >= 2;
}

bool author_matches(std::string_view requested, const std::vector<std::string>& entry_names) {
  // An entry without author names is not held against the book; the title alone then decides.
  if (entry_names.empty()) return true;
  std::string joined;
  for (std::size_t i = 0; i < entry_names.size(); ++i) joined += (i ? " " : "") + entry_names[i];
  joined = text::to_lower(joined);
  const std::string want = text::to_lower(requested);
  std::size_t start = 0;
  // The test allows start to equal the size, as after a separator at the very end; the part is
  // then empty and is passed over. The last round sets start past the size and ends the loop.
  while (start <= want.size()) {
    const std::size_t end = std::min(want.find_first_of("&,;", start), want.size());
    const std::string part = text::trim(std::string_view(want).substr(start, end - start));
    const auto words = text::split_words(part);
    // Compares only the last word of each part, so initials and first names may differ. "A. Smith
    // & B. Jones" gives "smith" and "jones", and an entry by "Bob Jones" matches on the second. It
    // is a substring test, so "rey" is also found inside a longer name.
    if (!words.empty() && text::contains(joined, words.back())) return true;
    start = end + 1;
  }
  return false;
}

std::optional<PubDate> lookup_open_library_inner(const std::string& title, const std::string& author,
                                                 const Wait& wait) {
  const std::string url = openlibrary_base_url() + "/search.json?q=" +
                          http::encode_query_value(title + " " + author) +
                          "&fields=title,author_name,first_publish_year,publish_date&limit=5";
  const auto body = get_json(url, "Open Library", wait);
  if (!body || !body->is_object()) return std::nullopt;
  const auto docs = body->find("docs");
  if (docs == body->end() || !docs->is_array()) return std::nullopt;
  // The first entry to pass every test wins, in the order the service gave; Google Books entries
  // are compared by year instead.
  for (const json& doc : *docs) {
    if (!doc.is_object()) continue;
    const std::string doc_title = text_at(doc, "title");
    if (!title_matches(title, doc_title)) continue;
    const std::vector<std::string> names = names_at(doc, "author_name");
    if (!author_matches(author, names)) {
      line("      📚 Open Library: skipping '" + doc_title + "' by " + platform::log::list(names) +
           " (author mismatch with '" + author + "')");
      continue;
    }
    const auto year = doc.find("first_publish_year");
    // The JSON library stores whole numbers from zero up as unsigned, so texts, fractions and
    // negative years are passed over here.
    if (year == doc.end() || !year->is_number_unsigned()) continue;
    const std::uint64_t y = year->get<std::uint64_t>();
    // Tested at full width, before the cast to 32 bits below could change a huge number.
    if (y < 1800 || y > 2030) continue;
    line("      📚 Open Library: matched '" + doc_title + "' by " + platform::log::list(names) + " → " +
         std::to_string(y));
    return PubDate{static_cast<std::int32_t>(y), std::to_string(y) + "-01-01"};
  }
  return std::nullopt;
}

std::optional<PubDate> lookup_open_library_pub(const std::string& title, const std::string& author,
                                               const Wait& wait) {
  return lookup_open_library_inner(title, author, wait);
}

std::optional<PubDate> lookup_google_books_inner(const std::string& title, const std::string& author,
                                                 const Wait& wait) {
  // Title and author are put in one query with their field prefixes and encoded together.
  const std::string url = googlebooks_base_url() + "/books/v1/volumes?q=" +
                          http::encode_query_value("intitle:" + title + " inauthor:" + author) +
                          "&maxResults=10&orderBy=relevance";
  const auto body = get_json(url, "Google Books", wait);
  if (!body || !body->is_object()) return std::nullopt;
  const auto items = body->find("items");
  if (items == body->end() || !items->is_array()) return std::nullopt;
  // Entries can be different editions with their own dates, so the earliest year is kept: 1999,
  // 1965 and 2011 give 1965.
  std::optional<PubDate> best;
  for (const json& item : *items) {
    if (!item.is_object()) continue;
    const auto info = item.find("volumeInfo");
    if (info == item.end() || !info->is_object()) continue;
    if (!title_matches(title, text_at(*info, "title"))) continue;
    if (!author_matches(author, names_at(*info, "authors"))) continue;
    const auto published = info->find("publishedDate");
    if (published == info->end() || !published->is_string()) continue;
    auto [year_text, date] = parse_google_date(published->get<std::string>());
    const auto year = parse_int<std::int32_t>(year_text);
    if (!year || *year < 1800 || *year > 2030) continue;
    // Strictly smaller, so among entries of the same year the first one's date stays, even when a
    // later one names the exact day.
    if (!best || *year < best->first) best = PubDate{*year, std::move(date)};
  }
  return best;
}

std::optional<PubDate> lookup_google_books_pub(const std::string& title, const std::string& author,
                                               const Wait& wait) {
  return lookup_google_books_inner(title, author, wait);
}

MultiSourceResult summarize_sources(const std::vector<SourceDate>& candidates, bool live) {
  MultiSourceResult out;
  if (candidates.empty()) return out;
  if (candidates.size() == 1) {
    out.kind = MultiSourceResult::Kind::Single;
    out.year = std::to_string(candidates[0].year);
    out.source = candidates[0].source;
    return out;
  }
  const auto [lo, hi] = std::minmax_element(candidates.begin(), candidates.end(),
                                            [](const SourceDate& a, const SourceDate& b) { return a.year < b.year; });
  // A spread of two years still agrees: 1965 and 1967 do, 1965 and 1968 do not. The subtraction is
  // done in 64 bits because pre-fetched years are not range-checked and could overflow 32 bits.
  if (static_cast<std::int64_t>(hi->year) - lo->year > 2) {
    out.kind = MultiSourceResult::Kind::Disagree;
    // Kept in the order of the candidates, not sorted.
    for (const SourceDate& c : candidates) out.years.push_back(c.year);
    if (live) line("      ⚠️  Sources disagree: " + year_list(out.years) + " - using GPT to verify");
    return out;
  }
  // Open Library is preferred among agreeing sources, otherwise the first candidate is taken. Open
  // Library 1965 and Google Books 1966 give "1965" from "OpenLibrary (confirmed)". The name must
  // match the one the callers put into their candidates.
  auto chosen = std::find_if(candidates.begin(), candidates.end(),
                             [](const SourceDate& c) { return c.source == "OpenLibrary"; });
  if (chosen == candidates.end()) chosen = candidates.begin();
  out.kind = MultiSourceResult::Kind::Agree;
  out.year = std::to_string(chosen->year);
  out.source = chosen->source + " (confirmed)";
  if (live) line("      ✓ Sources agree (~" + out.year + ")");
  return out;
}

MultiSourceResult lookup_publication_date_multi(const std::string& title, const std::string& author,
                                                const Wait& wait) {
  // Each look-up writes only its own variable, so no lock is needed; they are read after the
  // fan-out has returned.
  std::optional<PubDate> ol, gb;
  const std::vector<std::function<void()>> lookups = {
      [&] { ol = lookup_open_library_inner(title, author, wait); },
      [&] { gb = lookup_google_books_inner(title, author, wait); }};
  // The limit equals the number of look-ups, so neither has to wait for the other. The outcome is
  // ignored: a look-up that fails leaves its variable empty and simply adds no candidate.
  platform::fan_out(lookups, lookups.size(), [](const std::function<void()>& f) { f(); },
                    [](std::size_t, const platform::Status&) {});
  std::vector<SourceDate> candidates;
  if (ol) {
    line("      📚 Open Library: " + std::to_string(ol->first));
    candidates.push_back({ol->first, "OpenLibrary"});
  }
  if (gb) {
    line("      📖 Google Books: " + std::to_string(gb->first));
    candidates.push_back({gb->first, "GoogleBooks"});
  }
  return summarize_sources(candidates, true);
}

MultiSourceResult build_multi_source_from_prefetched(const YearFixRequest& book) {
  std::vector<SourceDate> candidates;
  // The table holds references to the request's values, so it copies no text and must not outlive
  // the book.
  const struct {
    const std::optional<std::string>& value;
    const char* log;
    const char* source;
  } fields[] = {{book.ol_year, "      📚 Open Library (pre-fetched): ", "OpenLibrary"},
                {book.gb_year, "      📖 Google Books (pre-fetched): ", "GoogleBooks"},
                {book.provider_year, "      🔌 Custom Provider (pre-fetched): ", "CustomProvider"}};
  for (const auto& f : fields) {
    if (!f.value) continue;
    // Text that is not a whole number is dropped without a log line; the other sources still
    // count.
    const auto year = parse_int<std::int32_t>(*f.value);
    if (!year) continue;
    line(f.log + std::to_string(*year));
    candidates.push_back({*year, f.source});
  }
  return summarize_sources(candidates, false);
}

const std::string& year_task_block() {
  static const std::string block = [] {
    std::string rule;
    // The sign takes several bytes in UTF-8, so it is added as a text 67 times; the string
    // constructor that repeats one char could not do it.
    for (int i = 0; i < 67; ++i) rule += "═";
    return "\n" + rule + "\nTASK: Find when this book was FIRST published ANYWHERE in the world\n" + rule + kTaskBody;
  }();
  return block;
}

std::string build_year_prompt(const YearFixRequest& book, const MultiSourceResult& sources) {
  std::string p =
      "You are a librarian and book historian. Find the ORIGINAL FIRST publication date for this book.\n\n"
      "Title: \"" + book.title + "\"\nAuthor: " + book.author + "\n";
  if (book.series) p += "Series: " + *book.series + "\n";
  // The length is in bytes: 20 or fewer leave the description out. Longer ones are cut by
  // characters, so no character is split.
  if (book.description && book.description->size() >= 21)
    p += "Description: " + std::string(text::first_chars(*book.description, kDescriptionChars)) + "\n";
  p += hint_text(sources);
  p += year_task_block();
  return p;
}

YearFixResult fix_single_year(const YearFixRequest& book, const std::string& api_key, bool force,
                              const Wait& wait) {
  const std::string& title = book.title;
  // A valid year costs neither a look-up nor a model call unless the caller forces it.
  if (!force && book.current_year && is_valid_year(*book.current_year)) {
    line("   ⏭️  " + title + " : year '" + *book.current_year + "' is valid, skipping");
    return kept(book, *book.current_year);
  }
  MultiSourceResult sources;
  // One pre-fetched value is enough to switch the live search off, even if it then turns out to be
  // unreadable and leaves the model without a hint.
  if (!book.ol_year && !book.gb_year && !book.provider_year) {
    line("   🔍 " + title + " : searching book databases...");
    sources = lookup_publication_date_multi(title, book.author, wait);
  } else {
    line("   📡 " + title + " : using pre-fetched year data");
    sources = build_multi_source_from_prefetched(book);
  }
  line("   🤖 " + title + " : GPT verification...");
  const auto reply = scanner::processor::call_gpt_api(build_year_prompt(book, sources), api_key, kModel, kMaxTokens,
                                                       {}, nullptr, force);
  // Stays empty after a failed call and after an unusable reply alike; both end in the failure at
  // the bottom.
  std::optional<ModelAnswer> answer;
  if (!reply.ok()) {
    line("   ⚠️  " + title + " : GPT API call failed: " + reply.error());
  } else {
    line("   📝 " + title + " : GPT raw response: " + std::string(excerpt(reply.value())));
    answer = read_answer(title, reply.value());
  }
  if (answer) {
    const auto current = book.current_year ? parse_int<std::int32_t>(*book.current_year) : std::nullopt;
    // The parse always has a value here, since read_answer let only a valid year through.
    const std::int64_t model_year = *parse_int<std::int32_t>(answer->year);
    // Without force, a present year gets this far only when it is unreadable or outside the valid
    // range. A present 1799 is kept if the model says 1801, two years away, and is given up for
    // 1802. Confidence plays no part when the year is kept.
    if (force || !current || std::llabs(model_year - *current) >= 3) {
      if (answer->confidence >= kMinConfidence) {
        line("   ✅ " + title + " : found original date " + answer->date + " from GPT (confidence: " +
             std::to_string(answer->confidence) + "%)");
        YearFixResult r{book.id, book.title};
        r.year = answer->year;
        r.pub_date = answer->date;
        r.pub_tag = "pub-" + answer->date;
        r.source = "GPT";
        r.fixed = true;
        return r;
      }
      // Falls through to the failure below; the candidate years are not used in its place.
      line("   ⚠️  " + title + " : GPT date " + answer->date + " has low confidence (" +
           std::to_string(answer->confidence) + "%), skipping");
    } else {
      // A parsed current year implies that the request held one, so it can be dereferenced.
      line("   ⏭️  " + title + " : GPT says " + answer->year + " but current " + *book.current_year +
           " is close enough, keeping current");
      return kept(book, *book.current_year);
    }
  }
  line("   ❌ " + title + " : could not find original publication date");
  return failed(book);
}

platform::Result<YearFixResponse> fix_years_batch(std::vector<YearFixRequest> books, const ::config::Config& settings,
                                                  bool force, const Wait& wait) {
  // The one way the batch as a whole fails; after this, failures are told book by book.
  if (!settings.openai_api_key || settings.openai_api_key->empty()) return platform::Err{kKeyMissing};
  const std::string api_key = *settings.openai_api_key;
  line("📅 Year Fix for " + std::to_string(books.size()) + " books (force=" + (force ? "true" : "false") + ")");
  YearFixResponse out;
  platform::fan_out(
      books, kYearFixInFlight, [&](const YearFixRequest& book) { return fix_single_year(book, api_key, force, wait); },
      [&](std::size_t i, platform::Result<YearFixResult> r) {
        // The index leads back to the request when the work gave no result, so that book still
        // appears, under the common error text.
        out.results.push_back(r.ok() ? std::move(r).value() : failed(books[i]));
      });
  for (const YearFixResult& r : out.results) {
    // The last branch counts a result with no flag set as failed, so the three totals add up to
    // the number of results.
    if (r.error) ++out.total_failed;
    else if (r.skipped) ++out.total_skipped;
    else if (r.fixed) ++out.total_fixed;
    else ++out.total_failed;
  }
  line("📅 Year Fix complete: " + std::to_string(out.total_fixed) + " fixed, " + std::to_string(out.total_skipped) +
       " skipped, " + std::to_string(out.total_failed) + " failed");
  return out;
}

}  // namespace commands::genres

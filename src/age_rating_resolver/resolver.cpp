/*
 * Rates one book for age in stages and stops at the first that gives an answer. resolve_age_rating
 * looks in the cache, then asks the custom providers, merges their results with the book's own
 * data and lets the quick rules decide; a book they leave open goes to the chat model. The merged
 * data feeds both the rules and the user prompt, and its source names are passed on into the
 * model's result. A rating from either path is stored under the same key, while a failure is
 * returned as an error text and not stored.
 */
#include "age_rating_resolver/resolver.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "age_rating_resolver/reply.h"
#include "age_rating_resolver/rules.h"
#include "cache/cache.h"
#include "cache/keys.h"
#include "platform/http.h"
#include "platform/json_record.h"
#include "platform/log.h"
#include "platform/text.h"
#include "scanner/processor.h"

namespace age_rating_resolver {
namespace {

using platform::Err;
using platform::Result;

constexpr std::string_view kModel = "gpt-4o-mini";
constexpr unsigned kMaxTokens = 800;
constexpr double kTemperature = 0.3;
// Together with the next constant this bounds the description part of the prompt: two texts of 400
// characters at most, however many providers answered.
constexpr std::size_t kPromptDescriptions = 2;
constexpr std::size_t kDescriptionChars = 400;

// The category names, tags and JSON keys written here have to agree with the vocabulary in
// records.h and the fields of GptAgeResponse. A tag spelled differently here would not be
// recognised in the answer, and ensure_required_tags would add a default beside it. A renamed
// required key, such as age_category, would make the answer unreadable.
constexpr std::string_view kSystemPrompt = R"PROMPT(
You are an expert at determining age-appropriate ratings for books.

STEP 1 — DETERMINE THE INTENDED AUDIENCE (most important step):
Ask: who is this book published for? Set intended_for_kids to true ONLY for a children's book written for ages 0–12: a book shelved in the children's section and read by a child under 13.
Examples of books for kids: "Charlotte's Web", "Where the Wild Things Are", "The Very Hungry Caterpillar", "Matilda", "Goodnight Moon", "The Cat in the Hat". These books are written, marketed and shelved for children.
Teen and young adult books are NOT for kids: "The Hunger Games", "Divergent" and "The Maze Runner" are teen series and take the for-teens or for-ya audience tag.
Everything else is NOT for kids, including:
- teen and young adult novels
- adult novels with young protagonists ("The Lovely Bones", "Room", "The Curious Incident of the Dog in the Night-Time", "Ender's Game")
- parenting and education books about children, written for adults to read
- horror, thrillers and other fiction by adult authors (Stephen King, Dean Koontz)
- self-help, health, wellness and other adult non-fiction

CRITICAL: A young protagonist does NOT make a book for kids. Stephen King's "It" and "The Body" follow children, yet both are adult novels. Judge the audience the publisher wrote the book for, not the age of its characters.

STEP 2 — DETERMINE AGE CATEGORY:
- Not for kids, teen or young adult book: "Teen 13-17" or "Young Adult", with for-teens or for-ya
- Not for kids, adult book: "Adult", with not-for-kids
- For kids: one of the children's categories
Never give a children's category to an adult book, and never give "Adult" to a picture book.

STRONG CHILDREN'S SIGNALS (use these only when intended_for_kids is TRUE):
- Genres: Children, Kids, Juvenile, Picture Book, Board Book, Chapter Book
- Publishers: Scholastic, Little Golden Books, Random House Children's Books
- Description phrases: "ages 3-8", "grades K-3", "bedtime", "for kids", "young readers"
- Known children's series: Magic Tree House, Junie B. Jones, Diary of a Wimpy Kid, Dog Man, Captain Underpants, Pete the Cat, Curious George, Fancy Nancy, Amelia Bedelia, Boxcar Children, Geronimo Stilton, Berenstain Bears
- Known teen series: The Hunger Games, Divergent, The Maze Runner, Twilight, The Mortal Instruments, Throne of Glass, Shadow and Bone, Red Queen

AGE CATEGORIES (pick ONE):
- "Children's 0-2": board books, baby books, first words
- "Children's 3-5": picture books, preschool
- "Children's 6-8": early readers, easy chapter books
- "Children's 9-12": middle grade, chapter books
- "Teen 13-17": young adult with teen themes
- "Young Adult": mature young adult, ages 16-25
- "Adult": the default for all adult fiction and non-fiction

CONTENT RATINGS:
- "G": all ages, wholesome and gentle
- "PG": mild peril, some mild conflict
- "PG-13": teen themes, some violence or romance
- "R": adult content, explicit material, strong language or violence

NOT FOR KIDS (all "Adult", not-for-kids):
- "The Lovely Bones": an adult novel about a murdered girl
- "Room": adult literary fiction told by a five-year-old
- "Lord of the Flies": an adult classic about boys on an island
- "To Kill a Mockingbird": adult literary fiction with a child narrator
- "Flowers in the Attic": adult gothic fiction with dark themes
- "The Kite Runner": adult fiction about a childhood friendship
Books by Stephen King, Dean Koontz, James Patterson and John Grisham are always "Adult".

RULES:
1. Decide intended_for_kids FIRST.
2. When intended_for_kids is false, age_category must be "Adult" or "Young Adult", never a children's category.
3. Use a children's category only for books genuinely published for children.
4. A child protagonist alone is NEVER enough for for-kids.
5. A known adult-fiction author means "Adult" unless the book is explicitly a children's book.
When the evidence is thin, say so in the reasoning and lower the confidence.

REQUIRED TAGS:
- Age tag (ONE): age-childrens, age-middle-grade, age-teens, age-young-adult, age-adult
- Content tag (ONE): rated-g, rated-pg, rated-pg13, rated-r
- Reading age (ONE): age-rec-0, age-rec-3, age-rec-6, age-rec-8, age-rec-10, age-rec-12, age-rec-14, age-rec-16, age-rec-18
- Audience tag (ONE): for-kids, for-teens, for-ya, not-for-kids

Audience tags:
- for-kids: children's books for ages 0–12, read by children
- for-teens: teen books for ages 13–17
- for-ya: the young adult and new adult crossover, ages 16–25
- not-for-kids: adult books, even when clean or with a young protagonist

RETURN ONLY VALID JSON:
{
  "age_category": "Children's 6-8",
  "min_age": 6,
  "content_rating": "G",
  "age_tags": ["age-childrens", "rated-g", "age-rec-6", "for-kids"],
  "intended_for_kids": true,
  "confidence": "high",
  "reasoning": "EVIDENCE: genres Children and Juvenile Fiction; part of the Magic Tree House series, an early chapter book series for young readers"
}
)PROMPT";

// Comparing the lengths first spares the lowering of both texts when they cannot be equal.
bool ascii_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && platform::text::ascii_lower(a) == platform::text::ascii_lower(b);
}

bool holds_folded(const std::vector<std::string>& list, std::string_view s) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& e) { return ascii_equal(e, s); });
}

// The separator stands between items only, so one item comes back unchanged and an empty list
// gives an empty string.
std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

void log_banner(const AgeRatingInput& input) {
  std::string rule = "   ";
  // The bar character takes several bytes in UTF-8, so it is appended as a string, 56 times, and
  // not through a char count.
  for (int i = 0; i < 56; ++i) rule += "═";
  platform::log::line("");
  platform::log::line(rule);
  platform::log::line("   🎯 AGE RATING RESOLVER (API + GPT Synthesis)");
  platform::log::line(rule);
  platform::log::line("   📖 Title: '" + input.title + "'");
  platform::log::line("   ✍️  Author: '" + input.author + "'");
  if (input.series) platform::log::line("   📚 Series: '" + *input.series + "'");
  platform::log::line("   📋 Current genres: " + platform::log::list(input.genres));
  platform::log::line("");
  platform::log::line("   📡 Fetching from custom providers...");
}

// One chat-completions call; the first choice's message content read as an age answer.
Result<AgeRatingOutput> synthesize_with_gpt(const AggregatedAgeData& data, const std::string& api_key) {
  // Each failure from here on becomes an Err whose text names the stage that failed: the client,
  // the sending, the status, the JSON or the missing content.
  auto client = cache::SHARED_CLIENT.get();
  if (!client) return Err{"GPT request failed: " + client.error()};
  platform::http::Request request = platform::http::json_request(
      "POST", scanner::processor::openai_base_url() + "/v1/chat/completions", chat_request_body(data));
  request.headers.push_back({"Authorization", "Bearer " + api_key});
  request.max_body_bytes = platform::http::kMaxJsonBody;
  auto sent = platform::http::send(client.value(), request);
  if (!sent) return Err{"GPT request failed: " + sent.error()};

  const int status = sent.value().status;
  // Cleaned once, before both uses: the body is parsed as JSON and may also be quoted in an error
  // text.
  const std::string body = platform::text::to_valid_utf8(sent.value().body);
  // An answer may echo the key: error texts quote the body without it.
  if (status < 200 || status > 299)
    return Err{"GPT returned " + platform::http::status_line(status) + ": " +
               scanner::processor::scrub_key(body, api_key)};
  // A parse error can quote part of the body, so its text goes through the same key removal as the
  // status error.
  auto reply = platform::json::parse(body);
  if (!reply) return Err{"Failed to parse GPT response: " + scanner::processor::scrub_key(reply.error(), api_key)};
  const nlohmann::json& r = reply.value();
  // The shape is checked level by level before anything is indexed, because operator[] on a const
  // nlohmann::json does not create a missing key and its behaviour is then undefined. The checks
  // in one condition rely on short-circuit order: "choices" must be known to exist before its type
  // and size are looked at.
  if (!r.is_object() || !r.contains("choices") || !r["choices"].is_array() || r["choices"].empty())
    return Err{"No content in GPT response"};
  const nlohmann::json& choice = r["choices"][0];
  if (!choice.is_object() || !choice.contains("message") || !choice["message"].is_object())
    return Err{"No content in GPT response"};
  const nlohmann::json& message = choice["message"];
  // A null content, or one that is not text, ends here too, so get<std::string>() below cannot
  // throw for a wrong type.
  if (!message.contains("content") || !message["content"].is_string()) return Err{"No content in GPT response"};
  // The content is itself JSON text inside the JSON reply, hence the second parse. The sources
  // recorded in the result are the merged list, not something the model reports.
  return parse_gpt_response(message["content"].get<std::string>(), data.sources);
}

}  // namespace

std::string_view system_prompt() { return kSystemPrompt; }

// The book's own values go in first and the providers' follow in the order of `results`. That
// order matters later, since the prompt shows the first descriptions only. The book's own genres
// are copied as they are, with no trimming or removal of duplicates.
AggregatedAgeData aggregate_for_age_rating(const AgeRatingInput& input,
                                           const std::vector<custom_providers::CustomProviderResult>& results) {
  AggregatedAgeData data;
  data.title = input.title;
  data.author = input.author;
  data.series = input.series;
  data.genres = input.genres;
  if (input.description) data.descriptions.push_back(*input.description);
  if (input.publisher) data.publishers.push_back(*input.publisher);
  data.sources.emplace_back("existing_metadata");
  for (const auto& result : results) {
    // Added for each result, even one that contributes no genre, description or publisher, so the
    // list tells who answered and not whose data was used.
    data.sources.push_back(result.provider_name);
    for (const std::string& genre : result.genres) {
      std::string g = platform::text::trim(genre);
      // The check runs against the growing list, so repeats within one provider are dropped as
      // well as repeats across providers. With "Fantasy" from the book and " fantasy ", "Horror"
      // and "horror" from a provider, the list becomes "Fantasy", "Horror": the first spelling
      // wins.
      if (g.empty() || holds_folded(data.genres, g)) continue;
      data.genres.push_back(std::move(g));
    }
    // Descriptions are not compared with each other, so the same text from two providers is kept
    // twice.
    if (result.description && !result.description->empty()) data.descriptions.push_back(*result.description);
    // Compared without regard to ASCII case, like the genres, but not trimmed first.
    if (result.publisher && !result.publisher->empty() && !holds_folded(data.publishers, *result.publisher))
      data.publishers.push_back(*result.publisher);
  }
  return data;
}

std::string user_prompt(const AggregatedAgeData& data) {
  std::string p = "Determine the age rating for this book:\n\n";
  p += "TITLE: \"" + data.title + "\"\n";
  p += "AUTHOR: \"" + data.author + "\"\n";
  if (data.series) p += "SERIES: \"" + *data.series + "\"\n";
  p += "\nGENRES FROM ALL SOURCES:\n" + joined(data.genres, ", ") + "\n";
  if (!data.publishers.empty()) p += "\nPUBLISHERS: " + joined(data.publishers, ", ") + "\n";
  if (!data.descriptions.empty()) {
    p += "\nDESCRIPTIONS:\n";
    // With three descriptions the prompt gets "1. " and "2. " followed by the cut texts, and the
    // third is left out. The merged data itself stays whole, so the quick rules are handed all of
    // them.
    for (std::size_t i = 0; i < data.descriptions.size() && i < kPromptDescriptions; ++i) {
      p += std::to_string(i + 1) + ". ";
      p += platform::text::first_chars(data.descriptions[i], kDescriptionChars);
      p += "\n";
    }
  }
  p += "\nDATA SOURCES: " + joined(data.sources, ", ") + "\n";
  p += "\nAnalyze all this data and return your age rating JSON.";
  return p;
}

std::string chat_request_body(const AggregatedAgeData& data) {
  // ordered_json keeps the keys in the order written here. The explicit array() makes the two
  // messages a JSON array, while the inner key and value pairs become objects. The json_object
  // response format asks the service for bare JSON, yet parse_gpt_response still copes with a
  // fenced answer.
  nlohmann::ordered_json body = {
      {"model", kModel},
      {"messages",
       nlohmann::ordered_json::array({{{"role", "system"}, {"content", kSystemPrompt}},
                                      {{"role", "user"}, {"content", user_prompt(data)}}})},
      {"max_tokens", kMaxTokens},
      {"temperature", kTemperature},
      {"response_format", {{"type", "json_object"}}}};
  // Compact output with non-ASCII characters left unescaped. The replace handler writes U+FFFD for
  // invalid UTF-8; under the default strict handler dump would throw when a title or description
  // holds broken bytes.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<AgeRatingOutput> resolve_age_rating(const AgeRatingInput& input, const config::Config& settings, bool fresh) {
  // The key is made from title and author alone, so a change to the genres, series, description or
  // publisher still finds the earlier rating unless `fresh` is set.
  const std::string key = cache::key_age_rating(input.title, input.author);
  // `fresh` skips the lookup but not the writes below, so a successful fresh run stores its rating
  // for later calls.
  if (!fresh) {
    if (auto hit = cache::get<AgeRatingOutput>(key)) {
      platform::log::line("   📦 Using cached age rating for '" + input.title + "'");
      return std::move(*hit);
    }
  }
  log_banner(input);
  // Comes before the quick rules because they judge the merged data, provider genres and
  // publishers included.
  const auto results = custom_providers::search_custom_providers(settings, input.title, input.author);
  const AggregatedAgeData data = aggregate_for_age_rating(input, results);
  platform::log::line("   📊 Aggregated " + std::to_string(data.genres.size()) + " genre entries from " +
                      std::to_string(data.sources.size()) + " sources");

  // Tried before the API key is looked at, so a book the rules can settle gets its rating with no
  // key configured.
  if (auto quick = try_quick_determination(data)) {
    platform::log::line("   ⚡ Quick determination: " + quick->age_category + " (" + quick->confidence + ")");
    (void)cache::set(key, *quick);
    return std::move(*quick);
  }
  if (!settings.openai_api_key || settings.openai_api_key->empty()) return Err{"No OpenAI API key configured"};
  platform::log::line("   🤖 Calling GPT for synthesis...");
  auto out = synthesize_with_gpt(data, *settings.openai_api_key);
  // An error stores nothing: after a failed fresh run an older entry stays in place. The outcome
  // of the write is dropped on purpose, as the rating in hand is returned either way.
  if (out) (void)cache::set(key, out.value());
  return out;
}

}  // namespace age_rating_resolver

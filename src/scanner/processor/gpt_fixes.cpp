/*
 * Asks a language model to judge, write or rewrite a book description, to choose tags and to clean
 * up genres. Each job builds a prompt from the book's data, sends it through call_gpt_api and
 * converts the text that comes back into a typed result. Tags and genres are filtered against
 * approved lists after the reply, so the lists in the prompts guide the model but do not decide
 * what is kept. Failures come back as errors, except in the genre job, whose result carries the
 * original genres together with the error text. Nothing is written to a book here.
 */
#include "scanner/processor/gpt_fixes.h"

#include "gpt_consolidated/reply.h"
#include "platform/json_record.h"
#include "platform/log.h"
#include "platform/regex.h"
#include "platform/text.h"
#include "scanner/processor.h"

namespace scanner::processor {

namespace {

// Shared by all four jobs, so a change here affects every request made from this code.
constexpr const char* kModel = "gpt-4o-mini";
// Smallest accepted result in bytes, measured by clean_fix_reply after wrappers and quotes are
// gone.
constexpr std::size_t kMinDescription = 50;
// Below this many bytes without markup, an existing description is considered too thin to rewrite
// and a new one is requested.
constexpr std::size_t kMinRewriteSource = 100;

// Example openings of a description that starts mid-story about a series character, and of one
// that introduces the character first.
constexpr std::string_view kAbruptOpening = "Reacher had barely left Margrave behind when the next fight found him...";
constexpr std::string_view kIntroducingOpening = "Jack Reacher, a former military police officer who now drifts from town to town...";

// Follows directly after the description, hence the blank line at its start. The keys "valid" and
// "reason" are the ones read_validation_reply looks up, so both must change together. The BAD
// example repeats the wording of kAbruptOpening and does not follow it automatically.
constexpr std::string_view kValidationAnalysis = R"TXT(

ANALYZE FOR THESE PROBLEMS:
1. WRONG BOOK: Does the description seem to be about a different book? (wrong characters, wrong plot, wrong author)
2. GARBAGE: Is it placeholder text, lorem ipsum, encoding errors, mostly HTML, copy-paste errors, or truncated text?
3. PROMOTIONAL ONLY: Is it only promotional text (praise, reviews, sales pitch) with no real content about the book?
4. IN MEDIAS RES: Does it start abruptly mid-story without introducing what the book is about?
   BAD example: "Reacher had barely left Margrave behind when the next fight found him..."
   This assumes the reader already knows the earlier books and their characters.
   A GOOD description works as a standalone introduction for readers new to the series.

Respond in JSON format:
{"valid": true/false, "reason": "brief explanation if invalid, empty if valid"}

Return valid=false if:
- The description is about the wrong book
- It is garbage or promotional text only
- It starts mid-story without a proper introduction, referring to characters, events or situations as if continuing a previous book

Only return valid=true if the description works as a self-contained introduction that could help a new reader understand what the book is about.)TXT";

// Sent as plain text only. A tag added here survives in a result only if
// gpt_consolidated::approved_tags_in accepts it too. The five length tags use the same ranges as
// duration_line, which lets the model pick one from the duration it is given.
constexpr std::string_view kTagTaxonomy = R"TXT(SUB-GENRE TAGS:
- Mystery/Thriller: cozy-mystery, police-procedural, legal-thriller, domestic-thriller, noir, whodunit, heist
- Romance: rom-com, historical-romance, paranormal-romance, dark-romance, clean-romance, small-town-romance
- Fantasy: epic-fantasy, urban-fantasy, dark-fantasy, cozy-fantasy, grimdark, portal-fantasy, fairy-tale-retelling
- Sci-Fi: space-opera, dystopian, post-apocalyptic, cyberpunk, time-travel, first-contact, alternate-history
- Horror: gothic, supernatural, psychological-horror, folk-horror, haunted-house, cosmic-horror

MOOD TAGS: atmospheric, cozy, dark, emotional, funny, heartbreaking, heartwarming, hopeful, inspiring, mysterious, romantic, suspenseful, thought-provoking, whimsical

PACING TAGS: fast-paced, slow-burn, page-turner, action-packed, easy-listening

STYLE TAGS: character-driven, plot-driven, unreliable-narrator, multiple-pov, dual-timeline, first-person

ROMANCE TROPES: enemies-to-lovers, friends-to-lovers, second-chance, forced-proximity, fake-relationship, forbidden-love, grumpy-sunshine, only-one-bed, found-family

STORY TROPES: found-family, chosen-one, reluctant-hero, antihero, morally-grey, revenge, quest, survival, underdog, coming-of-age, redemption-arc

CREATURE TAGS: vampires, werewolves, fae, witches, dragons, ghosts, aliens, magic-users

SETTING TAGS: small-town, big-city, academy, college, castle, spaceship, forest

PERIOD TAGS: regency, victorian, medieval, 1920s, wwii, civil-war

THEME TAGS: family, friendship, grief, healing, identity, justice, loyalty, mental-health, trauma, faith

SERIES TAGS: standalone, in-series, trilogy, duology, long-series

AUDIOBOOK TAGS: under-5-hours, 5-10-hours, 10-15-hours, 15-20-hours, over-20-hours, full-cast, author-narrated, great-character-voices

RECOGNITION TAGS: bestseller, award-winner, debut, classic)TXT";

// Prompt text only: approved_genres_in makes the final choice, so a genre added here must be
// accepted there as well to reach a result.
constexpr std::string_view kApprovedGenreText = R"TXT(APPROVED GENRES (use ONLY these exact genres):
FICTION:
- Literary Fiction, Contemporary Fiction, Historical Fiction, Classics
- Mystery, Thriller, Crime, Horror, Romance, Fantasy, Science Fiction
- Western, Adventure, Humor, Satire, Women's Fiction, LGBTQ+ Fiction
- Short Stories, Anthology

NON-FICTION:
- Biography, Autobiography, Memoir, History, True Crime
- Science, Popular Science, Psychology, Self-Help, Business, Personal Finance
- Health & Wellness, Philosophy, Religion & Spirituality, Politics
- Essays, Journalism, Travel, Food & Cooking, Nature, Sports, Music, Art

AUDIENCE (add ONE if clearly applicable):
- Young Adult, Middle Grade, Children's, New Adult, Adult

CHILDREN'S BY AGE (use instead of generic Children's when possible):
- Children's 0-2, Children's 3-5, Children's 6-8, Children's 9-12, Teen 13-17)TXT";

// The reply format asked for at the end is what cleanup_genres_with_gpt parses, a JSON array of
// strings; another shape would turn replies into parse failures.
constexpr std::string_view kGenreInstructions = R"TXT(

INSTRUCTIONS:
1. Select 1-3 primary genres from the approved list that best describe this book
2. Fix any misspellings or non-standard genre names
3. Map similar genres to approved ones (e.g., "Suspense" -> "Thriller", "Sci-Fi" -> "Science Fiction")
4. Add an audience category if clearly applicable (like Young Adult or Middle Grade)
5. Use specific age ranges for children's books when possible
6. Remove duplicates and overly specific sub-genres
7. Keep only the most accurate and useful genres

Return ONLY a JSON array of genres, nothing else:
["Genre1", "Genre2"])TXT";

using gpt_consolidated::genre_text;
using gpt_consolidated::strip_ends;

// The lines of text split at line feeds, a carriage return before each feed dropped; a final
// line feed ends the last line rather than starting an empty one.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The lines are views into text, which must outlive them unchanged. "a\r\n\r\nb\n" gives "a", ""
  // and "b"; an empty text gives no lines.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // The next start is fixed before `end` is replaced for a last line without a line feed; there
    // it equals the text size and ends the loop.
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = next;
  }
  return out;
}

std::string duration_line(std::optional<std::uint32_t> minutes) {
  if (!minutes) return "Duration: unknown";
  // Each bound belongs to the longer range: 299 minutes is "under 5 hours", 300 is "5-10 hours"
  // and 1200 is "over 20 hours".
  if (*minutes < 300) return "Duration: under 5 hours";
  if (*minutes < 600) return "Duration: 5-10 hours";
  if (*minutes < 900) return "Duration: 10-15 hours";
  if (*minutes < 1200) return "Duration: 15-20 hours";
  return "Duration: over 20 hours";
}

// The existing description is not passed in, so the model has only title, author and genres to
// work from. `genres` is already joined into one text by the caller.
std::string generate_prompt(const std::string& title, const std::string& author, const std::string& genres) {
  return "Write a brief audiobook description for \"" + title + "\" by " + author + ".\nGenre: " + genres +
         "\n\nRULES:\n"
         "1. Write 2-3 sentences summarizing the book's premise\n"
         "2. Use third person, present tense\n"
         "3. Be factual - only include what you know about this book\n"
         "4. Target 150-250 characters\n"
         "5. Focus on plot/premise, not praise\n"
         "6. If you don't know this book well, write a generic but accurate description based on the genre\n"
         "\n"
         "Return ONLY the description text.";
}

// The description goes in as it stands, markup included, because removing it is part of what the
// model is asked to do. The two example openings show the fault and its cure side by side.
std::string rewrite_prompt(const std::string& title, const std::string& author, const std::string& description) {
  return "Rewrite this audiobook description for \"" + title + "\" by " + author +
         ".\n\nEXISTING DESCRIPTION:\n" + description +
         "\n\nRULES:\n"
         "1. Remove HTML tags, encoding errors, promotional text\n"
         "2. Remove \"Narrated by...\", \"A [Publisher] audiobook\", review quotes\n"
         "3. Remove calls to action and sales pitch\n"
         "4. Keep the core plot/content summary\n"
         "5. Fix grammar and formatting\n"
         "6. Target 150-300 characters\n"
         "7. Third person, present tense\n"
         "\n"
         "CRITICAL - FIX \"IN MEDIAS RES\" DESCRIPTIONS:\n"
         "If the description starts mid-story without context (e.g., \"" +
         std::string(kAbruptOpening) +
         "\"), you MUST rewrite it to:\n"
         "- Introduce who/what the main character is (e.g., \"" +
         std::string(kIntroducingOpening) +
         "\")\n"
         "- Provide enough context for someone unfamiliar with the series\n"
         "- Make it work as a standalone introduction, not a continuation\n"
         "\n"
         "You may need to add brief context from your knowledge of this book/series, but keep changes "
         "minimal and accurate.\n"
         "\n"
         "Return ONLY the cleaned description text.";
}

// Missing genres, description or duration are replaced by explicit words, so the prompt keeps the
// same fields for every book. The tag list is inserted before the instructions that refer to it as
// "the lists above".
std::string tag_prompt(const std::string& title, const std::string& author, const std::vector<std::string>& genres,
                       const std::optional<std::string>& description, std::optional<std::uint32_t> minutes) {
  return "You are an audiobook librarian assigning descriptive tags from a controlled taxonomy.\n"
         "\n"
         "BOOK INFO:\n"
         "Title: " + title + "\nAuthor: " + author + "\nGenres: " + genre_text(genres, "Unknown") + "\n" +
         duration_line(minutes) + "\nDescription: " + description.value_or("No description available") +
         "\n\nAVAILABLE TAGS (use ONLY these exact tags):\n" + std::string(kTagTaxonomy) +
         "\n\n"
         "INSTRUCTIONS:\n"
         "1. Analyze the book and select 5-15 relevant tags from the lists above\n"
         "2. REQUIRED - Include these:\n"
         "   - One sub-genre tag if it matches the genre\n"
         "   - One mood tag\n"
         "   - One length tag based on duration\n"
         "   - One series tag (standalone, in-series, trilogy, etc.)\n"
         "3. Add trope/theme tags that fit the story\n"
         "4. Use lowercase-hyphenated format exactly as shown\n"
         "5. Do NOT include any age-related tags - age ratings are handled by a separate system\n"
         "\n"
         "Return ONLY a JSON array of tags, nothing else:\n"
         "[\"tag1\", \"tag2\", \"tag3\", ...]";
}

// Uses the genres as they are now, under the label "Current Genres", so the model corrects an
// existing choice; with none it reads "None/Unknown".
std::string genre_prompt(const commands::genres::GptGenreRequest& r) {
  return "You are an audiobook librarian. Clean up and correct the genres for this book.\n\nBOOK INFO:\nTitle: " +
         r.title + "\nAuthor: " + r.author + "\nCurrent Genres: " + genre_text(r.genres, "None/Unknown") +
         "\nDescription: " + r.description.value_or("No description available") + "\n\n" +
         std::string(kApprovedGenreText) + std::string(kGenreInstructions);
}

}  // namespace

// Two stages: a reply that parses as JSON is judged by its fields alone, and only a reply that
// does not parse is searched for the approving text. An unclear reply that is not JSON therefore
// ends as invalid.
DescriptionVerdict read_validation_reply(std::string_view reply) {
  const std::string text = platform::text::trim(reply);
  auto parsed = platform::json::parse_written(text);
  if (parsed.ok()) {
    const nlohmann::json value = platform::json::tree_of(parsed.value());
    // A missing field, or one of the wrong type, leaves the default of DescriptionVerdict in
    // place; the same holds for JSON that is not an object.
    DescriptionVerdict verdict;
    if (value.is_object()) {
      if (auto it = value.find("valid"); it != value.end() && it->is_boolean()) verdict.valid = it->get<bool>();
      if (auto it = value.find("reason"); it != value.end() && it->is_string()) verdict.reason = it->get<std::string>();
    }
    return verdict;
  }
  const std::string lower = platform::text::to_lower(text);
  // Catches an answer wrapped in prose, such as `Sure: {"valid": true, "reason": ""}`. Only these
  // two spacings are recognised; letter case does not matter because the text was lower-cased.
  if (lower.find("\"valid\": true") != std::string::npos || lower.find("\"valid\":true") != std::string::npos)
    return DescriptionVerdict{};
  // The reason is a fixed text, since none can be read from a reply in this form.
  return DescriptionVerdict{.valid = false, .reason = "Description may not match the book"};
}

// An error means that the request failed and says nothing about the description. An unreadable
// reply is not an error but an invalid verdict.
platform::Result<DescriptionVerdict> validate_description_matches_book(const std::string& title,
                                                                       const std::string& author,
                                                                       const std::string& description,
                                                                       const std::string& api_key) {
  const std::string prompt =
      "You are validating an audiobook description. Determine if this description is usable for someone "
      "browsing a library.\n\nBOOK INFO:\nTitle: \"" +
      title + "\"\nAuthor: " + author + "\n\nDESCRIPTION TO VALIDATE:\n" + description +
      std::string(kValidationAnalysis);
  auto reply = call_gpt_api(prompt, api_key, kModel, 200);
  // The message is passed on without the "GPT API error: " prefix that the other jobs add.
  if (!reply.ok()) return platform::Err{reply.error()};
  return read_validation_reply(reply.value());
}

// Chooses between writing anew and rewriting: true for a missing description, for one under 100
// bytes once tags are removed, and for one containing "click here". "<p>Short</p>" shrinks to
// "Short", 5 bytes, and is written anew.
bool wants_generated_description(const std::optional<std::string>& description) {
  if (!description) return true;
  // Looked up once and kept as a reference, so later calls skip the cache lookup.
  static const platform::regex::Regex& tag = platform::regex::cached("<[^>]+>");
  // Tags become a space rather than nothing, so the words in "<p>One</p><p>Two</p>" do not run
  // together.
  const std::string stripped = platform::text::trim(tag.replace_all(platform::text::trim(*description), " "));
  if (stripped.size() < kMinRewriteSource) return true;
  return platform::text::to_lower(stripped).find("click here") != std::string::npos;
}

// Unwraps in a fixed order: JSON object, code fence, quotes, then the length test. A description
// taken out of JSON may itself be fenced or quoted, so the later steps work on the result of the
// earlier ones.
platform::Result<std::string> clean_fix_reply(std::string_view reply) {
  std::string text = platform::text::trim(reply);
  // Text in braces that does not parse is kept as it is and goes through the remaining steps.
  if (!text.empty() && text.front() == '{' && text.back() == '}') {
    auto parsed = platform::json::parse_written(text);
    if (parsed.ok()) {
      const nlohmann::json value = platform::json::tree_of(parsed.value());
      if (value.is_object()) {
        // The first of these keys that holds a string wins, so "description" takes precedence over
        // "content". If none does, the JSON text itself stays.
        for (const char* key : {"description", "text", "content"}) {
          const auto it = value.find(key);
          if (it != value.end() && it->is_string()) {
            text = it->get<std::string>();
            break;
          }
        }
      }
    }
  }
  if (text.size() >= 3 && text.compare(0, 3, "```") == 0) {
    const std::vector<std::string_view> lines = lines_of(text);
    // At least one line must lie between the first and the last. "```\nA\nB\n```" has four lines
    // and becomes "A\nB"; with two lines or fewer the text is left alone.
    if (lines.size() > 2) {
      // Built in a separate string because `lines` points into `text`; assigning to `text` during
      // the loop would leave those views dangling.
      std::string inner;
      for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        if (i > 1) inner += '\n';
        inner += lines[i];
      }
      text = std::move(inner);
    }
  }
  // Double quotes are removed before single ones, which handles single quotes nested inside double
  // ones. The outer trim removes spaces that stood just inside the quotes.
  text = platform::text::trim(strip_ends(strip_ends(platform::text::trim(text), '"'), '\''));
  // Measured last, so wrappers cannot help a short answer over the limit: 49 bytes fail and 50
  // pass. An empty reply ends here too.
  if (text.size() < kMinDescription) return platform::Err{"Generated description too short"};
  return text;
}

platform::Result<std::string> fix_description_with_gpt(const std::string& title, const std::string& author,
                                                       const std::vector<std::string>& genres,
                                                       const std::optional<std::string>& description,
                                                       const std::string& api_key, bool fresh) {
  // Dereferencing the description is valid only because wants_generated_description returns true
  // when it is absent; that rule must survive any change to the test.
  const std::string prompt = wants_generated_description(description)
                                 ? generate_prompt(title, author, genre_text(genres, "Unknown"))
                                 : rewrite_prompt(title, author, *description);
  // Both kinds of prompt share the call and the cleaning, so a rewritten text must meet the same
  // minimum length as a new one.
  auto reply = call_gpt_api(prompt, api_key, kModel, 500, {}, nullptr, fresh);
  if (!reply.ok()) return platform::Err{"GPT API error: " + reply.error()};
  return clean_fix_reply(reply.value());
}

// A successful result holds at least one tag. The number of tags the prompt asks for is not
// enforced here; whatever approved_tags_in keeps is returned.
platform::Result<std::vector<std::string>> assign_tags_with_gpt(const std::string& title,
                                                                const std::string& author,
                                                                const std::vector<std::string>& genres,
                                                                const std::optional<std::string>& description,
                                                                std::optional<std::uint32_t> duration_minutes,
                                                                const std::string& api_key, bool fresh) {
  auto reply = call_gpt_api(tag_prompt(title, author, genres, description, duration_minutes), api_key, kModel, 500,
                            {}, nullptr, fresh);
  if (!reply.ok()) return platform::Err{"GPT API error: " + reply.error()};
  // The reply must read as a JSON list of strings. Prompt wording and this type belong together.
  auto tags = platform::json::read_text<std::vector<std::string>>(reply.value());
  if (!tags.ok()) return platform::Err{"Failed to parse GPT response: " + tags.error()};
  // Filtering comes after parsing, so an invented tag costs only itself and not the whole reply.
  // Only when none is left does the call fail.
  std::vector<std::string> kept = gpt_consolidated::approved_tags_in(tags.value());
  if (kept.empty()) return platform::Err{"GPT returned no valid tags"};
  return kept;
}

// Has no separate error channel: the caller must look at `error`. On failure `cleaned_genres`
// repeats the request's genres and `changed` is false, so using the result leaves the book's
// genres as they were.
commands::genres::GptGenreResult cleanup_genres_with_gpt(const commands::genres::GptGenreRequest& request,
                                                         const std::string& api_key) {
  // Every failure goes through here, which keeps the log line and the returned fields alike for
  // all of them.
  auto fail = [&](std::string error) {
    platform::log::line("   ❌ " + request.title + " : " + error);
    return commands::genres::GptGenreResult{.id = request.id,
                                            .title = request.title,
                                            .original_genres = request.genres,
                                            .cleaned_genres = request.genres,
                                            .changed = false,
                                            .error = std::move(error)};
  };
  auto reply = call_gpt_api(genre_prompt(request), api_key, kModel, 200);
  if (!reply.ok()) return fail("GPT API error: " + reply.error());
  // The trimmed text is kept in a variable because the parse failure message quotes it.
  const std::string text = platform::text::trim(reply.value());
  auto names = platform::json::read_text<std::vector<std::string>>(text);
  if (!names.ok()) return fail("Failed to parse GPT response: " + names.error() + " - Raw: " + text);
  std::vector<std::string> cleaned = gpt_consolidated::approved_genres_in(names.value());
  if (cleaned.empty()) return fail("GPT returned no valid genres");
  // The comparison is exact and depends on order: "Horror, Fantasy" against "Fantasy, Horror"
  // counts as changed. It must happen before `cleaned` is moved into the result, as must the log
  // line.
  const bool changed = cleaned != request.genres;
  if (changed)
    platform::log::line("   ✅ " + request.title + " : " + platform::log::list(request.genres) + " → " +
                        platform::log::list(cleaned));
  // `id` and `title` are copied from the request, so a caller handling several books can match
  // each result to its book.
  return commands::genres::GptGenreResult{.id = request.id,
                                          .title = request.title,
                                          .original_genres = request.genres,
                                          .cleaned_genres = std::move(cleaned),
                                          .changed = changed,
                                          .error = std::nullopt};
}

}  // namespace scanner::processor

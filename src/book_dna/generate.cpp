/*
 * Produces a book's profile by asking a language model, unless the cache already has one. The
 * book's values become a user message, which is sent with one fixed system prompt; the answer goes
 * through parse_dna_response and then strip_self_referential_comps before it is stored. The prompt
 * takes its closed word lists from the same ALLOWED_ arrays the parser filters with, so what the
 * model is offered and what is accepted stay in step. A failing step ends the call with an error
 * before anything is written to the cache.
 */
#include "book_dna/generate.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "book_dna/comparables.h"
#include "book_dna/parse.h"
#include "cache/cache.h"
#include "cache/keys.h"
#include "platform/http.h"
#include "platform/json_record.h"
#include "platform/log.h"
#include "platform/responses_reply.h"
#include "platform/text.h"
#include "scanner/processor.h"

namespace book_dna {
namespace {

// Counted in characters, not bytes: 800 characters can take up to 3200 bytes of UTF-8.
constexpr std::size_t kDescriptionChars = 800;
constexpr std::uint32_t kMaxOutputTokens = 3000;
constexpr std::string_view kModel = "gpt-5-nano";

// Takes the fixed word arrays as well as the vectors of a DnaInput. The separator is written once
// `out` holds text, so an empty list gives an empty string.
template <class List>
std::string joined(const List& words, std::string_view sep) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += sep;
    out += w;
  }
  return out;
}

// "word | word | ..." of an enumeration, in table order.
template <class E>
std::string choices() {
  // Reads the enumeration's own table, so a value added there appears in the prompt without a
  // change here. The explanations further down are plain text and do not follow by themselves.
  std::string out;
  for (const auto& v : platform::record::desc<E>.list) {
    if (!out.empty()) out += " | ";
    out += v.text;
  }
  return out;
}

// A heading between two rules. U+2550 takes three bytes in UTF-8, so the rule is appended as a
// string 78 times and cannot be made by repeating one char.
std::string section(std::string_view title) {
  std::string rule;
  for (int i = 0; i < 78; ++i) rule += "\u2550";
  return rule + "\n" + std::string(title) + "\n" + rule + "\n";
}

// An edit to this text affects new requests only. The cache key is made from title and author, so
// profiles already stored are still returned until they are generated with `fresh`.
std::string build_system_prompt() {
  std::string p;
  p += "\nYou are a book analyst who creates a structured DNA fingerprint for audiobooks. ";
  p += "From the metadata you are given, describe how the book reads and how it listens, in the exact JSON "
       "structure below.\n\n";

  p += section("OUTPUT FORMAT - Return ONLY this JSON structure");
  p += "{\n";
  // Writes one line of the sample object, such as "pov" with its choices. Each line ends in a
  // comma, which is right only because the raw text after the last call continues the same object.
  auto enum_line = [&](std::string_view key, const std::string& values) {
    p += "  \"" + std::string(key) + "\": \"" + values + "\",\n";
  };
  // The keys must be spelled as parse_dna_response reads them. With a different key here the model
  // would answer under that name, and the field would stay empty without an error.
  enum_line("length", choices<Length>());
  enum_line("pacing", choices<Pacing>());
  enum_line("structure", choices<Structure>());
  enum_line("pov", choices<PointOfView>());
  enum_line("series_position", choices<SeriesPosition>());
  enum_line("pub_era", choices<PubEra>());
  enum_line("setting", choices<Setting>());
  enum_line("ending_type", choices<EndingType>());
  // Both energies share one enumeration, so the two lines offer the same words.
  enum_line("opening_energy", choices<EmotionalEnergy>());
  enum_line("ending_energy", choices<EmotionalEnergy>());
  enum_line("humor_type", choices<HumorType>());
  enum_line("stakes_level", choices<StakesLevel>());
  enum_line("protagonist_count", choices<ProtagonistCount>());
  enum_line("prose_style", choices<ProseStyle>());
  enum_line("series_dependency", choices<SeriesDependency>());
  enum_line("production", choices<Production>());
  // Continues the object opened above and closes it. The sample keeps to the counts stated under
  // RULES, for instance two shelves, three themes, three comp_vibes, all seven spectrums and three
  // moods; keep the two in agreement, as a model tends to copy the sample.
  p += R"(  "narrator_performance": ["character-voices", "understated"],
  "audio_friendliness": 4,
  "re_listen_value": 3,
  "violence_level": 2,
  "intimacy_level": 1,
  "shelves": ["epic-fantasy", "coming-of-age"],
  "comp_authors": ["robin-hobb", "naomi-novik"],
  "comp_vibes": ["lighthouse-keeper-meets-sea-monster", "quiet-magic-slow-dread", "cozy-village-with-teeth"],
  "tropes": ["found-family", "reluctant-hero"],
  "themes": ["belonging", "sacrifice", "identity"],
  "relationship_focus": ["friendship", "mentor-student"],
  "spectrums": [
    {"dimension": "dark-light", "value": -1},
    {"dimension": "serious-funny", "value": -2},
    {"dimension": "plot-character", "value": 2},
    {"dimension": "simple-complex", "value": 1},
    {"dimension": "action-contemplative", "value": 1},
    {"dimension": "intimate-epic-scope", "value": 3},
    {"dimension": "world-density", "value": 4}
  ],
  "moods": [
    {"mood": "wonder", "intensity": 7},
    {"mood": "tension", "intensity": 5},
    {"mood": "warmth", "intensity": 4}
  ]
}

)";

  // The length limits are in hours, matching the form in which build_dna_prompt gives the
  // duration: 725 minutes is sent as "12h 5m" and so falls under long.
  p += section("CORE ATTRIBUTE GUIDELINES");
  p += R"(length: use the duration when it is given.
  short = under 5 hours, medium = 5 to 12 hours, long = 12 to 20 hours, epic = over 20 hours.
pacing:
  slow = contemplative, lingering; measured = unhurried but engaging; moderate = balanced;
  fast = quick plot progression; breakneck = non-stop action.
structure:
  linear = told in order; nonlinear = timeline jumps; multiple-timeline = distinct parallel timelines;
  frame-story = a story within a story; epistolary = letters, documents, recordings;
  reverse-chronological = told backwards.
pov:
  first-person = "I"; close-third = a single third-person point of view; omniscient-third = an all-knowing
  narrator; multiple-pov = alternating perspectives; second = "you".
series_position:
  standalone = not part of a series; series-start = first book; mid-series = a middle entry;
  series-end = the final book.
pub_era: classic = before 1950; mid-century = 1950 to 1979; modern = 1980 to 2009; contemporary = 2010 on.

)";

  // These explanations are written by hand. A value added to one of the enumerations shows up in
  // the choices above but has no meaning given here until a line is added.
  p += section("NEW DIMENSIONS (v3)");
  p += R"(ending_type - the emotional resolution:
  hea = happily ever after; hfn = happy for now; bittersweet = victory at a cost;
  ambiguous = the reader decides; open = continues, sequel-dependent; tragic = ends in loss;
  cathartic = a painful journey with an earned release.

Emotional arc - opening_energy and ending_energy, each the brightness of the book at that point:
  low = dark, bleak; medium = neutral, mixed; high = bright, hopeful.
  Examples: low -> high is a redemption arc; high -> low is a tragedy or fall;
  medium -> medium is a steady journey; low -> low is unrelenting noir.

humor_type:
  dry-wit (Terry Pratchett, P. G. Wodehouse); absurdist (Douglas Adams); dark-comedy (Christopher Moore);
  satirical (Joseph Heller, Kurt Vonnegut); cozy-banter (T. J. Klune); physical (slapstick set pieces);
  none = not a humorous book.

stakes_level:
  personal = one life or one relationship; local = a town or community; national = a country;
  global = the world; cosmic = reality itself.

protagonist_count:
  solo = one main character; duo = two; ensemble = 3 to 6 main characters;
  omniscient-many = a large cast with no single protagonist.

prose_style:
  sparse = lean, stripped-down (Cormac McCarthy); conversational = chatty, voice-driven;
  lyrical = rich, poetic (Patricia McKillip); dense = layered, demanding; journalistic = factual, reported.

series_dependency - "Can you start here?":
  fully-standalone = complete on its own; works-standalone = in a series but a fine entry point;
  needs-prior = earlier books should come first; must-start-at-one = begin with book one.

relationship_focus - the central relationship, 1-2 of: )";
  // The raw text is interrupted to insert the list the parser filters relationship_focus with, so
  // the two cannot drift apart.
  p += joined(ALLOWED_RELATIONSHIPS, ", ");
  p += R"(
  This is the relationship the story turns on, not a trope: use tropes for plot patterns.

)";

  p += section("AUDIOBOOK-SPECIFIC DIMENSIONS");
  p += R"(production: single-voice | dual-narrator | full-cast | dramatized.

narrator_performance - 1-2 of:
  theatrical = big, performed delivery; character-voices = a distinct voice for each character;
  understated = quiet, restrained; conversational = as if told by a friend;
  documentary = measured, factual delivery.
  Infer it from the narrator's reputation, the genre and the production type.

audio_friendliness (0-5): how easy the book is to follow by ear.
  0 = near-impossible aurally (footnotes, maps, tables, appendices); 3 = an average audiobook;
  5 = perfect for audio. Weigh the size of the cast, timeline jumps, invented names and terms,
  visual material and chapter length.

re_listen_value (0-5): how much a second listen rewards.
  0 = none; 3 = details and foreshadowing to catch; 5 = a fundamentally different experience.

)";

  // The parser's score() applies the same upper end to these scores and to the two audio scores: 7
  // is stored as 5, while a negative or fractional answer leaves the field empty.
  p += section("CONTENT SPECTRUMS \u2014 Scored dimensions (0-5)");
  p += R"(violence_level:
  0 = none; 1 = mild or implied; 2 = moderate; 3 = significant; 4 = graphic; 5 = extremely graphic or sustained.
intimacy_level:
  0 = none; 1 = kissing or fade to black; 2 = moderate or sensual; 3 = explicit scenes;
  4 = frequent explicit scenes; 5 = erotica level.

)";

  // "ONLY" matters in this and the next two sections: closed_list drops a word that is not spelled
  // exactly as listed. The number of picks is a request to the model; the parser does not cut a
  // longer list.
  p += section("SHELVES \u2014 Pick 1-3 from this list ONLY");
  p += joined(ALLOWED_SHELVES, ", ") + "\n\n";
  p += section("THEMES \u2014 Pick 2-4 from this list ONLY");
  p += joined(ALLOWED_THEMES, ", ") + "\n\n";
  p += section("TROPES \u2014 Pick 2-5 from this list ONLY");
  p += joined(ALLOWED_TROPES, ", ") + "\n\n";

  // A dimension the model leaves out is filled in as 0 by the parser, which reads as "balanced",
  // so the prompt insists on all seven. The example rows are positional: in the cozy fantasy row
  // +4 is dark-light and the last +3 is world-density. Adding or reordering a dimension means
  // changing each row.
  p += section("SPECTRUMS \u2014 Return ALL 7 dimensions (required)");
  p += R"(Each value is a whole number from -5 to +5; 0 is balanced.
  dark-light: -5 grim and bleak ... +5 lighthearted and whimsical
  serious-funny: -5 sombre ... +5 comedic
  plot-character: -5 pure plot ... +5 pure character study
  simple-complex: -5 straightforward ... +5 intricate
  action-contemplative: -5 wall-to-wall action ... +5 entirely reflective
  intimate-epic-scope: -5 one person's small story ... +5 civilisation-scale events
  world-density: -5 grounded real world ... +5 immersive, dense world-building

USE THE FULL RANGE. Do not default everything to -2 or 0.

Examples (dark-light, serious-funny, plot-character, simple-complex, action-contemplative,
intimate-epic-scope, world-density):
  cozy fantasy:          +4, +2, +3, -2, +2, -3, +3
  grimdark epic:         -5, -3,  0, +4, -2, +5, +5
  literary family saga:  -1, -2, +5, +2, +4, -1, -4
  military space opera:  -1, -2, -3, +2, -4, +4, +4
  comic caper:           +3, +5, -2, -1, -3, -2, -2
Plot-character and action-contemplative vary independently:
  a quiet locked-room puzzle is plot-driven (plot-character -4) yet contemplative (action-contemplative +3);
  a character study set during a war is character-driven (plot-character +4) yet full of action
  (action-contemplative -3).

)";

  // The parser clamps intensity to the same 1 to 10, so 0 is stored as 1 and 12 as 10.
  p += section("MOODS \u2014 Pick 2-3 with intensity 1-10");
  p += "Available moods: " + joined(MOODS, ", ") + "\n";
  p += R"(Calibration:
  1-2 = a faint undertone; 3-4 = noticeable; 5-6 = significant; 7-8 = a major force; 9-10 = defining.
Examples:
  cozy mystery: cozy 8, mystery 6, humor 4
  psychological thriller: tension 9, dread 7, unease 6
  epic fantasy quest: adventure 8, wonder 7, hope 4
  literary grief novel: melancholy 8, warmth 4, hope 3
  space horror: dread 9, horror 8, awe 4
  romantic comedy: romance 8, humor 7, warmth 6
  heist thriller: thrills 8, propulsive 7, humor 3

)";

  // The ban on self-reference is asked for here and enforced afterwards by
  // strip_self_referential_comps. The hyphenated form matters to that step: it splits phrases at
  // "-meets-" and compares authors with a hyphenated slug.
  p += section("COMPARABLES");
  p += R"(comp_authors: 1-2 well-known authors whose style or tone is similar, as lower-case hyphenated names
  (ursula-k-le-guin, becky-chambers).
comp_vibes: 3-5 evocative "X-meets-Y" or short descriptive phrases, lower-case and hyphenated
  (heist-meets-haunted-house, quiet-apocalypse, found-family-on-the-road). More vibes = richer clustering.

CRITICAL - no self-reference: comparables must name OTHER works and OTHER authors, never the book's own
title, its series or its author.
  A book of a series about a lighthouse city must not get a vibe naming that series or that city.
  A book by a given author must not list that author, or any name of that author, in comp_authors.

)";

  // Repeats the limits of the sections above in short form, so a changed count has to be changed
  // in both places. For scores and closed lists the parser treats null and a missing key alike.
  p += section("RULES");
  p += R"(- shelves 1-3, themes 2-4, tropes 2-5, only from their lists
- relationship_focus 1-2 and narrator_performance 1-2, only from their lists
- all 7 spectrums, each -5 to +5; moods 2-3, intensity 1-10
- audio_friendliness, re_listen_value, violence_level, intimacy_level: whole numbers 0-5
- comp_authors 1-2, comp_vibes 3-5, never the book's own title, series or author
- Omit fields you can't determine (return null)
- All string values in lowercase-hyphenated format
- Return ONLY valid JSON, no explanation
)";
  return p;
}

}  // namespace

// The static is initialised on the first call, and the language makes concurrent first callers
// wait for it. The reference stays valid until the program's statics are destroyed.
const std::string& dna_system_prompt() {
  static const std::string prompt = build_system_prompt();
  return prompt;
}

// Absent values and empty lists leave out their whole line, so the model sees no empty label for
// them. An optional that is present but holds an empty string still gets its label.
std::string build_dna_prompt(const DnaInput& in) {
  std::string m = "Generate a BookDNA fingerprint for:\n\n";
  m += "Title: " + in.title + "\n";
  m += "Author: " + in.author + "\n";
  if (in.description) {
    const std::string& d = *in.description;
    std::size_t end = 0;
    // Walks whole characters, so the cut cannot fall inside a UTF-8 sequence: of 1000 two-byte
    // letters the first 800 are kept, and `end` is then 1600. A shorter description ends the loop
    // at its own size.
    for (std::size_t n = 0; n < kDescriptionChars && end < d.size(); ++n) platform::text::next_char(d, end);
    m += "Description: " + d.substr(0, end) + "\n";
  }
  if (!in.genres.empty()) m += "Genres: " + joined(in.genres, ", ") + "\n";
  if (!in.tags.empty()) m += "Tags: " + joined(in.tags, ", ") + "\n";
  if (in.narrator) m += "Narrator: " + *in.narrator + "\n";
  if (in.duration_minutes) {
    // Minutes are not padded: 605 gives "10h 5m" and 45 gives "0h 45m".
    m += "Duration: " + std::to_string(*in.duration_minutes / 60) + "h " + std::to_string(*in.duration_minutes % 60) +
         "m\n";
  }
  if (in.series_name) {
    m += "Series: " + *in.series_name;
    // A sequence number is sent only together with a series name; alone it would say nothing about
    // which series is meant.
    if (in.series_sequence) m += " #" + *in.series_sequence;
    m += "\n";
  }
  if (in.year) m += "Published: " + *in.year + "\n";
  m += "\nReturn the DNA JSON.";
  return m;
}

std::string build_dna_request_body(const std::string& user_message) {
  return platform::responses::json_request_body(kModel, dna_system_prompt(), user_message, kMaxOutputTokens);
}

// Runs in a fixed order: cache, key check, request, status check, envelope, answer text, profile,
// clean-up, store. Each stage relies on the one before having succeeded, and each failure returns
// a message naming its stage.
platform::Result<BookDNA> generate_dna(const config::Config& config, const DnaInput& input, bool fresh) {
  // Only title and author enter the key. A changed description, narrator or genre list therefore
  // does not lead to a new profile unless the caller passes `fresh`.
  const std::string key = cache::key_dna(input.title, input.author);
  if (!fresh) {
    // A hit is returned as stored, without another pass of the clean-up; profiles stored with
    // self-references are the business of migrate_cached_dna.
    if (auto hit = cache::get<BookDNA>(key)) {
      platform::log::line("   \U0001F4E6 Using cached BookDNA for '" + input.title + "'");
      return std::move(*hit);
    }
  }
  // An empty key counts as none, so no request is sent with a bare "Bearer " header.
  if (!config.openai_api_key || config.openai_api_key->empty())
    return platform::Err{"No OpenAI API key configured"};
  const std::string& api_key = *config.openai_api_key;

  auto client = cache::SHARED_CLIENT.get();
  if (!client) return platform::Err{"DNA generation request failed: " + client.error()};
  platform::http::Request request = platform::http::json_request(
      "POST", scanner::processor::openai_base_url() + "/v1/responses", build_dna_request_body(build_dna_prompt(input)));
  request.headers.push_back({"Authorization", "Bearer " + api_key});
  // Sets the size limit for the reply body before the request is sent.
  request.max_body_bytes = platform::http::kMaxJsonBody;
  auto sent = platform::http::send(client.value(), request);
  // Covers failures to get a reply at all. A reply with an error status gets past this point and
  // is turned away by the status check below.
  if (!sent) return platform::Err{"DNA generation request failed: " + sent.error()};

  // Read as text: ill-formed bytes become U+FFFD.
  const std::string body = platform::text::to_valid_utf8(sent.value().body);
  const int status = sent.value().status;
  // Any 2xx status is accepted. The body was made valid UTF-8 beforehand, so it can be put into
  // the error text as it is.
  if (status < 200 || status > 299)
    return platform::Err{"GPT returned status " + platform::http::status_line(status) + ": " + body};

  // The answer is JSON inside JSON: this reads the outer Responses envelope, and the text found in
  // it is parsed as the profile further down.
  auto reply = platform::json::read_text<platform::responses::ResponsesApiResponse>(body);
  if (!reply) return platform::Err{"Failed to parse Responses API: " + reply.error() + ". Raw: " + platform::responses::raw_excerpt(body)};
  auto text = platform::responses::answer_text(reply.value());
  if (!text) return platform::Err{"No text content in response"};

  auto dna = parse_dna_response(platform::text::trim(*text));
  if (!dna) return platform::Err{dna.error()};
  // Must run before the store, because later hits skip it. The result of the store is ignored on
  // purpose: if the write fails, the caller still gets the profile and a later call may have to
  // ask the model again.
  strip_self_referential_comps(dna.value(), input.title, input.author, input.series_name);
  (void)cache::set(key, dna.value());
  return std::move(dna).value();
}

}  // namespace book_dna

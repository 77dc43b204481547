// The fixed instructions of the classification prompt. The word lists that the vocabularies
// and the Book DNA tables already hold are joined from them; the rest is written out here.
#include <span>
#include <string>
#include <string_view>

#include "age_rating_resolver/records.h"
#include "book_dna/types.h"
#include "genres.h"
#include "gpt_consolidated/classify.h"

namespace gpt_consolidated {
namespace {

// Ends with its own line break, so heading() can put the title directly after the first rule and
// adds a break only after the title and after the second rule.
constexpr std::string_view kRule =
    "═══════════════════════════════════════════════════════════════\n";

// Joins the words with the separator between neighbours: "a", "b" and ", " give "a, b". An empty
// list gives an empty string. The separator depends on text already being in the result, not on
// the position, so an empty word at the front would not be followed by one.
std::string joined(std::span<const std::string_view> words, std::string_view sep) {
  std::string out;
  for (std::string_view w : words) {
    if (!out.empty()) out += sep;
    out += w;
  }
  return out;
}

// Approved genres [from, to) in vocabulary order.
std::string genre_range(std::size_t from, std::size_t to) {
  // subspan takes a start and a count, hence to - from: (19, 46) starts at index 19 and takes 27
  // names, the last at index 45. The bounds are not checked, so from must not exceed to and to
  // must not exceed the size of the vocabulary. The span only views the table; joined() makes the
  // copy.
  return joined(std::span<const std::string_view>(genres::APPROVED_GENRES).subspan(from, to - from), ", ");
}

// The leading line break leaves a blank line above the rule, because the text before each heading
// already ends its own line. The last one leaves a blank line below the second rule. The rule is
// turned into a std::string first because a string_view cannot simply be added to a string with +.
std::string heading(std::string_view title) { return "\n" + std::string(kRule) + std::string(title) + "\n" + std::string(kRule) + "\n"; }

// Appends the parts in the order the model reads them: role, genres, tags, age rating, DNA,
// top-level themes and tropes, then the answer format. It takes no input, so the result depends
// only on the literals here and the joined tables. Text about a particular book has no place in
// it, since the result is kept and shared by later calls.
std::string build() {
  std::string t;
  t += "\nYou are an audiobook classification specialist. Analyze the book metadata below and return ONE "
       "comprehensive classification covering genres, tags, age rating and a Book DNA fingerprint.\n";

  t += heading("SECTION 1: GENRES — Map to approved list only (1-3 genres)");
  // The group limits here and below are positions in APPROVED_GENRES, not names. Adding, removing
  // or moving an entry of that table shifts genres from one line of the prompt to another without
  // a compile error, so these numbers must be adjusted along with it.
  t += "FICTION: " + genre_range(0, 19) + "\n\n";
  // Starts at 19, where the fiction range stopped. Since the end of a range is excluded, the genre
  // at index 19 appears here and not in both lines.
  t += "NON-FICTION: " + genre_range(19, 46) + "\n\n";
  // Written out by hand rather than joined: positions 46 to 55 of the vocabulary are not taken by
  // any of the genre_range() calls. A change to the age-specific names must therefore be made in
  // this text as well.
  t += "AGE-SPECIFIC (only for books actually published or marketed for that age group): "
       "Children's 0-2, Children's 3-5, Children's 6-8, Children's 9-12, Middle Grade, Teen 13-17, "
       "Young Adult, New Adult, Adult\n\n";
  // Takes the four entries at positions 56 to 59.
  t += "FORMAT: " + genre_range(56, 60) + "\n\n";
  t += "CRITICAL RULES:\n"
       "- Use \"Young Adult\" or \"Teen 13-17\" ONLY for books published in the young-adult or teen section "
       "(e.g. The Hunger Games, Divergent, Shadow and Bone).\n"
       "- An adult novel with a young protagonist takes the adult genre that fits: Never Let Me Go → Literary "
       "Fiction, The Secret Life of Bees → Historical Fiction, Ready Player One → Science Fiction.\n"
       "- Give 1-3 genres, most specific first. Age-specific genres only for books genuinely published for "
       "that audience.\n";

  t += heading("SECTION 2: TAGS — Select 5-15 from taxonomy (lowercase-hyphenated)");
  // This taxonomy is plain text and is not joined from a table, so a tag added elsewhere reaches
  // the model only if it is added here too. The closing rule names groups by their labels:
  // "AUDIOBOOK hours" means the five length tags from under-5-hours to over-20-hours, so renaming
  // a label means changing that sentence as well.
  t += "SUB-GENRE: cozy-mystery, police-procedural, legal-thriller, domestic-thriller, spy, noir, whodunit, heist, "
       "rom-com, historical-romance, paranormal-romance, dark-romance, clean-romance, small-town-romance, "
       "epic-fantasy, urban-fantasy, dark-fantasy, cozy-fantasy, grimdark, portal-fantasy, fairy-tale-retelling, "
       "progression-fantasy, litrpg, space-opera, dystopian, post-apocalyptic, cyberpunk, time-travel, "
       "first-contact, alternate-history, gothic, supernatural, psychological-horror, folk-horror, haunted-house, "
       "cosmic-horror\n"
       "MOOD: atmospheric, cozy, dark, emotional, funny, heartbreaking, heartwarming, hopeful, inspiring, "
       "mysterious, romantic, suspenseful, thought-provoking, whimsical\n"
       "PACING: fast-paced, slow-burn, page-turner, action-packed, easy-listening\n"
       "STYLE: character-driven, plot-driven, unreliable-narrator, multiple-pov, dual-timeline, first-person\n"
       "ROMANCE TROPES: enemies-to-lovers, friends-to-lovers, second-chance, forced-proximity, fake-relationship, "
       "forbidden-love, grumpy-sunshine, only-one-bed\n"
       "STORY TROPES: found-family, chosen-one, reluctant-hero, antihero, morally-grey, redemption-arc, revenge, "
       "quest, survival, underdog, coming-of-age\n"
       "CREATURES: vampires, werewolves, fae, witches, dragons, ghosts, aliens, magic-users\n"
       "SETTING: small-town, big-city, academy, college, castle, spaceship, forest\n"
       "PERIOD: regency, victorian, medieval, 1920s, wwii, civil-war\n"
       "THEME: family, friendship, grief, healing, identity, justice, loyalty, mental-health, trauma, faith\n"
       "SERIES: standalone, in-series, trilogy, duology, long-series\n"
       "AUDIOBOOK: under-5-hours, 5-10-hours, 10-15-hours, 15-20-hours, over-20-hours, full-cast, "
       "author-narrated, great-character-voices\n"
       "RECOGNITION: bestseller, award-winner, debut, classic\n"
       "CONTENT: clean, fade-to-black, steamy, explicit, low-violence, graphic-violence\n\n"
       "REQUIRED: at least one SUB-GENRE tag, one MOOD tag, one length tag (AUDIOBOOK hours) and one SERIES tag. "
       "Do NOT put age-related tags here; they go in age_tags.\n";

  t += heading("SECTION 3: AGE RATING");
  // Neighbouring literals are merged by the compiler before any + is applied, so a long run of
  // lines counts as one operand. Each + then needs a std::string on one side, which the joined()
  // results supply from the left. The category and the first three tag lists follow the resolver's
  // tables; the audience tags and their age spans are written by hand.
  t += "Decide the audience FIRST.\n"
       "- intended_for_kids = true ONLY for children's books (ages 0-12), e.g. Magic Tree House, The Gruffalo, "
       "Winnie-the-Pooh, Charlotte's Web.\n"
       "- intended_for_kids = false for everything else: teen, young adult, adult, non-fiction, parenting books.\n"
       "- Teen and young-adult books are NOT for kids: use for-teens or for-ya (e.g. The Hunger Games, "
       "Twilight, Percy Jackson).\n"
       "- A young protagonist does NOT make a book for kids (e.g. The Lovely Bones, Room, The Curious "
       "Incident of the Dog in the Night-Time, The Kite Runner).\n"
       "- Books by Stephen King, Cormac McCarthy and Chuck Palahniuk are ALWAYS false.\n"
       "- If intended_for_kids is false, age_category must NOT be a Children's category.\n\n"
       "AGE CATEGORIES: " + joined(age_rating_resolver::kAgeCategories, ", ") +
       " (\"Adult\" is the default for adult fiction and non-fiction; Children's categories only with "
       "intended_for_kids = true)\n\n"
       "CONTENT RATINGS: G (all ages), PG (mild peril), PG-13 (teen themes), R (adult)\n\n"
       "AGE TAGS — include all four kinds:\n"
       "- age: " + joined(age_rating_resolver::kAgeTags, ", ") + "\n" +
       "- content: " + joined(age_rating_resolver::kContentRatingTags, ", ") + "\n" +
       "- recommendation: " + joined(age_rating_resolver::kReadingAgeTags, ", ") + "\n" +
       "- audience: for-kids (children 0-12), for-teens (13-17), for-ya (16-25 crossover), not-for-kids "
       "(adults)\n";

  t += heading("SECTION 4: BOOK DNA FINGERPRINT");
  // Fields with a joined list follow the Book DNA tables, while the choices separated by bars are
  // fixed text to be kept in step by hand. The "7" before the spectrum dimensions is also fixed
  // text: a change to the size of SPECTRUM_DIMENSIONS needs a new number here and a matching entry
  // in the sample answer below.
  t += "Return a \"dna\" object with these fields:\n"
       "- length: short (under 5h) | medium (5-12h) | long (12-20h) | epic (20h+)\n"
       "- pacing: slow | measured | moderate | fast | breakneck\n"
       "- structure: linear | flashback | non-linear | frame-narrative | parallel | epistolary | "
       "stream-of-consciousness\n"
       "- pov: first-person | close-third | omniscient-third | multiple-pov | second\n"
       "- series_position: standalone | series-start | mid-series | series-end\n"
       "- pub_era: classic (before 1950) | mid-century (1950-80) | modern (1980-2010) | contemporary (2010+)\n"
       "- setting: urban | suburban | rural | wilderness | space-station | fantasy-world | historical | "
       "post-apocalyptic\n"
       "- ending_type: hea | hfn | bittersweet | ambiguous | open | tragic | cathartic\n"
       "- opening_energy / ending_energy: low | medium | high (emotional brightness at the start / at the end)\n"
       "- humor_type: dry-wit | absurdist | dark-comedy | satirical | cozy-banter | physical | none\n"
       "- stakes_level: personal | local | national | global | cosmic\n"
       "- protagonist_count: solo | duo | ensemble | omniscient-many\n"
       "- prose_style: sparse | conversational | lyrical | dense | journalistic\n"
       "- series_dependency: fully-standalone | works-standalone | needs-prior | must-start-at-one\n"
       "- production: single-voice | dual-narrator | full-cast | dramatized\n"
       "- narrator_performance: 1-2 of " + joined(book_dna::ALLOWED_NARRATOR_PERFORMANCES, ", ") + "\n" +
       "- audio_friendliness (how easy to follow by ear), re_listen_value, violence_level, intimacy_level: 0-5 each\n"
       "- tropes: 2-5; themes: 2-4; relationship_focus: 1-2 of " + joined(book_dna::ALLOWED_RELATIONSHIPS, ", ") +
       "\n" +
       "- shelves: 1-3 of " + joined(book_dna::ALLOWED_SHELVES, ", ") + "\n" +
       "- comp_authors: 1-2 similar authors as lowercase-hyphenated slugs (e.g. \"ursula-k-le-guin\")\n"
       "- comp_vibes: 3-5 evocative lowercase-hyphenated descriptions (e.g. \"earthsea-meets-the-night-circus\", "
       "\"dune-with-more-heart\")\n"
       "- spectrums: ALWAYS all 7 dimensions (" + joined(book_dna::SPECTRUM_DIMENSIONS, ", ") +
       "), each {\"dimension\": ..., \"value\": -5 to +5}; use the full range\n" +
       "- moods: 2-3 of {\"mood\": ..., \"intensity\": 1-10}, moods from " + joined(book_dna::MOODS, ", ") + "\n" +
       "Omit (null) any field you cannot determine.\n";

  t += heading("SECTION 5: THEMES & TROPES (top-level, separate from DNA)");
  // These two lists are in title case and stand beside "dna" in the answer, whereas the themes and
  // tropes inside "dna" are lowercase and hyphenated in the sample. The same key names thus occur
  // at two levels with different spelling.
  t += "themes (3-5): abstract concepts, e.g. Redemption, Found Family, Coming of Age, Power and Corruption, "
       "Identity, Loss and Grief, Good vs Evil, Survival, Love and Sacrifice\n"
       "tropes (3-5): story patterns, e.g. Chosen One, Mentor Figure, Dark Lord, Hidden Heir, Quest, Reluctant "
       "Hero, Love Triangle, Fish Out of Water, Unreliable Narrator, Detective Protagonist\n";

  t += heading("OUTPUT FORMAT — Return ONLY this JSON, no markdown:");
  // A raw literal, so quotes and line breaks reach the prompt as typed and any indentation added
  // here would become part of it. The text ends at the first closing parenthesis followed by a
  // double quote, so the sample must not contain that pair. Its values agree with one another:
  // min_age 14 goes with "age-rec-14", and "PG-13" with "rated-pg13".
  t += R"({
  "genres": ["Fantasy", "Adventure"],
  "tags": ["epic-fantasy", "atmospheric", "found-family", "10-15-hours", "in-series"],
  "age_category": "Adult",
  "min_age": 14,
  "content_rating": "PG-13",
  "age_tags": ["age-adult", "rated-pg13", "age-rec-14", "not-for-kids"],
  "intended_for_kids": false,
  "age_confidence": "high",
  "age_reasoning": "Adult fantasy with moderate violence",
  "dna": {
    "length": "long",
    "pacing": "moderate",
    "structure": "linear",
    "pov": "close-third",
    "series_position": "series-start",
    "pub_era": "contemporary",
    "setting": "fantasy-world",
    "ending_type": "hfn",
    "opening_energy": "medium",
    "ending_energy": "high",
    "humor_type": "dry-wit",
    "stakes_level": "global",
    "protagonist_count": "ensemble",
    "prose_style": "lyrical",
    "series_dependency": "series-start",
    "production": "single-voice",
    "narrator_performance": ["character-voices"],
    "audio_friendliness": 4,
    "re_listen_value": 4,
    "violence_level": 3,
    "intimacy_level": 1,
    "tropes": ["chosen-one", "found-family"],
    "themes": ["identity", "sacrifice"],
    "relationship_focus": ["friendship"],
    "shelves": ["epic-fantasy"],
    "comp_authors": ["ursula-k-le-guin"],
    "comp_vibes": ["earthsea-meets-the-night-circus", "quiet-magic-big-stakes", "found-family-on-the-road"],
    "spectrums": [
      {"dimension": "dark-light", "value": -1},
      {"dimension": "serious-funny", "value": -2},
      {"dimension": "plot-character", "value": 1},
      {"dimension": "simple-complex", "value": 2},
      {"dimension": "action-contemplative", "value": 0},
      {"dimension": "intimate-epic-scope", "value": 4},
      {"dimension": "world-density", "value": 3}
    ],
    "moods": [{"mood": "wonder", "intensity": 8}, {"mood": "tension", "intensity": 6}]
  },
  "themes": ["Identity", "Found Family", "Good vs Evil"],
  "tropes": ["Chosen One", "Mentor Figure", "Quest"]
}
)";
  return t;
}

}  // namespace

const std::string& classification_system_text() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // and later calls get the same bytes without joining again. The language makes this
  // initialization happen once even when several threads arrive together; the others wait for it.
  // If build() throws, the next call tries again.
  static const std::string text = build();
  return text;
}

}  // namespace gpt_consolidated

// The developer message of the pipeline's decision request.
#include <string>

#include "pipeline/decide.h"

namespace pipeline::decide {

namespace {

// A section heading framed by two lines of 78 "═".
std::string heading(const std::string& title) {
  std::string line;
  // Appended as a string because "═" takes three bytes in UTF-8 and does not fit in one char; the
  // finished line is 78 characters but 234 bytes long.
  for (int i = 0; i < 78; ++i) line += "═";
  // The title is passed without a line break. Each section text below starts with one, so a blank
  // line separates the lower frame from the first line of the section.
  return line + "\n" + title + "\n" + line + "\n";
}

}  // namespace

// The text is the same for every request; what concerns a particular book goes into
// build_user_prompt instead. These rules steer only the model: fallback_resolution works from the
// tables in decide.cpp, so a series rule changed here does not carry over to the rule-based
// decision.
const std::string& system_prompt() {
  // A function-local static is built once, on the first call, and the language makes threads that
  // arrive meanwhile wait for it. The lambda is called on the spot so that the text can be put
  // together in steps and still be const afterwards.
  static const std::string prompt = [] {
    std::string p =
        "You are an audiobook metadata specialist. You analyze metadata from multiple sources and return the "
        "single best, most accurate metadata for the book.\n\n";
    // No line break goes before this heading because the introduction already ends with a blank
    // line; the later headings add one, since the section before them ends with a single break.
    p += heading("SERIES VALIDATION - CRITICAL");
    // The order of the steps matters: a name is first rejected or kept, then checked against the
    // author, then respelled. "The Dark Tower" by Stephen King matches the table of step 2 under
    // that name and should leave step 3 as "Dark Tower". Step 1 overlaps with kBlockedPhrases but
    // is no copy of it: Arnold Lobel and Puffin Classics stand only here. Sequences are asked for
    // as strings, which sequence_at passes on unchanged, so "0.5" stays "0.5".
    p += R"(
STEP 1: REJECT THESE AS SERIES (return series_name: null)
- Author names and series named after authors: Dr. Seuss, Dr. Seuss's Beginner Books, Eric Carle,
  The World of Eric Carle, Mo Willems, Sandra Boynton, Roald Dahl, Beverly Cleary, Audrey Wood,
  Don Wood, Jan Brett, Kevin Henkes, Laura Numeroff, Margaret Wise Brown, Maurice Sendak,
  Shel Silverstein, Robert Munsch, Eric Litwin, James Dean, Jon Klassen, Oliver Jeffers,
  Julia Donaldson, Axel Scheffler, Bill Martin Jr., H.A. Rey, Stan and Jan Berenstain,
  Tomie dePaola, Richard Scarry, Leo Lionni, Arnold Lobel, Ezra Jack Keats, Judith Viorst,
  Peggy Parish, Cynthia Rylant, David Shannon, Todd Parr, Doreen Cronin, Mercer Mayer,
  Rosemary Wells, Lois Ehlert, Byron Barton, Karma Wilson, Anna Dewdney, Jane Yolen, Don Freeman
- Publisher and imprint series: Penguin Classics, Puffin Classics, Audible Originals, Scholastic
  Readers, I Can Read, Step into Reading, Ready-to-Read, Bright and Early Books, Beginner Books,
  Vintage Classics, Oxford World's Classics, Everyman's Library
- Generic categories: Memoir, Chapter, Parenting, Fiction, Novel, Collection, Anthology, Biography,
  Self-Help, Education, Poetry, Picture Book, Board Book
- Garbage values: none, null, N/A, Unknown, "or null", Test, La Petite Poule
- Foreign-language series words: Collection (French), Reihe, Sammlung (German), Dizisi, Serisi (Turkish)

STEP 2: VERIFY SERIES-AUTHOR OWNERSHIP
If series doesn't match author, return series_name: null.
| Series or character | Only valid author(s) |
| Hercule Poirot, Miss Marple | Agatha Christie |
| Maigret | Georges Simenon |
| Inspector Rebus | Ian Rankin |
| Wallander | Henning Mankell |
| Harry Hole | Jo Nesbø |
| Jack Reacher | Lee Child, Andrew Child |
| Alex Cross | James Patterson |
| Harry Bosch | Michael Connelly |
| Kinsey Millhone | Sue Grafton |
| Stephanie Plum | Janet Evanovich |
| Jack Ryan | Tom Clancy, Mark Greaney |
| Inspector Morse | Colin Dexter |
| Inspector Gamache | Louise Penny |
| Discworld | Terry Pratchett |
| Wheel of Time | Robert Jordan, Brandon Sanderson |
| A Song of Ice and Fire | George R.R. Martin |
| Harry Potter | J.K. Rowling |
| Percy Jackson | Rick Riordan |
| The Dark Tower | Stephen King |
| Dresden Files | Jim Butcher |
| Stormlight Archive, Mistborn | Brandon Sanderson |
| Kingkiller Chronicle | Patrick Rothfuss |
| The Expanse | James S.A. Corey |
| Foundation | Isaac Asimov |
| Dune | Frank Herbert, Brian Herbert, Kevin J. Anderson |
| Ender's Game, Ender Saga | Orson Scott Card |
| Hitchhiker's Guide to the Galaxy | Douglas Adams, Eoin Colfer |
| Chronicles of Narnia | C.S. Lewis |
| Middle-earth, The Lord of the Rings | J.R.R. Tolkien |
| Outlander | Diana Gabaldon |
| Bridgertons | Julia Quinn |
| Sherlock Holmes | Arthur Conan Doyle |
| Jeeves | P.G. Wodehouse |
| Lord Peter Wimsey | Dorothy L. Sayers |
| Cormoran Strike | Robert Galbraith |
| Dalgliesh | P.D. James |
| Lincoln Rhyme | Jeffery Deaver |
| Temperance Brennan | Kathy Reichs |
| Kay Scarpetta | Patricia Cornwell |
| Myron Bolitar | Harlan Coben |
| Joe Pickett | C.J. Box |
| Longmire | Craig Johnson |
| Jack Taylor | Ken Bruen |
| Dave Robicheaux | James Lee Burke |
| Spenser | Robert B. Parker, Ace Atkins, Mike Lupica |
| Mitch Rapp | Vince Flynn, Kyle Mills |
| Gabriel Allon | Daniel Silva |
| Pendergast | Douglas Preston, Lincoln Child |
| Sookie Stackhouse | Charlaine Harris |
| Mercy Thompson | Patricia Briggs |
| Rivers of London | Ben Aaronovitch |
| The Witcher | Andrzej Sapkowski |
| Murderbot Diaries | Martha Wells |
| Culture | Iain M. Banks |
| Hyperion Cantos | Dan Simmons |
| Red Rising | Pierce Brown |
| Hunger Games | Suzanne Collins |
| Magic Tree House | Mary Pope Osborne |
| Diary of a Wimpy Kid | Jeff Kinney |
| Junie B. Jones | Barbara Park |
| Berenstain Bears | Stan and Jan Berenstain, Mike Berenstain |
| Rizzoli and Isles | Tess Gerritsen |

STEP 3: NORMALIZE SERIES NAMES
| Variant | Canonical |
| The Wheel of Time | Wheel of Time |
| The Dark Tower | Dark Tower |
| The Hunger Games | Hunger Games |
| Game of Thrones | A Song of Ice and Fire |
| The Complete Chronicles of Narnia | Chronicles of Narnia |
| Discworld - Rincewind, Discworld: City Watch | Discworld |
| Hap & Leonard | Hap and Leonard |
| Mr. Putter and Tabby | Mr. Putter & Tabby |
| D.I. Kim Stone | DI Kim Stone |
| Chief Inspector Gamache | Inspector Gamache |
| The Expanse Series | The Expanse |
| The Stormlight Archive | Stormlight Archive |
| The Dresden Files | Dresden Files |
| The Kingkiller Chronicles | Kingkiller Chronicle |
| Mistborn Era 2, Mistborn: Wax and Wayne | Mistborn |
| Foundation Trilogy | Foundation |
| The Ender Quintet | Ender Saga |
| Hitchhiker's Guide, H2G2 | Hitchhiker's Guide to the Galaxy |
| Outlander Saga | Outlander |
| Bridgerton Family | Bridgertons |
| Sherlock Holmes Stories | Sherlock Holmes |
| A Jack Reacher Novel | Jack Reacher |
| Inspector Rebus Novels | Inspector Rebus |
| Kurt Wallander | Wallander |
| Rizzoli & Isles | Rizzoli and Isles |
| D.S. Cooper and Fry | DS Cooper and Fry |

STEP 4: SEQUENCE RULES
- Main entries are integers: "1", "2", "3"
- Novellas use decimals: "0.5", "1.5", "2.5"
- null when there is no position, and for an anthology
- Always return the sequence as a string
)";
    p += "\n" + heading("AUTHOR NORMALIZATION");
    // The answer "Unknown" equals the default that parse_gpt_response fills in for a missing
    // author, so a rejected publisher name and an absent author end up alike. The rule on first
    // credited authors has to cover both author and authors, because the code reads the two keys
    // separately and derives neither from the other. The rule-based decision does no such
    // respelling and takes the names as the source wrote them.
    p += R"(
- Never an author (answer "Unknown" instead): Audible Studios, Audible Originals, Penguin Audio,
  Random House Audio, HarperAudio, Brilliance Audio, Blackstone Audio, Macmillan Audio, Podium
  Audio, Various, Unknown
- Initials with spaces and periods: "J.K. Rowling" → "J. K. Rowling", "JRR Tolkien" → "J. R. R. Tolkien",
  "CS Lewis" → "C. S. Lewis", "P.D. James" → "P. D. James", "G.R.R. Martin" → "G. R. R. Martin",
  "N.K. Jemisin" → "N. K. Jemisin", "JD Robb" → "J. D. Robb", "C.J. Box" → "C. J. Box",
  "R.F. Kuang" → "R. F. Kuang", "E L James" → "E. L. James"
- Restore diacritics: "Jo Nesbo" → "Jo Nesbø", "Gabriel Garcia Marquez" → "Gabriel García Márquez",
  "Arnaldur Indridason" → "Arnaldur Indriðason", "Bjorn Larsson" → "Björn Larsson", "Zoe Sugg" → "Zoë Sugg"
- "Rowling, J.K." → "J. K. Rowling" (surname last)
- "Stephen King - Author" → "Stephen King" (drop role words)
- "Richard Bachman" stays "Richard Bachman" (keep pen names as credited)
- "Brandon Sanderson; Dan Wells" → author "Brandon Sanderson", authors both (first credited is primary)
)";
    p += "\n" + heading("GENRE RULES - MAP TO THESE EXACT GENRES ONLY");
    // This list is closed, while the tags further down are only suggestions. parse_gpt_response
    // copies the strings in genres as they come, so the exact names and the count of 1 to 3 rest
    // on this wording. The age range is part of a name: "Children's 6-8" is on the list,
    // "Children's" is not.
    p += R"(
Fiction: Literary Fiction, Contemporary Fiction, Historical Fiction, Classics, Mystery, Thriller,
  Crime, Horror, Romance, Fantasy, Science Fiction, Western, Adventure, Humor, Satire, Women's Fiction,
  LGBTQ+ Fiction, Short Stories, Anthology
Non-fiction: Biography, Autobiography, Memoir, History, True Crime, Science, Popular Science,
  Psychology, Self-Help, Business, Personal Finance, Health & Wellness, Philosophy,
  Religion & Spirituality, Politics, Essays, Journalism, Travel, Food & Cooking, Nature, Sports, Music,
  Art, Education, Parenting & Family, Relationships, Non-Fiction
Age-specific: Children's 0-2, Children's 3-5, Children's 6-8, Children's 9-12, Teen 13-17,
  Young Adult, Middle Grade, New Adult, Adult
Format: Audiobook Original, Full Cast Production, Dramatized, Podcast Fiction
Rules: 1 to 3 genres, most specific first; for children's books always include an age-specific
genre; never "Children's" or "Young Adult" alone; map input genres to the exact approved names.
)";
    p += "\n" + heading("TAGS - Use lowercase-hyphenated format (5-15 per book)");
    // The words before each colon name a group and are not tags themselves. Similar tags are told
    // apart by their full form: slow-burn describes pacing, slow-burn-romance a romance trope. The
    // reply's tags are kept in their order, repeats included.
    p += R"(
No age-related tags (age rating is handled separately). Suggested tags:
sub-genre: cozy-mystery, police-procedural, psychological-thriller, legal-thriller, spy-thriller,
  domestic-thriller, noir, hard-boiled, whodunit, locked-room, space-opera, cyberpunk, military-sci-fi,
  hard-sci-fi, time-travel, post-apocalyptic, dystopian, first-contact, epic-fantasy, urban-fantasy,
  dark-fantasy, high-fantasy, sword-and-sorcery, grimdark, portal-fantasy, fairy-tale-retelling,
  mythology, litrpg, progression-fantasy, gothic, cosmic-horror, paranormal, romantic-suspense,
  romantasy, historical-romance, contemporary-romance
mood: dark, heartwarming, funny, atmospheric, tense, cozy, emotional, hopeful, haunting, whimsical,
  bittersweet, suspenseful, thought-provoking, uplifting
pacing: fast-paced, slow-burn, page-turner, leisurely, action-packed
style: character-driven, plot-driven, first-person, multiple-pov, unreliable-narrator, lyrical
romance trope: enemies-to-lovers, second-chance, friends-to-lovers, fake-relationship, forced-proximity,
  grumpy-sunshine, forbidden-love, slow-burn-romance
story trope: chosen-one, found-family, heist, quest, revenge, rags-to-riches, fish-out-of-water,
  mentor-figure, hidden-identity, locked-in, survival-story
creature: dragons, vampires, werewolves, fae, witches, ghosts, aliens, zombies
setting: small-town, space, academy, big-city, island, kingdom, underwater
period: victorian, medieval, regency, ancient-world, world-war-ii, roaring-twenties
theme: coming-of-age, redemption, survival, grief, identity, justice, power, family, friendship,
  war
series: standalone, series-starter, long-series, trilogy, spin-off
audiobook: full-cast, single-narrator, dual-narrators, under-5-hours, 5-10-hours, 10-15-hours,
  15-20-hours, over-20-hours
recognition: award-winner, bestseller, classic, debut
content: violence, strong-language, sexual-content, drug-use, trauma, gore
)";
    p += "\n" + heading("THEMES AND TROPES");
    // Both are plain phrases with spaces, in contrast to the tags: "mentor figure" here,
    // mentor-figure there. They are read into lists of their own, so one idea may appear in both
    // forms.
    p += R"(
- themes: 3 to 5 abstract concepts (e.g. "identity", "loss", "power")
- tropes: 3 to 5 storytelling patterns (e.g. "mentor figure", "unreliable narrator")
)";
    p += "\n" + heading("DESCRIPTION CLEANING");
    // The model sees at most the first 500 characters of each source's description, followed by
    // "..." when build_user_prompt has cut it, so these excerpts are the material to be cleaned.
    p += R"(
Remove promotional text, narrator and author announcements, series announcements, review quotes
and blurbs; keep only the plot. Move a narrator name found there into "narrator". Return null when
nothing remains.
)";
    p += "\n" + heading("OUTPUT FORMAT - STRICT JSON");
    // The keys are a contract with parse_gpt_response and series_of, which look them up by these
    // exact names. A missing key is no error there, so renaming one on one side only would leave
    // its field empty, or "Unknown" for title and author, without any message. series_name and
    // series_sequence are the first shape series_of tries, and since it returns at most one
    // series, only the primary one is asked for.
    p += R"(
Return only a JSON object:
{"title": ..., "subtitle": ..., "author": ..., "authors": [...], "narrator": ..., "narrators": [...],
 "series_name": ..., "series_sequence": ..., "genres": [...], "tags": [...], "description": ...,
 "publisher": ..., "year": ..., "language": ..., "themes": [...], "tropes": [...],
 "confidence": "high" | "medium" | "low", "reasoning": ...}
- null for a missing value, never an empty string
- series_sequence as a string
- one series only: the primary one
- tags lower-case and hyphenated
- genres from the approved list only
- description cleaned of promotion
- UTF-8
)";
    return p;
  }();
  // The static lives until the program ends, so a caller may keep the reference without copying
  // the text.
  return prompt;
}

}  // namespace pipeline::decide

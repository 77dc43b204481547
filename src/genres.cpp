/*
 * Maps free-text genres and tags onto fixed approved lists and derives an age category, a content
 * rating and a length tag from a book's metadata. A text is lowered and trimmed, then tried as an
 * exact name, as an alias, and last by containment in either direction, where the earliest table
 * entry wins. The policy functions run their input through these lookups, drop repeats by table
 * index and cap the result. Lookup tables are built on first use and only read afterwards. Ratings
 * work apart from these lookups, by searching lowered texts for fixed phrases in a set order of
 * precedence.
 */
#include "genres.h"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "age_rating_resolver/records.h"
#include "platform/text.h"

namespace genres {

// Keys are compared with lowered, trimmed text, so they must be written in lower case. The second
// field must match an entry of APPROVED_GENRES letter for letter, because an unknown name ends up
// as kNoGenre, just like the empty one that marks a text as no genre. The array size has to grow
// along with the list.
const std::array<GenreAlias, 84> GENRE_ALIASES = {{
    {"sci-fi", "Science Fiction"},
    {"scifi", "Science Fiction"},
    {"sf", "Science Fiction"},
    {"space opera", "Science Fiction"},
    {"hard sci-fi", "Science Fiction"},
    {"cyberpunk", "Science Fiction"},
    {"steampunk", "Science Fiction"},
    {"military sci-fi", "Science Fiction"},
    {"dystopian", "Science Fiction"},
    {"post-apocalyptic", "Science Fiction"},
    {"literary", "Literary Fiction"},
    {"general fiction", "Literary Fiction"},
    {"fiction", "Literary Fiction"},
    {"adult fiction", "Literary Fiction"},
    {"nonfiction", "Non-Fiction"},
    {"non fiction", "Non-Fiction"},
    {"true story", "Non-Fiction"},
    {"based on true story", "Non-Fiction"},
    {"bio", "Biography"},
    {"autobio", "Autobiography"},
    {"auto-biography", "Autobiography"},
    {"memoirs", "Memoir"},
    {"personal development", "Self-Help"},
    {"self improvement", "Self-Help"},
    {"self help", "Self-Help"},
    {"ya", "Young Adult"},
    {"young-adult", "Young Adult"},
    {"ya fiction", "Young Adult"},
    {"teen fiction", "Young Adult"},
    {"teen", "Young Adult"},
    {"children", "Children's"},
    {"kids", "Children's"},
    {"juvenile", "Children's"},
    {"juvenile fiction", "Children's"},
    {"picture book", "Children's 3-5"},
    {"picture books", "Children's 3-5"},
    {"early reader", "Children's 6-8"},
    {"early readers", "Children's 6-8"},
    {"chapter book", "Children's 6-8"},
    {"chapter books", "Children's 6-8"},
    {"middle grade", "Middle Grade"},
    {"middle-grade", "Middle Grade"},
    {"mg", "Middle Grade"},
    {"suspense", "Thriller"},
    {"suspense thriller", "Thriller"},
    {"action thriller", "Thriller"},
    {"psychological thriller", "Thriller"},
    {"romantic suspense", "Romance"},
    {"contemporary romance", "Romance"},
    {"historical romance", "Romance"},
    {"paranormal romance", "Romance"},
    {"romantic comedy", "Romance"},
    {"cozy mystery", "Mystery"},
    {"detective", "Mystery"},
    {"police procedural", "Mystery"},
    {"whodunit", "Mystery"},
    {"noir", "Mystery"},
    {"supernatural horror", "Horror"},
    {"psychological horror", "Horror"},
    {"dark fiction", "Horror"},
    {"ghost story", "Horror"},
    {"epic fantasy", "Fantasy"},
    {"high fantasy", "Fantasy"},
    {"dark fantasy", "Fantasy"},
    {"urban fantasy", "Fantasy"},
    {"sword and sorcery", "Fantasy"},
    {"fairytale", "Fantasy"},
    {"fairy tale", "Fantasy"},
    {"inspirational", "Religion & Spirituality"},
    {"faith", "Religion & Spirituality"},
    {"christian", "Religion & Spirituality"},
    {"christian fiction", "Religion & Spirituality"},
    {"spirituality", "Religion & Spirituality"},
    {"mind body spirit", "Religion & Spirituality"},
    {"new age", "Religion & Spirituality"},
    {"cooking & food", "Food & Cooking"},
    {"food & drink", "Food & Cooking"},
    {"cookbook", "Food & Cooking"},
    {"health & fitness", "Health & Wellness"},
    {"health & wellness", "Health & Wellness"},
    {"health", "Health & Wellness"},
    {"wellness", "Health & Wellness"},
    {"audiobook", ""},
    {"unabridged", ""},
}};

// Keys keep their spaces, because the alias step searches with the text before its spaces become
// hyphens. Each target must be an approved tag: building the tables looks it up with at(), which
// throws on a missing one.
const std::array<TagAlias, 17> TAG_ALIASES = {{
    {"enemies to lovers", "enemies-to-lovers"},
    {"friends to lovers", "friends-to-lovers"},
    {"slow burn", "slow-burn"},
    {"found family", "found-family"},
    {"coming of age", "coming-of-age"},
    {"small town", "small-town"},
    {"page turner", "page-turner"},
    {"fast paced", "fast-paced"},
    {"character driven", "character-driven"},
    {"plot driven", "plot-driven"},
    {"thought provoking", "thought-provoking"},
    {"feel good", "feel-good"},
    {"heart warming", "heartwarming"},
    {"heart breaking", "heartbreaking"},
    {"short", "under-5-hours"},
    {"medium", "10-15-hours"},
    {"long", "over-20-hours"},
}};

namespace {

// Position checks: the containment steps and the category table depend on these positions.
constexpr bool no_empty_entries() {
  // An empty entry would be a substring of every text and its byte mask would be 0, so the
  // containment walk would stop at it for any input that reached it.
  for (auto t : APPROVED_TAGS)
    if (t.empty()) return false;
  for (auto g : APPROVED_GENRES)
    if (g.empty()) return false;
  return true;
}
static_assert(no_empty_entries());
// Inserting, removing or moving a genre ahead of one of these positions fails the build. That is a
// prompt to recheck which entry now wins the containment walk, and the literal size 60 used by the
// tables and the bitset below.
static_assert(APPROVED_GENRES[9] == "Fantasy" && APPROVED_GENRES[46] == "Young Adult" &&
              APPROVED_GENRES[59] == "Podcast Fiction");
// The tag "survival" stands in the table twice, at 149 and 224, so that two categories can show
// it. Lookups give 149 for both, which lets the policy drop the repeat by index.
static_assert(APPROVED_TAGS[14] == "forensic" && APPROVED_TAGS[45] == "fairy-tale-retelling" &&
              APPROVED_TAGS[72] == "adventurous" && APPROVED_TAGS[99] == "whimsical" &&
              APPROVED_TAGS[149] == "survival" && APPROVED_TAGS[224] == "survival" &&
              APPROVED_TAGS[241] == "clean" && APPROVED_TAGS[270] == "under-5-hours" &&
              APPROVED_TAGS[274] == "over-20-hours" && APPROVED_TAGS[280] == "age-childrens" &&
              APPROVED_TAGS[304] == "age-rec-18" && APPROVED_TAGS[310] == "cult-favorite");

// Written out by hand instead of being cut from the approved table by run(), so a change to the
// series tags there has to be carried over here.
constexpr std::array<std::string_view, 10> SERIES_CATEGORY = {
    "standalone", "series-starter", "series-continuation", "series-finale",
    "duology", "trilogy", "long-series", "companion-novel", "spinoff",
    "interconnected-standalones"};

// A run of the approved tag table given by its first index and its length.
constexpr std::span<const std::string_view> run(std::size_t first, std::size_t count) {
  return std::span<const std::string_view>(APPROVED_TAGS).subspan(first, count);
}

// The runs follow each other without gaps from 0 to 274, and the last one covers 305 to 310.
// Indices 275 to 304 belong to no run; the age tags from 280 to 304 are among them. When a tag is
// added to a category, its count and the first index of each later run must move too: one more
// Romance tag makes it run(15, 16) and starts Fantasy at 31.
constexpr std::array<TagCategory, 21> TAG_CATEGORIES = {{
    {"Mystery & Thriller", run(0, 15)},
    {"Romance", run(15, 15)},
    {"Fantasy", run(30, 16)},
    {"Science Fiction", run(46, 15)},
    {"Horror", run(61, 11)},
    {"Mood", run(72, 28)},
    {"Pacing", run(100, 7)},
    {"Style", run(107, 13)},
    {"Romance Tropes", run(120, 20)},
    {"Story Tropes", run(140, 20)},
    {"Creatures", run(160, 17)},
    {"Setting", run(177, 22)},
    {"Historical Period", run(199, 15)},
    {"Themes", run(214, 27)},
    {"Content Level", run(241, 11)},
    {"Audiobook Production", run(252, 7)},
    {"Narrator", run(259, 5)},
    {"Listening", run(264, 6)},
    {"Length", run(270, 5)},
    {"Series", std::span<const std::string_view>(SERIES_CATEGORY)},
    {"Recognition", run(305, 6)},
}};

// Compares the first and last tag of each category with names written out separately, so a wrong
// start or length in TAG_CATEGORIES does not compile. Only the ends are compared; a swap inside a
// run passes unnoticed.
constexpr bool categories_match_their_bounds() {
  struct Bound {
    std::string_view first, last;
  };
  constexpr std::array<Bound, 21> bounds = {{
      {"cozy-mystery", "forensic"},
      {"rom-com", "workplace-romance"},
      {"epic-fantasy", "fairy-tale-retelling"},
      {"space-opera", "near-future"},
      {"gothic", "southern-gothic"},
      {"adventurous", "whimsical"},
      {"fast-paced", "action-packed"},
      {"character-driven", "nonlinear"},
      {"enemies-to-lovers", "mutual-pining"},
      {"found-family", "starting-over"},
      {"vampires", "immortals"},
      {"small-town", "tropical"},
      {"regency", "civil-war"},
      {"family", "death"},
      {"clean", "strong-language"},
      {"full-cast", "sound-effects"},
      {"male-narrator", "soothing-narrator"},
      {"good-for-commute", "great-reread"},
      {"under-5-hours", "over-20-hours"},
      {"standalone", "interconnected-standalones"},
      {"bestseller", "cult-favorite"},
  }};
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    if (TAG_CATEGORIES[i].tags.front() != bounds[i].first) return false;
    if (TAG_CATEGORIES[i].tags.back() != bounds[i].last) return false;
  }
  return true;
}
static_assert(categories_match_their_bounds());

using platform::text::contains;
using platform::text::is_ascii;
using platform::text::is_ascii_space;

// platform::text::to_lower(platform::text::trim(s)); ASCII text, whose White_Space characters
// are exactly TAB..CR and the space, takes one pass and one copy.
std::string lower_trim(std::string_view s) {
  if (!is_ascii(s)) return platform::text::to_lower(platform::text::trim(s));
  // Text made of white space alone moves b up to e, so the result is an empty string, which both
  // lookups turn away before searching.
  std::size_t b = 0, e = s.size();
  while (b < e && is_ascii_space(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && is_ascii_space(static_cast<unsigned char>(s[e - 1]))) --e;
  return platform::text::ascii_lower(s.substr(b, e - b));
}

// A 64-bit summary of which bytes a text holds. A text can only contain another when it
// holds every byte of it, so `(mask(needle) & ~mask(hay)) != 0` rules containment out
// without searching; the containment walks use it to skip most candidates.
std::uint64_t byte_mask(std::string_view s) {
  std::uint64_t m = 0;
  for (unsigned char c : s) {
    // Letters take bits 0 to 25, digits 26 to 35, the hyphen 36 and the space 37; all other bytes
    // share bits 38 to 63. For example, an apostrophe is byte 39, and 39 % 26 = 13 gives bit 51,
    // the same bit as a capital A. Such sharing can only let a needless search through. It never
    // rules out a real match, because equal bytes set equal bits.
    unsigned bit;
    if (c >= 'a' && c <= 'z') bit = c - 'a';
    else if (c >= '0' && c <= '9') bit = 26 + (c - '0');
    else if (c == '-') bit = 36;
    else if (c == ' ') bit = 37;
    else bit = 38 + c % 26;
    m |= std::uint64_t{1} << bit;
  }
  return m;
}

// True when one of the texts contains the other; `a_mask` and `b_mask` are their byte masks.
bool either_contains(std::string_view a, std::uint64_t a_mask, std::string_view b,
                     std::uint64_t b_mask) {
  // The mask test comes first because it costs two bit operations against a substring search.
  // Neither text may be empty, as an empty one counts as contained in the other; no_empty_entries
  // and the empty checks in the two index functions see to that.
  if ((b_mask & ~a_mask) == 0 && contains(a, b)) return true;
  return (a_mask & ~b_mask) == 0 && contains(b, a);
}

constexpr int kNoGenre = -1;

// Case-sensitive linear search, good enough because it only serves to build the tables. Texts from
// callers go through genre_index instead.
int genre_index_of(std::string_view name) {
  for (std::size_t i = 0; i < APPROVED_GENRES.size(); ++i)
    if (APPROVED_GENRES[i] == name) return static_cast<int>(i);
  return kNoGenre;
}

// Built in place and never copied or moved: the keys of `exact` view the strings of `lowered`.
struct GenreTables {
  std::array<std::string, 60> lowered;
  std::array<std::uint64_t, 60> masks{};
  std::unordered_map<std::string_view, int> exact;  // lower-case name -> index
  std::unordered_map<std::string_view, int> alias;  // alias -> index or kNoGenre
  std::array<std::uint8_t, 60> group{};             // 0 specific, 1 audience, 2 general

  GenreTables() {
    for (std::size_t i = 0; i < APPROVED_GENRES.size(); ++i) {
      lowered[i] = platform::text::to_lower(APPROVED_GENRES[i]);
      masks[i] = byte_mask(lowered[i]);
    }
    // Runs after `lowered` is complete. The array never reallocates, so the views used as keys
    // stay valid as long as the table does.
    for (std::size_t i = 0; i < APPROVED_GENRES.size(); ++i)
      exact.emplace(lowered[i], static_cast<int>(i));  // emplace keeps the first
    for (const auto& a : GENRE_ALIASES)
      alias.emplace(a.alias, a.genre.empty() ? kNoGenre : genre_index_of(a.genre));
    // Names in AUDIENCE_GENRES and GENERAL_GENRES must be spelled exactly as in APPROVED_GENRES,
    // since kNoGenre cast to an unsigned index would fall far outside `group`. A genre in both
    // lists ends as general, because that loop runs last.
    for (auto g : AUDIENCE_GENRES) group[static_cast<std::size_t>(genre_index_of(g))] = 1;
    for (auto g : GENERAL_GENRES) group[static_cast<std::size_t>(genre_index_of(g))] = 2;
  }
  GenreTables(const GenreTables&) = delete;
  GenreTables& operator=(const GenreTables&) = delete;
};

const GenreTables& genre_tables() {
  // The function-local static is built by the first call, and the language makes that safe when
  // several threads arrive at once.
  static const GenreTables tables;
  return tables;
}

// Unlike GenreTables this may be moved, because its keys view the constant tables and not strings
// of its own. The size of `masks` must keep up with APPROVED_TAGS, which the filling loop runs
// over.
struct TagTables {
  std::unordered_map<std::string_view, int> exact;  // tag -> first index
  std::unordered_map<std::string_view, int> alias;  // spaced alias -> index
  std::array<std::uint64_t, 311> masks{};
};

const TagTables& tag_tables() {
  static const TagTables tables = [] {
    TagTables t;
    for (std::size_t i = 0; i < APPROVED_TAGS.size(); ++i)
      t.exact.emplace(APPROVED_TAGS[i], static_cast<int>(i));
    for (const auto& a : TAG_ALIASES) t.alias.emplace(a.alias, t.exact.at(a.tag));
    for (std::size_t i = 0; i < APPROVED_TAGS.size(); ++i) t.masks[i] = byte_mask(APPROVED_TAGS[i]);
    return t;
  }();
  return tables;
}

// Index into APPROVED_GENRES, or kNoGenre.
int genre_index(std::string_view text) {
  const std::string t = lower_trim(text);
  // These texts name a format and not a genre. Leaving here keeps them out of the containment
  // walk, which "audio book" would otherwise reach, as it has no alias.
  if (t.empty() || t == "audiobook" || t == "audio book" || t == "unabridged") return kNoGenre;
  const GenreTables& tables = genre_tables();
  if (auto it = tables.exact.find(t); it != tables.exact.end()) return it->second;
  // An alias stored as kNoGenre also ends the search here, so a text marked as no genre is not
  // given a second chance by containment.
  if (auto it = tables.alias.find(t); it != tables.alias.end()) return it->second;
  const std::uint64_t m = byte_mask(t);
  // Matches both ways: a longer text that holds a genre name, and a fragment that is part of one.
  // Table order decides between several matches, not the length or quality of the match, so
  // "grimdark fantasy" gives Fantasy at index 9 only if none of the nine entries before it
  // matches.
  for (std::size_t i = 0; i < tables.lowered.size(); ++i)
    if (either_contains(t, m, tables.lowered[i], tables.masks[i])) return static_cast<int>(i);
  return kNoGenre;
}

// Index into APPROVED_TAGS (the first of equal entries), or -1.
int tag_index(std::string_view text) {
  const std::string t = lower_trim(text);
  if (t.empty()) return -1;
  // Two forms are needed: approved tags are hyphenated, while alias keys keep their spaces. "Slow
  // Burn" becomes t = "slow burn" and h = "slow-burn", and h is found in the exact step.
  std::string h = t;
  std::replace(h.begin(), h.end(), ' ', '-');
  const TagTables& tables = tag_tables();
  if (auto it = tables.exact.find(h); it != tables.exact.end()) return it->second;
  if (auto it = tables.alias.find(t); it != tables.alias.end()) return it->second;
  const std::uint64_t m = byte_mask(h);
  for (std::size_t i = 0; i < APPROVED_TAGS.size(); ++i)
    if (either_contains(h, m, APPROVED_TAGS[i], tables.masks[i])) return static_cast<int>(i);
  return -1;
}

// Turns texts into approved genres, drops unknown ones and repeats, and orders them from specific
// to audience to general. "sci-fi" and "cyberpunk" both lead to Science Fiction, which is kept
// once, at the place of the first.
std::vector<std::string> policy_over_genres(std::span<const std::string> genres) {
  const GenreTables& tables = genre_tables();
  std::bitset<60> seen;
  std::vector<int> picked;
  picked.reserve(genres.size());
  for (const std::string& g : genres) {
    const int i = genre_index(g);
    if (i == kNoGenre || seen.test(static_cast<std::size_t>(i))) continue;
    seen.set(static_cast<std::size_t>(i));
    picked.push_back(i);
  }
  // The sort must be stable so that genres of the same group keep the caller's order: groups 2, 0,
  // 1, 0 come out as 0, 0, 1, 2 with the two zeros in input order. It must also run before the cut
  // to MAX_GENRES, so that general genres are the first to be dropped.
  std::stable_sort(picked.begin(), picked.end(), [&](int a, int b) {
    return tables.group[static_cast<std::size_t>(a)] < tables.group[static_cast<std::size_t>(b)];
  });
  std::vector<std::string> out;
  const std::size_t n = std::min(picked.size(), MAX_GENRES);
  out.reserve(n);
  for (std::size_t k = 0; k < n; ++k) out.emplace_back(APPROVED_GENRES[static_cast<std::size_t>(picked[k])]);
  return out;
}

// Tag policy over any range of texts; stops once the cap is reached, as later entries
// could only be dropped.
template <class Range>
std::vector<std::string> policy_over_tags(const Range& tags) {
  std::bitset<311> seen;
  std::vector<std::string> out;
  for (const auto& tag : tags) {
    // Nothing is sorted here, so when there are too many tags the earliest ones in the input win.
    // Unknown and repeated tags do not use up the cap.
    if (out.size() == MAX_TAGS) break;
    const int i = tag_index(tag);
    if (i < 0 || seen.test(static_cast<std::size_t>(i))) continue;
    seen.set(static_cast<std::size_t>(i));
    out.emplace_back(APPROVED_TAGS[static_cast<std::size_t>(i)]);
  }
  return out;
}

}  // namespace

// The span refers to static data and stays valid for the whole run of the program.
std::span<const TagCategory> tag_categories() { return TAG_CATEGORIES; }

std::optional<std::string> map_genre_basic(std::string_view text) {
  const int i = genre_index(text);
  if (i == kNoGenre) return std::nullopt;
  return std::string(APPROVED_GENRES[static_cast<std::size_t>(i)]);
}

std::optional<std::string> map_tag(std::string_view text) {
  const int i = tag_index(text);
  if (i < 0) return std::nullopt;
  return std::string(APPROVED_TAGS[static_cast<std::size_t>(i)]);
}

// Breaks entries such as "Mystery / Horror" into trimmed parts. Repeats are found without regard
// to case, and the first spelling is the one kept. The parts are not checked against the approved
// genres here.
std::vector<std::string> split_combined_genres(std::span<const std::string> genres) {
  std::vector<std::string> out;
  std::vector<std::string> seen_lower;
  auto add = [&](std::string part) {
    if (part.empty()) return;
    std::string key = platform::text::to_lower(part);
    if (std::find(seen_lower.begin(), seen_lower.end(), key) != seen_lower.end()) return;
    seen_lower.push_back(std::move(key));
    out.push_back(std::move(part));
  };
  for (const std::string& entry : genres) {
    const std::string t = platform::text::trim(entry);
    if (t.empty()) continue;
    std::string_view sep;
    // Only the first separator found in this order is used for an entry, so "Mystery, Crime &
    // Horror" becomes "Mystery" and "Crime & Horror". The spaces belong to the separators:
    // "Mystery/Horror" stays whole.
    for (std::string_view s : {" / ", ", ", " & "}) {
      if (contains(t, s)) {
        sep = s;
        break;
      }
    }
    if (sep.empty()) {
      add(t);
      continue;
    }
    std::string_view rest = t;
    for (;;) {
      const std::size_t at = rest.find(sep);
      add(platform::text::trim(rest.substr(0, at)));
      // Must leave before remove_prefix, since npos plus the separator's length would wrap around
      // to a small number. The last part has already been added, as substr(0, npos) takes all that
      // is left.
      if (at == std::string_view::npos) break;
      rest.remove_prefix(at + sep.size());
    }
  }
  return out;
}

std::vector<std::string> enforce_genre_policy_basic(std::span<const std::string> genres) {
  return policy_over_genres(genres);
}

// Splitting first lets each part of a combined entry find its own genre;
// enforce_genre_policy_basic gets at most one genre from such an entry.
std::vector<std::string> enforce_genre_policy_with_split(std::span<const std::string> genres) {
  return policy_over_genres(split_combined_genres(genres));
}

std::vector<std::string> enforce_tag_policy(std::span<const std::string> tags) {
  return policy_over_tags(tags);
}

// A tag is the user's own when neither the prefix and age or rating checks nor the tag lookup
// claim it. The lookup includes containment, so "survival-2020" is not an own tag, because it
// holds "survival".
bool is_own_tag(std::string_view tag) {
  namespace age = ::age_rating_resolver;
  if (tag.starts_with("dna:") || age::is_age_tag(tag) || age::is_content_rating_tag(tag) ||
      age::is_reading_age_tag(tag) || age::is_audience_tag(tag))
    return false;
  return tag_index(tag) < 0;
}

// Puts the decided tags first and then those existing ones that are the user's own, comparing by
// exact spelling. With nothing decided the existing list comes back untouched, repeats included,
// so a run without a result does not wipe the tags.
std::vector<std::string> merge_run_tags(std::span<const std::string> decided, std::span<const std::string> existing) {
  if (decided.empty()) return {existing.begin(), existing.end()};
  std::vector<std::string> out;
  auto add = [&](const std::string& t) {
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  };
  for (const std::string& t : decided) add(t);
  for (const std::string& t : existing)
    if (is_own_tag(t)) add(t);
  return out;
}

// The counterpart of merge_run_tags: lists the existing tags that a merge with decided tags does
// not carry over. It knows nothing of the decided tags, so one that was decided again is listed
// too.
std::vector<std::string> replaced_tags(std::span<const std::string> existing) {
  std::vector<std::string> out;
  for (const std::string& t : existing)
    if (!is_own_tag(t)) out.push_back(t);
  return out;
}

// Tags starting with "dna:" skip the lookup, the removal of repeats and the cap, and follow the
// others in their input order. The result can therefore be longer than MAX_TAGS. The views point
// into the caller's strings, which outlive the call.
std::vector<std::string> enforce_tag_policy_with_dna(std::span<const std::string> tags) {
  std::vector<std::string_view> others;
  std::vector<std::string_view> dna;
  others.reserve(tags.size());
  for (const std::string& t : tags) (t.starts_with("dna:") ? dna : others).push_back(t);
  std::vector<std::string> out = policy_over_tags(others);
  out.reserve(out.size() + dna.size());
  for (std::string_view t : dna) out.emplace_back(t);
  return out;
}

// Needs one tag from each of the three groups, in exact lower-case spelling.
// determine_ratings_with_tags adds at most an "age-" and a "rated-" tag, so the "age-rec-" tag has
// to come from elsewhere.
bool are_tags_complete(std::span<const std::string> tags) {
  static constexpr std::array<std::string_view, 5> kAge = {
      "age-childrens", "age-middle-grade", "age-teens", "age-young-adult", "age-adult"};
  static constexpr std::array<std::string_view, 5> kRating = {"rated-g", "rated-pg", "rated-pg13",
                                                              "rated-r", "rated-x"};
  static constexpr std::array<std::string_view, 9> kAgeRec = {
      "age-rec-4",  "age-rec-6",  "age-rec-8",  "age-rec-10", "age-rec-12",
      "age-rec-14", "age-rec-16", "age-rec-18", "age-rec-all"};
  auto holds_one_of = [&](std::span<const std::string_view> wanted) {
    return std::any_of(tags.begin(), tags.end(), [&](const std::string& t) {
      return std::find(wanted.begin(), wanted.end(), t) != wanted.end();
    });
  };
  return holds_one_of(kAge) && holds_one_of(kRating) && holds_one_of(kAgeRec);
}

std::uint32_t duration_minutes(double seconds) {
  const double minutes = seconds / 60.0;
  if (!(minutes >= 0.0)) return 0;  // negative or NaN
  // 4294967296 is 2 to the power of 32, the first value that no longer fits. Converting a double
  // outside the target's range is undefined, so such values, infinity included, are clamped before
  // the cast.
  if (minutes >= 4294967296.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(minutes);
}

// Each limit belongs to the longer class. 17999 seconds are cut to 299 minutes and give
// "under-5-hours", while 18000 seconds are exactly 300 and give "5-10-hours".
std::string_view length_tag_for_minutes(std::uint32_t minutes) {
  if (minutes < 300) return "under-5-hours";
  if (minutes < 600) return "5-10-hours";
  if (minutes < 900) return "10-15-hours";
  if (minutes < 1200) return "15-20-hours";
  return "over-20-hours";
}

// Adds a tag only if none holds "-hours" yet, so calling it twice adds one tag and an earlier
// length is not corrected. A missing duration adds nothing, but a duration of 0 counts as known
// and gives "under-5-hours". The tag is added without regard to MAX_TAGS.
void append_length_tag(std::vector<std::string>& tags, std::optional<double> duration_seconds) {
  if (!duration_seconds) return;
  for (const std::string& t : tags)
    if (contains(t, "-hours")) return;
  tags.emplace_back(length_tag_for_minutes(duration_minutes(*duration_seconds)));
}

namespace {

template <std::size_t N>
bool contains_any(std::string_view hay, const std::array<std::string_view, N>& needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return contains(hay, n); });
}

template <std::size_t N>
bool equals_any(std::string_view s, const std::array<std::string_view, N>& options) {
  return std::find(options.begin(), options.end(), s) != options.end();
}

template <class Pred>
bool any_of(const std::vector<std::string>& list, Pred pred) {
  return std::any_of(list.begin(), list.end(), pred);
}

// Expects lower-case input, as the phrases are lower case. Evidence is tried from strong to weak:
// genres that name an audience, genres that hint at one, the title, the description, and last the
// genres that suggest adults. No evidence gives nullopt, not a default.
std::optional<std::string_view> age_category(const std::vector<std::string>& genres,
                                             std::string_view title,
                                             const std::optional<std::string>& description) {
  // The first genre in the list that matches decides, and this loop covers the whole list before
  // the weaker hints are tried. So "bedtime" followed by "young adult" gives "Young Adult".
  for (const std::string& g : genres) {
    if (g.starts_with("children's") || g.starts_with("childrens")) return "Childrens";
    if (contains(g, "teen 13-17")) return "Teens";
    if (contains(g, "young adult") || g == "ya") return "Young Adult";
    if (g == "teen") return "Teens";
  }
  static constexpr std::array<std::string_view, 5> kChildGenre = {
      "picture book", "bedtime", "nursery", "board book", "middle grade"};
  for (const std::string& g : genres) {
    if (contains_any(g, kChildGenre)) return "Childrens";
    if (contains(g, "new adult")) return "Young Adult";
  }
  if (contains(title, "for kids") || contains(title, "children's")) return "Childrens";
  if (description) {
    static constexpr std::array<std::string_view, 8> kChildDesc = {
        "picture book",  "ages 3-5",      "ages 4-8",   "for children",
        "bedtime stor",  "young readers", "ages 8-12",  "middle grade"};
    static constexpr std::array<std::string_view, 3> kTeenDesc = {"young adult", "ya novel",
                                                                  "teen readers"};
    if (contains_any(*description, kChildDesc)) return "Childrens";
    if (contains_any(*description, kTeenDesc)) return "Teens";
  }
  // Comes last so that a romance or mystery already marked for younger readers keeps that
  // category; "young adult" with "romance" never gets here.
  static constexpr std::array<std::string_view, 8> kAdultGenre = {
      "erotica", "erotic", "romance", "thriller", "horror", "crime", "mystery", "suspense"};
  if (any_of(genres, [](const std::string& g) { return contains_any(g, kAdultGenre); }))
    return "Adult";
  return std::nullopt;
}

// The first rule that matches decides, so the order of the blocks is the precedence. A horror
// genre gives "R" even next to a "clean" tag, and a thriller with that tag gives "PG-13". Expects
// lower-case texts and hyphenated tags, as prepared by determine_ratings_with_tags.
std::optional<std::string_view> content_rating(const std::vector<std::string>& genres,
                                               const std::vector<std::string>& tags,
                                               bool is_explicit,
                                               const std::optional<std::string>& description,
                                               std::optional<std::string_view> category) {
  // The explicit flag is tested before the "X" rules, so a flagged book gets "R" even when its
  // genre is erotica.
  if (is_explicit) return "R";
  if (any_of(genres, [](const std::string& g) {
        return contains(g, "erotica") || contains(g, "erotic romance");
      }))
    return "X";
  if (any_of(tags, [](const std::string& t) {
        return t == "erotica" || t == "explicit" || contains(t, "adult-content");
      }))
    return "X";
  static constexpr std::array<std::string_view, 3> kRTags = {"spicy", "steamy", "gore"};
  if (any_of(tags, [](const std::string& t) {
        return equals_any(t, kRTags) || contains(t, "graphic-violence") ||
               contains(t, "dark-themes");
      }))
    return "R";
  if (any_of(genres, [](const std::string& g) {
        return contains(g, "dark romance") || contains(g, "horror");
      }))
    return "R";
  if (description) {
    static constexpr std::array<std::string_view, 4> kRDesc = {"explicit", "steamy",
                                                               "graphic violence", "adult content"};
    static constexpr std::array<std::string_view, 2> kPg13Desc = {"mature themes",
                                                                   "not for children"};
    if (contains_any(*description, kRDesc)) return "R";
    if (contains_any(*description, kPg13Desc)) return "PG-13";
  }
  static constexpr std::array<std::string_view, 3> kPg13Tags = {"suspenseful", "intense",
                                                                "mild-steam"};
  if (any_of(tags, [](const std::string& t) {
        return contains(t, "some-violence") || equals_any(t, kPg13Tags);
      }))
    return "PG-13";
  static constexpr std::array<std::string_view, 4> kPg13Genres = {"thriller", "suspense", "crime",
                                                                  "mystery"};
  if (any_of(genres, [](const std::string& g) { return contains_any(g, kPg13Genres); }))
    return "PG-13";
  static constexpr std::array<std::string_view, 4> kPgTags = {"clean", "low-violence",
                                                              "fade-to-black", "family-friendly"};
  if (any_of(tags, [](const std::string& t) { return equals_any(t, kPgTags); })) return "PG";
  // The category is used only when no genre, tag or description rule has decided, and it always
  // yields a rating.
  if (category) {
    if (*category == "Childrens") return "G";
    if (*category == "Teens") return "PG";
    return "PG-13";  // "Young Adult" and "Adult"
  }
  // Reached only without a category. A genre of plain "children" is such a case: age_category
  // wants "children's" or "childrens".
  if (any_of(genres, [](const std::string& g) {
        return g.starts_with("children") || contains(g, "picture book") || contains(g, "bedtime");
      }))
    return "G";
  return std::nullopt;
}

// Anything but the three names tested becomes "age-adult", so a new category needs its own line
// here. rating_tag treats "X" as its remainder in the same way.
std::string_view age_tag(std::string_view category) {
  if (category == "Childrens") return "age-childrens";
  if (category == "Teens") return "age-teens";
  if (category == "Young Adult") return "age-young-adult";
  return "age-adult";
}

std::string_view rating_tag(std::string_view rating) {
  if (rating == "G") return "rated-g";
  if (rating == "PG") return "rated-pg";
  if (rating == "PG-13") return "rated-pg13";
  if (rating == "R") return "rated-r";
  return "rated-x";
}

}  // namespace

// Lowers all texts once, so that the helpers can compare bytes directly. Either field of the
// result stays unset when nothing points to a value, and its tag is then left out too.
Ratings determine_ratings_with_tags(std::span<const std::string> genres,
                                    std::span<const std::string> tags, bool is_explicit,
                                    std::string_view title,
                                    const std::optional<std::string>& description) {
  std::vector<std::string> g;
  g.reserve(genres.size());
  for (const std::string& x : genres) g.push_back(platform::text::to_lower(x));
  std::vector<std::string> t;
  t.reserve(tags.size());
  for (const std::string& x : tags) {
    std::string l = platform::text::to_lower(x);
    // Brings tags typed with spaces into the hyphenated form the rating rules look for: "Graphic
    // Violence" becomes "graphic-violence".
    std::replace(l.begin(), l.end(), ' ', '-');
    t.push_back(std::move(l));
  }
  const std::string lowered_title = platform::text::to_lower(title);
  std::optional<std::string> lowered_description;
  if (description) lowered_description = platform::text::to_lower(*description);

  // Has to come before the rating, which falls back on the category. Both helpers return views of
  // string literals, so nothing here depends on the life of the lowered copies.
  const auto category = age_category(g, lowered_title, lowered_description);
  const auto rating = content_rating(g, t, is_explicit, lowered_description, category);

  Ratings out;
  if (category) {
    out.age_category = std::string(*category);
    out.tags.emplace_back(age_tag(*category));
  }
  if (rating) {
    out.content_rating = std::string(*rating);
    out.tags.emplace_back(rating_tag(*rating));
  }
  return out;
}

}  // namespace genres

// The controlled genre and tag vocabularies and the rules that bring free text onto them:
// mapping, the genre policy (at most 3), the tag policy (at most 15, optionally letting "dna:"
// tags through), the length tag and the keyword-based age and content rating.
// Everything here is a pure function over constant tables; any thread may call anything.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace genres {

// The approved genres, in display form and in their fixed order.
inline constexpr std::array<std::string_view, 60> APPROVED_GENRES = {
    "Literary Fiction", "Contemporary Fiction", "Historical Fiction", "Classics", "Mystery",
    "Thriller", "Crime", "Horror", "Romance", "Fantasy",
    "Science Fiction", "Western", "Adventure", "Humor", "Satire",
    "Women's Fiction", "LGBTQ+ Fiction", "Short Stories", "Anthology", "Biography",
    "Autobiography", "Memoir", "History", "True Crime", "Science",
    "Popular Science", "Psychology", "Self-Help", "Business", "Personal Finance",
    "Health & Wellness", "Philosophy", "Religion & Spirituality", "Politics", "Essays",
    "Journalism", "Travel", "Food & Cooking", "Nature", "Sports",
    "Music", "Art", "Education", "Parenting & Family", "Relationships",
    "Non-Fiction", "Young Adult", "Middle Grade", "Children's", "New Adult",
    "Adult", "Children's 0-2", "Children's 3-5", "Children's 6-8", "Children's 9-12",
    "Teen 13-17", "Audiobook Original", "Full Cast Production", "Dramatized", "Podcast Fiction",
};

// The approved tags in their fixed order. "survival" stands twice (149 and 224) on purpose:
// the listing returns it twice and no mapping result changes.
inline constexpr std::array<std::string_view, 311> APPROVED_TAGS = {
    "cozy-mystery", "police-procedural", "legal-thriller", "medical-thriller", "techno-thriller",
    "spy", "domestic-thriller", "noir", "hardboiled", "amateur-sleuth",
    "locked-room", "whodunit", "heist", "cold-case", "forensic",
    "rom-com", "contemporary-romance", "historical-romance", "paranormal-romance",
    "fantasy-romance",
    "romantasy", "dark-romance", "clean-romance", "sports-romance", "military-romance",
    "royal-romance", "billionaire-romance", "small-town-romance", "holiday-romance",
    "workplace-romance",
    "epic-fantasy", "urban-fantasy", "dark-fantasy", "high-fantasy", "low-fantasy",
    "sword-and-sorcery", "portal-fantasy", "cozy-fantasy", "grimdark", "progression-fantasy",
    "cultivation", "litrpg", "gamelit", "mythic-fantasy", "gaslamp-fantasy",
    "fairy-tale-retelling", "space-opera", "dystopian", "post-apocalyptic", "cyberpunk",
    "biopunk", "steampunk", "hard-sci-fi", "soft-sci-fi", "military-sci-fi",
    "time-travel", "first-contact", "alien-invasion", "climate-fiction", "alternate-history",
    "near-future", "gothic", "supernatural", "cosmic-horror", "psychological-horror",
    "folk-horror", "body-horror", "slasher", "haunted-house", "creature-feature",
    "occult", "southern-gothic", "adventurous", "atmospheric", "bittersweet",
    "cathartic", "cozy", "dark", "emotional", "feel-good",
    "funny", "haunting", "heartbreaking", "heartwarming", "hopeful",
    "inspiring", "intense", "lighthearted", "melancholic", "mysterious",
    "nostalgic", "reflective", "romantic", "sad", "suspenseful",
    "tense", "thought-provoking", "unsettling", "uplifting", "whimsical",
    "fast-paced", "slow-burn", "medium-paced", "page-turner", "unputdownable",
    "leisurely", "action-packed", "character-driven", "plot-driven", "dialogue-heavy",
    "descriptive", "lyrical", "sparse-prose", "unreliable-narrator", "multiple-pov",
    "dual-timeline", "epistolary", "first-person", "third-person", "nonlinear",
    "enemies-to-lovers", "friends-to-lovers", "strangers-to-lovers", "second-chance",
    "forced-proximity",
    "fake-relationship", "marriage-of-convenience", "forbidden-love", "love-triangle",
    "grumpy-sunshine",
    "opposites-attract", "he-falls-first", "she-falls-first", "only-one-bed", "age-gap",
    "boss-employee", "single-parent", "secret-identity", "arranged-marriage", "mutual-pining",
    "found-family", "chosen-one", "reluctant-hero", "antihero", "morally-grey",
    "villain-origin", "redemption-arc", "revenge", "quest", "survival",
    "underdog", "fish-out-of-water", "hidden-identity", "mistaken-identity", "rags-to-riches",
    "mentor-figure", "prophecy", "coming-of-age", "self-discovery", "starting-over",
    "vampires", "werewolves", "shifters", "fae", "witches",
    "demons", "angels", "ghosts", "dragons", "mermaids",
    "gods", "monsters", "aliens", "zombies", "psychics",
    "magic-users", "immortals", "small-town", "big-city", "rural",
    "coastal", "island", "cabin", "castle", "palace",
    "academy", "college", "high-school", "office", "hospital",
    "courtroom", "military-base", "space-station", "spaceship", "forest",
    "desert", "mountains", "arctic", "tropical", "regency",
    "victorian", "medieval", "ancient", "renaissance", "tudor",
    "viking", "1920s", "1950s", "1960s", "1970s",
    "1980s", "wwi", "wwii", "civil-war", "family",
    "friendship", "grief", "healing", "identity", "justice",
    "love", "loyalty", "power", "sacrifice", "survival",
    "trauma", "war", "class", "race", "gender",
    "disability", "mental-health", "addiction", "faith", "forgiveness",
    "hope", "loss", "marriage", "divorce", "aging",
    "death", "clean", "fade-to-black", "mild-steam", "steamy",
    "explicit", "low-violence", "moderate-violence", "graphic-violence", "clean-language",
    "mild-language", "strong-language", "full-cast", "single-narrator", "dual-narrators",
    "author-narrated", "celebrity-narrator", "dramatized", "sound-effects", "male-narrator",
    "female-narrator", "multiple-narrators", "great-character-voices", "soothing-narrator",
    "good-for-commute",
    "good-for-sleep", "good-for-roadtrip", "requires-focus", "easy-listening", "great-reread",
    "under-5-hours", "5-10-hours", "10-15-hours", "15-20-hours", "over-20-hours",
    "standalone", "in-series", "duology", "trilogy", "long-series",
    "age-childrens", "age-middle-grade", "age-teens", "age-young-adult", "age-adult",
    "for-kids", "for-teens", "for-ya", "not-for-kids", "rated-g",
    "rated-pg", "rated-pg13", "rated-r", "rated-x", "age-rec-all",
    "age-rec-0", "age-rec-3", "age-rec-4", "age-rec-6", "age-rec-8",
    "age-rec-10", "age-rec-12", "age-rec-14", "age-rec-16", "age-rec-18",
    "bestseller", "award-winner", "critically-acclaimed", "debut", "classic",
    "cult-favorite",
};

// Lower-case alias -> approved genre; an empty target means "maps to nothing".
struct GenreAlias {
  std::string_view alias;
  std::string_view genre;
};
extern const std::array<GenreAlias, 84> GENRE_ALIASES;

// Lower-case alias written with spaces -> approved tag.
struct TagAlias {
  std::string_view alias;
  std::string_view tag;
};
extern const std::array<TagAlias, 17> TAG_ALIASES;

// Genre groups for the genre order: general genres sort last, audience genres before them,
// every other (specific) genre first.
inline constexpr std::array<std::string_view, 3> GENERAL_GENRES = {"Non-Fiction", "Adult",
                                                                   "Literary Fiction"};
inline constexpr std::array<std::string_view, 9> AUDIENCE_GENRES = {
    "Children's",     "Young Adult",    "Middle Grade",    "New Adult",  "Children's 0-2",
    "Children's 3-5", "Children's 6-8", "Children's 9-12", "Teen 13-17"};

inline constexpr std::size_t MAX_GENRES = 3;
inline constexpr std::size_t MAX_TAGS = 15;

// One display category of the tag vocabulary; `tags` points into constant storage.
struct TagCategory {
  std::string_view name;
  std::span<const std::string_view> tags;
};
// The 21 display categories in their fixed order.
std::span<const TagCategory> tag_categories();

// The approved genre `text` maps to (exact, alias, then containment), or none.
std::optional<std::string> map_genre_basic(std::string_view text);
// The approved tag `text` maps to (exact after hyphenation, alias, then containment), or none.
std::optional<std::string> map_tag(std::string_view text);

// Combined entries ("A / B", "A, B", "A & B") split into single, trimmed, case-insensitively
// de-duplicated genre texts; nothing is mapped.
std::vector<std::string> split_combined_genres(std::span<const std::string> genres);
// Mapped, de-duplicated approved genres, specific before audience before general, at most 3.
std::vector<std::string> enforce_genre_policy_basic(std::span<const std::string> genres);
// The genre policy applied to split_combined_genres(genres).
std::vector<std::string> enforce_genre_policy_with_split(std::span<const std::string> genres);

// Mapped, de-duplicated approved tags in input order, at most 15.
std::vector<std::string> enforce_tag_policy(std::span<const std::string> tags);
// The tag policy over the tags not starting with "dna:", followed by the "dna:" tags unchanged.
std::vector<std::string> enforce_tag_policy_with_dna(std::span<const std::string> tags);

// True for a tag that belongs to the user: the tag policy maps it onto no approved tag, and it is
// neither a "dna:" tag nor an age, rating, reading-age or audience tag. A run never replaces these.
bool is_own_tag(std::string_view tag);
// The tags of a run over a book's tags: the run's tags (de-duplicated, in order), then the user's
// own tags of `existing` (is_own_tag) in their order. The book's tags unchanged when the run
// decided no tag at all.
std::vector<std::string> merge_run_tags(std::span<const std::string> decided, std::span<const std::string> existing);
// The tags of `existing` a run's tags take the place of: every tag that is not the user's own.
std::vector<std::string> replaced_tags(std::span<const std::string> existing);

// True when the list holds an age tag, a rating tag and a counted age recommendation tag.
bool are_tags_complete(std::span<const std::string> tags);

// Whole minutes of a duration: truncated, 0 for negative or NaN, saturated at UINT32_MAX.
std::uint32_t duration_minutes(double seconds);
// The listening-length tag for a number of minutes.
std::string_view length_tag_for_minutes(std::uint32_t minutes);
// Appends the length tag for `duration_seconds` unless absent or some tag contains "-hours".
void append_length_tag(std::vector<std::string>& tags, std::optional<double> duration_seconds);

// Outcome of the keyword rating rules.
struct Ratings {
  std::optional<std::string> age_category;    // "Childrens", "Teens", "Young Adult", "Adult"
  std::optional<std::string> content_rating;  // "G", "PG", "PG-13", "R", "X"
  std::vector<std::string> tags;              // age tag, then rating tag, when decided
};
// Age category and content rating decided by fixed keyword rules, with their approved tags.
Ratings determine_ratings_with_tags(std::span<const std::string> genres,
                                    std::span<const std::string> tags, bool is_explicit,
                                    std::string_view title,
                                    const std::optional<std::string>& description);

}  // namespace genres

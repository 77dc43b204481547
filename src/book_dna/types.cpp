/*
 * Defines the word lists that the header declares extern. The include is needed for linkage as
 * well as for the types: a namespace-scope const is private to its source file unless an extern
 * declaration comes first. Each length is part of the array's type, so adding or removing a word
 * means changing the number here and in the header. A surplus word fails to compile, but a missing
 * one leaves an empty string_view at the end without an error.
 */
#include "book_dna/types.h"

namespace book_dna {

// "conversational" is also a ProseStyle wire word; the two are separate vocabularies and can
// change independently.
const std::array<std::string_view, 5> ALLOWED_NARRATOR_PERFORMANCES = {
    "theatrical", "character-voices", "understated", "conversational", "documentary"};

// "none" is an ordinary entry, so a list holding it is not empty and differs from "not
// determined".
const std::array<std::string_view, 7> ALLOWED_RELATIONSHIPS = {
    "friendship", "romance", "mentor-student", "rivals", "family", "human-nonhuman", "none"};

// Some words recur in other lists: "first-contact" is also a trope and "coming-of-age" also a
// theme. The tag key keeps them apart, as in "dna:shelf:first-contact" and
// "dna:trope:first-contact".
const std::array<std::string_view, 81> ALLOWED_SHELVES = {
    "cozy-fantasy", "epic-fantasy", "dark-fantasy", "urban-fantasy", "portal-fantasy", "fairy-tale-retelling",
    "mythic-fantasy", "sword-and-sorcery", "grimdark-fantasy", "romantic-fantasy", "hard-sci-fi", "space-opera",
    "cyberpunk", "dystopian", "post-apocalyptic", "first-contact", "time-travel", "cli-fi", "military-sci-fi",
    "biopunk", "cozy-mystery", "detective-noir", "police-procedural", "psychological-thriller", "legal-thriller",
    "medical-thriller", "spy-thriller", "cat-and-mouse-thriller", "domestic-suspense", "locked-room-mystery",
    "gothic-horror", "cosmic-horror", "supernatural-horror", "folk-horror", "psychological-horror", "slasher",
    "contemporary-romance", "historical-romance", "paranormal-romance", "romantic-comedy", "dark-romance",
    "romantasy", "small-town-romance", "second-chance-romance", "literary-fiction", "book-club-fiction",
    "family-saga", "coming-of-age", "campus-novel", "satire", "southern-gothic", "magical-realism",
    "upmarket-fiction", "experimental-fiction", "historical-fiction", "alternate-history", "historical-mystery",
    "wartime-fiction", "regency", "medieval", "memoir", "true-crime", "popular-science", "history-narrative",
    "self-help", "biography", "essay-collection", "investigative-journalism", "travel-narrative", "nature-writing",
    "middle-grade-adventure", "ya-dystopian", "ya-fantasy", "ya-contemporary", "superhero-fiction", "litrpg",
    "progression-fantasy", "western", "afrofuturism", "solarpunk", "new-weird"};

// "family" and "friendship" are relationship words too, so a word alone does not tell which list
// it came from.
const std::array<std::string_view, 50> ALLOWED_THEMES = {
    "identity", "belonging", "power", "corruption", "redemption", "sacrifice", "love", "loss", "grief", "hope",
    "survival", "freedom", "justice", "revenge", "forgiveness", "family", "friendship", "loyalty", "betrayal",
    "truth", "deception", "memory", "mortality", "faith", "doubt", "ambition", "obsession", "isolation",
    "connection", "duty", "honor", "class", "prejudice", "resilience", "transformation", "innocence",
    "coming-of-age", "war", "trauma", "healing", "nature-vs-nurture", "technology-vs-humanity", "colonialism",
    "rebellion", "legacy", "fate-vs-free-will", "good-vs-evil", "self-discovery", "addiction", "motherhood"};

// Near matches are different words: the trope is "locked-room", while the shelf is
// "locked-room-mystery".
const std::array<std::string_view, 50> ALLOWED_TROPES = {
    "chosen-one", "found-family", "enemies-to-lovers", "slow-burn", "love-triangle", "unreliable-narrator",
    "heist", "locked-room", "fish-out-of-water", "dark-lord", "hidden-heir", "mentor-figure", "reluctant-hero",
    "antihero", "training-arc", "tournament", "quest", "prophecy", "time-loop", "secret-society", "body-swap",
    "amnesia", "fake-relationship", "forced-proximity", "grumpy-sunshine", "only-one-bed", "dual-timeline",
    "revenge-plot", "rags-to-riches", "fall-from-grace", "morally-grey-protagonist", "forbidden-love",
    "star-crossed-lovers", "road-trip", "survival-situation", "haunted-house", "final-girl", "whodunit",
    "red-herring", "cold-case", "undercover", "prison-escape", "last-stand", "first-contact", "culture-clash",
    "portal", "dystopian-resistance", "ai-uprising", "generation-ship", "monster-hunt"};

// The word order within a name carries the meaning of the sign: on "serious-funny", -5 is fully
// serious and +5 fully funny. Swapping the halves would invert stored values.
const std::array<std::string_view, 7> SPECTRUM_DIMENSIONS = {
    "dark-light", "serious-funny", "plot-character", "simple-complex", "action-contemplative",
    "intimate-epic-scope", "world-density"};

// "hope" is also a theme and "romance" also a relationship.
const std::array<std::string_view, 19> MOODS = {
    "thrills", "drama", "romance", "horror", "mystery", "wonder", "melancholy", "hope", "tension", "humor",
    "adventure", "dread", "nostalgia", "awe", "unease", "warmth", "fury", "propulsive", "cozy"};

}  // namespace book_dna

// Author and narrator name rules: clean a name into display form, tell names from
// placeholders and series, and decide whether two spellings name the same author.
// Pure functions over UTF-8 text; any thread may call them at the same time. They never fail.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace normalize {

// The name without a writing credit and quotes, "Doe, Jane" turned into "Jane Doe", each
// word capitalised except particles such as "van"; a list of full names ("Wendell Ash, Imogen
// Ash", see is_full_name_list) keeps its commas. "" for an empty input.
std::string clean_author_name(std::string_view name);

// True when a comma-joined text lists people by their full names ("Wendell Ash, Imogen Ash"):
// at least two non-empty parts, each holding two or more name words (initials such as "K." or
// "J.R.R.", particles such as "van" and suffixes such as "Jr." do not count). "Doe, Jane",
// "Le Guin, Ursula K." and "Doe, Jr." are one person written surname first.
bool is_full_name_list(std::string_view text);

// The people a credit names: the text split at " & " and "; ", and at commas where a piece is a
// list of full names (is_full_name_list); parts trimmed, empty ones dropped. "Doe, Jane" stays
// one name, as written.
std::vector<std::string> split_people(std::string_view text);

// The name without a leading narrator credit ("Narrated by", "Read by", ...), then cleaned
// as an author name.
std::string clean_narrator_name(std::string_view name);

// One name word with the first character of each full-stop-separated piece upper-cased.
std::string capitalize_name_part(std::string_view word);

// False for placeholders ("Unknown Author", "N/A", ...), for text without a letter and for
// a single byte.
bool is_valid_author(std::string_view name);

// True when `proposed` names the same author as `current`, or `current` is a replaceable
// placeholder (or empty) and `proposed` is a valid author.
bool author_is_acceptable(std::string_view current, std::string_view proposed);

// True when the two texts name the same author (case and spacing ignored, initials and
// partial names tolerated).
bool authors_match(std::string_view a, std::string_view b);

// True when `person` names the same author as one of `people` (authors_match).
bool is_among(std::string_view person, const std::vector<std::string>& people);

// The authors of a book after a run answered `answer` for them: `current` as it is when the
// answer names nobody or names one of them, since a run that asked for "the author" names one of
// several; else the people the answer names (split_people), which replace the list.
std::vector<std::string> authors_after_answer(const std::vector<std::string>& current, std::string_view answer);

// Word-overlap similarity of two names, from 0.0 (nothing shared) to 1.0 (equal).
double calculate_name_similarity(std::string_view a, std::string_view b);

// True for two to four capitalised words without digits or series words ("Jane Doe Jr.").
bool looks_like_person_name(std::string_view text);

}  // namespace normalize

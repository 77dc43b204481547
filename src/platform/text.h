// Unicode text helpers on ICU for UTF-8 strings. All functions are pure and thread-safe.
// Invalid UTF-8 input is never an error here: bad bytes are treated as U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::text {

// Removes characters with the Unicode White_Space property from both ends / one end; what
// remains is returned byte for byte (ill-formed bytes are not white space and stay).
std::string trim(std::string_view s);
std::string trim_start(std::string_view s);
std::string trim_end(std::string_view s);

// Full Unicode case mapping in the root locale ("ß" upper-cases to "SS", "İ" lower-cases
// to "i̇"). The byte length of the result may differ from the input's.
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

// ASCII-only case folding: other bytes are copied unchanged, so byte offsets are preserved.
std::string ascii_lower(std::string_view s);

// Unicode property tests on one code point.
bool is_whitespace(char32_t c);    // White_Space
bool is_alphabetic(char32_t c);    // Alphabetic
bool is_numeric(char32_t c);       // General categories Nd, Nl, No
bool is_alphanumeric(char32_t c);  // is_alphabetic || is_numeric
bool is_uppercase(char32_t c);     // Uppercase
bool is_lowercase(char32_t c);     // Lowercase

// True when s is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);
// s with every ill-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

// Decoding and encoding between UTF-8 and code points.
std::u32string to_u32(std::string_view s);
std::string to_utf8(std::u32string_view s);
std::string to_utf8(char32_t c);
// The character at byte offset i (U+FFFD for an ill-formed sequence); moves i past it.
// Requires i < s.size().
char32_t next_char(std::string_view s, std::size_t& i);

// Number of code points in s.
std::size_t char_count(std::string_view s);

// The largest index <= i that is on a UTF-8 character boundary of s (i is clamped to s.size()).
std::size_t floor_char_boundary(std::string_view s, std::size_t i);

// ---- Small byte-level helpers, one home for the whole program ----

// True when part occurs in s (byte for byte; an empty part always does).
inline bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// The ASCII white space bytes: space, and TAB through CR (the ASCII characters with the
// White_Space property).
constexpr bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// True when every byte of s is ASCII.
bool is_ascii(std::string_view s);

// Equality and prefix test with ASCII letters compared without case; other bytes must match
// exactly. With an ASCII prefix, cutting prefix.size() bytes off s never splits a character.
bool equals_ascii_ci(std::string_view a, std::string_view b);
bool starts_with_ascii_ci(std::string_view s, std::string_view prefix);

// The pieces of s between runs of White_Space characters, left to right; never an empty piece.
std::vector<std::string_view> split_words(std::string_view s);

// Every piece of s between occurrences of a non-empty sep, left to right, empty pieces included
// (s itself when sep does not occur).
std::vector<std::string_view> split_on(std::string_view s, std::string_view sep);

// s with every occurrence of `from` replaced by `to`, left to right, without rescanning the
// replacement. An empty `from` replaces nothing.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// A whole number of the unsigned 32-bit range written as an optional "+" and ASCII digits
// only; absent for anything else (empty, other characters, too large).
std::optional<std::uint32_t> parse_u32(std::string_view s);

// The first n characters (code points) of s; all of s when it is shorter.
std::string_view first_chars(std::string_view s, std::size_t n);

// How many characters of an outside value an error text quotes.
inline constexpr std::size_t kEchoChars = 100;
// An outside value (an id, a name) as an error text quotes it: whole when it is short, else its
// first kEchoChars characters and "…", so that a huge argument never makes a huge message.
std::string echo(std::string_view value);

// The shortest decimal text that reads back as d, never in exponent form ("2", "1.5", "-3").
std::string shortest_decimal(double d);

}  // namespace platform::text

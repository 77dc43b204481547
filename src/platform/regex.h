// Regular expressions on PCRE2 with UTF, UCP and DOLLAR_ENDONLY, JIT-compiled, with a match
// limit: a pattern that would run away on adversarial input ends as "no match". Bytes of a
// subject that are not valid UTF-8 never match and no match spans them.
// \w \W \s \S \b \B have Perl's Unicode meanings: a word character is Alphabetic, a mark,
// a decimal digit, a connector punctuation, U+200C or U+200D; a space is White_Space.
// A compiled Regex is immutable and may be used by any number of threads at once.
// Compile each pattern once: use platform::regex::cached("...") for fixed patterns.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace platform::regex {

// One match: byte offsets into the subject. groups[0] is the whole match; an unset group
// has start == npos.
struct Match {
  struct Span {
    std::size_t start = std::string_view::npos;
    std::size_t end = std::string_view::npos;
    bool matched() const { return start != std::string_view::npos; }
  };
  std::vector<Span> groups;
  std::string_view subject;

  std::size_t start() const { return groups[0].start; }
  std::size_t end() const { return groups[0].end; }
  // Text of group i, or an empty view when the group did not take part.
  std::string_view group(std::size_t i) const;
  bool has(std::size_t i) const { return i < groups.size() && groups[i].matched(); }
  // Text of a named group, or empty when absent.
  std::string_view named(std::string_view name) const;
  std::shared_ptr<const void> code;  // keeps the pattern alive for named()
};

// A default-constructed Regex matches nothing.
class Regex {
 public:
  // Compiles with PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY. Inline flags such as (?i)
  // and (?m) work as usual. Fails with PCRE2's message and the offset.
  static Result<Regex> compile(std::string_view pattern);

  bool is_match(std::string_view subject) const;
  // Leftmost-first match starting at byte offset `from` (moved forward to a character
  // boundary); lookbehind still sees the text before it.
  std::optional<Match> find(std::string_view subject, std::size_t from = 0) const;
  // All non-overlapping matches, left to right. An empty match that begins where the
  // previous match ended is skipped and the search moves on by one character.
  std::vector<Match> find_all(std::string_view subject) const;
  // Replacement text expands $N, ${N}, $name, ${name} and $$; a group that did not take part
  // or does not exist expands to nothing. An unbraced reference takes every following
  // [0-9A-Za-z_], so "$1a" names a group "1a"; write "${1}a" for group 1 then "a".
  std::string replace_first(std::string_view subject, std::string_view replacement) const;
  std::string replace_all(std::string_view subject, std::string_view replacement) const;
  // The stretches of subject between matches; always one more than the matches.
  std::vector<std::string_view> split(std::string_view subject) const;

  // Number of capture groups, not counting the whole match.
  std::size_t group_count() const;
  const std::string& pattern() const;

 private:
  // Replaces the first `limit` matches (all of them when limit is 0).
  std::string replace(std::string_view subject, std::string_view replacement,
                      std::size_t limit) const;
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// A process-wide compiled copy of a fixed pattern, compiled on first use. A pattern that does
// not compile is a programming error and aborts with its message.
const Regex& cached(std::string_view pattern);

// The pattern text that matches s literally (every regex metacharacter escaped).
std::string escape(std::string_view s);

}  // namespace platform::regex

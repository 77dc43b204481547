/*
 * Turns JSON text into a tree of nodes, reads and checks that tree, and writes strings, numbers
 * and finished lists back as text. A recursive-descent parser goes through the text once and
 * records where each value and key ends, so that a later type error can still name a place in the
 * source. Values held as nlohmann::json are converted into the same nodes, so both sources follow
 * the same reading rules. Repeated keys either stop the parse or are only marked, which leaves the
 * check to whoever reads the object later. Conversion back to nlohmann::json consumes the nodes,
 * so shared ones are copied first.
 */
#include "platform/json_record.h"

#include <malloc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <numeric>

namespace platform::json::detail {
namespace {

// ---- UTF-8 ----

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is ill-formed.
std::size_t utf8_seq(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  // Counts the lead byte too, and is compared before cont() looks ahead, so a sequence cut off at
  // the end of s is ill-formed rather than read past the end.
  std::size_t left = s.size() - i;
  auto cont = [&](std::size_t k) { return (b(i + k) & 0xC0) == 0x80; };
  // C0 and C1 could only start overlong forms of ASCII, so the two-byte range opens at C2; a stray
  // continuation byte (80 to BF) matches no range and ends at the final return 0.
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// Expects a code point up to U+10FFFF that is not a surrogate; string() joins surrogate pairs
// before calling. U+20AC, for example, takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// True when none of the 8 bytes of w needs attention in a JSON string: no control character,
// no '"', no '\\', nothing outside ASCII.
inline bool plain_word(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  // Subtracting 1 from a zero byte borrows into its top bit, and ~x drops the bytes whose top bit
  // was set already. A borrow may also flag the byte above a real zero, which does no harm because
  // only "any or none" is asked.
  auto has_zero = [&](std::uint64_t x) { return (x - ones) & ~x & highs; };
  std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
  // The XOR turns a byte equal to the wanted character into zero, so has_zero() finds it;
  // below_space uses the same borrow trick with 0x20 in place of 1.
  return !((w & highs) | below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\')));
}

// Length of the prefix of s[from..] that a JSON string holds as is.
inline std::size_t plain_run(std::string_view s, std::size_t from) {
  std::size_t i = from;
  // Whole words are skipped while they are plain. The first word that is not stays unconsumed, and
  // the byte loop below finds the exact place in it, as well as handling a tail under 8 bytes.
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    // memcpy because the address need not be aligned for a 64-bit read; the byte order does not
    // matter to plain_word().
    std::memcpy(&w, s.data() + i, 8);
    if (!plain_word(w)) break;
  }
  for (; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
  }
  return i - from;
}

// ---- numbers ----

// Shortest round-trip digits of a finite, non-zero |v|: v = 0.d1d2...dn * 10^point.
struct Digits {
  std::string digits;
  int point = 0;
};

Digits shortest_digits(double v) {
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double:
  // 1234.5 gives "1.2345e+03", hence digits "12345" and point 4.
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view t(buf, static_cast<std::size_t>(r.ptr - buf));
  std::size_t e = t.find('e');
  Digits d;
  for (char ch : t.substr(0, e))
    if (ch != '.') d.digits.push_back(ch);
  int exp = 0;
  // from_chars does not accept a leading '+', so it is stepped over; a '-' is left for it to read.
  std::from_chars(t.data() + e + 1 + (t[e + 1] == '+' ? 1 : 0), t.data() + t.size(), exp);
  d.point = exp + 1;
  return d;
}

// Rust's Display of a non-integral double: shortest digits, never an exponent.
std::string plain_decimal(double v) {
  if (std::isnan(v)) return "NaN";
  Digits d = shortest_digits(v);
  std::string s = std::signbit(v) ? "-" : "";
  // The point lies before all the digits: 0.05 has digits "5" and point -1, so one zero goes
  // between "0." and the 5. With 1234.5 (point 4 of 5 digits) the last branch splits the digits
  // instead.
  if (d.point <= 0) {
    s += "0.";
    s.append(static_cast<std::size_t>(-d.point), '0');
    s += d.digits;
  } else if (static_cast<std::size_t>(d.point) >= d.digits.size()) {
    s += d.digits;
    s.append(static_cast<std::size_t>(d.point) - d.digits.size(), '0');
  } else {
    s += d.digits.substr(0, static_cast<std::size_t>(d.point));
    s += '.';
    s += d.digits.substr(static_cast<std::size_t>(d.point));
  }
  return s;
}

// Describes the value found for the "invalid type" and "invalid value" messages. A string goes
// through text::echo before it is quoted, so its raw text is not put into the message.
std::string unexpected(const Node& n) {
  switch (n.kind) {
    case Kind::null: return "null";
    case Kind::boolean: return n.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::neg_int: return "integer `" + std::to_string(n.neg) + "`";
    case Kind::pos_int: return "integer `" + std::to_string(n.pos) + "`";
    case Kind::floating: return "floating point `" + format_double(n.number) + "`";
    case Kind::string: return "string " + log::debug_quote(text::echo(n.text));
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "value";
}

// ---- the text parser ----

class Parser {
 public:
  // Keeps only a view of the text, which must stay alive until run() returns; the nodes own their
  // strings and do not need it afterwards. A parser is good for one run, since the position and
  // the stacks are not reset.
  Parser(std::string_view t, bool mark_repeated_keys) : t_(t), mark_repeated_(mark_repeated_keys) {}

  Result<Node> run() {
    Node root;
    // Line and column are worked out only here, on failure, so a good parse pays nothing for them.
    if (!value(root, 0)) return Err{with_position(t_, err_, at_)};
    skip_ws();
    if (i_ < t_.size()) return Err{with_position(t_, "trailing characters", i_ + 1)};
    return root;
  }

 private:
  // `at` is the number of bytes up to and including the offending one, hence the i_ + 1 in the
  // callers; with_position() turns that into a column counted from 1. Returns false so that a
  // caller can fail and return in one statement.
  bool fail(const char* msg, std::size_t at) {
    err_ = msg;
    at_ = at;
    return false;
  }
  // Errors about the character at i_ (consumed) or the end of the text.
  bool fail_here(const char* msg, const char* at_eof) {
    return i_ >= t_.size() ? fail(at_eof, t_.size()) : fail(msg, i_ + 1);
  }
  void skip_ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\t' || t_[i_] == '\r')) ++i_;
  }
  // Matches the rest of a literal whose first letter value() has consumed. "nul" fails as an early
  // end of text, "nulx" as a wrong character.
  bool ident(std::string_view word) {
    for (char ch : word) {
      if (i_ >= t_.size()) return fail("EOF while parsing a value", t_.size());
      if (t_[i_] != ch) return fail("expected ident", i_ + 1);
      ++i_;
    }
    return true;
  }

  // Reads one value from i_, leading white space included, and leaves i_ just past it. depth is
  // the number of containers already open around the value.
  bool value(Node& n, int depth) {
    skip_ws();
    if (i_ >= t_.size()) return fail("EOF while parsing a value", t_.size());
    switch (t_[i_]) {
      case 'n': ++i_; if (!ident("ull")) return false; n.kind = Kind::null; break;
      case 't': ++i_; if (!ident("rue")) return false; n.kind = Kind::boolean; n.boolean = true; break;
      case 'f': ++i_; if (!ident("alse")) return false; n.kind = Kind::boolean; break;
      case '"':
        ++i_;
        n.kind = Kind::string;
        if (!string(n.text)) return false;
        break;
      case '[':
        // Checked before descending, so at most kMaxDepth - 1 containers nest and hostile or
        // broken text cannot use up the call stack.
        if (depth + 1 >= kMaxDepth) return fail("recursion limit exceeded", i_ + 1);
        ++i_;
        if (!array(n, depth + 1)) return false;
        break;
      case '{':
        if (depth + 1 >= kMaxDepth) return fail("recursion limit exceeded", i_ + 1);
        ++i_;
        if (!object(n, depth + 1)) return false;
        break;
      default:
        if (t_[i_] == '-' || (t_[i_] >= '0' && t_[i_] <= '9')) {
          if (!number(n)) return false;
          break;
        }
        return fail("expected value", i_ + 1);
    }
    // The offset just past the value, which type_error() and the other readers of the tree later
    // report as the place of the error.
    n.end = i_;
    return true;
  }

  // Elements and members are gathered on stacks shared by the whole parse and moved into an
  // exactly sized list when their container closes.
  bool array(Node& n, int depth) {
    n.kind = Kind::array;
    skip_ws();
    if (i_ < t_.size() && t_[i_] == ']') {
      ++i_;
      return true;
    }
    // Marks where this array's elements begin on the shared stack. For [1,[2,3]] the outer base is
    // 0 and the inner one 1; the inner array takes 2 and 3 off again before it is itself pushed,
    // so above base lie only this array's own elements.
    const std::size_t base = items_.size();
    for (;;) {
      Node v;
      if (!value(v, depth)) return false;
      items_.push_back(std::move(v));
      skip_ws();
      if (i_ >= t_.size()) return fail("EOF while parsing a list", t_.size());
      if (t_[i_] == ']') {
        ++i_;
        n.items.reserve(items_.size() - base);
        std::move(items_.begin() + static_cast<std::ptrdiff_t>(base), items_.end(), std::back_inserter(n.items));
        items_.resize(base);
        return true;
      }
      if (t_[i_] != ',') return fail("expected `,` or `]`", i_ + 1);
      ++i_;
      skip_ws();
      // Looked for here so that "[1,]" is reported as a trailing comma; value() would only say
      // that it expected a value.
      if (i_ < t_.size() && t_[i_] == ']') return fail("trailing comma", i_ + 1);
    }
  }

  bool object(Node& n, int depth) {
    n.kind = Kind::object;
    skip_ws();
    if (i_ < t_.size() && t_[i_] == '}') {
      ++i_;
      return true;
    }
    const std::size_t base = members_.size();
    for (;;) {
      skip_ws();
      if (i_ >= t_.size()) return fail("EOF while parsing an object", t_.size());
      if (t_[i_] != '"') return fail("key must be a string", i_ + 1);
      ++i_;
      // Stays a local until its value is complete: a nested object pushes onto members_ too, which
      // may move the stack's elements while the value is being filled in.
      Member m;
      if (!string(m.key)) return false;
      // Kept apart from the value's end so that a repeated key is reported at the key itself.
      m.key_end = i_;
      skip_ws();
      if (i_ >= t_.size()) return fail("EOF while parsing an object", t_.size());
      if (t_[i_] != ':') return fail("expected `:`", i_ + 1);
      ++i_;
      if (!value(m.value, depth)) return false;
      members_.push_back(std::move(m));
      skip_ws();
      if (i_ >= t_.size()) return fail("EOF while parsing an object", t_.size());
      if (t_[i_] == '}') {
        ++i_;
        n.members.reserve(members_.size() - base);
        std::move(members_.begin() + static_cast<std::ptrdiff_t>(base), members_.end(),
                  std::back_inserter(n.members));
        members_.resize(base);
        // Runs only once the object is closed, so a repeated key in an inner object is reported
        // before one in the object around it.
        return unique_keys(n);
      }
      if (t_[i_] != ',') return fail("expected `,` or `}`", i_ + 1);
      ++i_;
      skip_ws();
      if (i_ < t_.size() && t_[i_] == '}') return fail("trailing comma", i_ + 1);
    }
  }

  // A key given twice fails the parse, or only marks the object; either way the earliest
  // repeated occurrence is the one named.
  bool unique_keys(Node& n) {
    const auto& ms = n.members;
    // ms.size() stands for "no repeated key" until an index is found.
    std::size_t dup = ms.size();
    // Small objects are compared pair by pair, which needs no allocation; larger ones are sorted
    // to avoid quadratic work.
    if (ms.size() <= 8) {
      for (std::size_t a = 1; a < ms.size() && dup == ms.size(); ++a)
        for (std::size_t b = 0; b < a; ++b)
          if (ms[a].key == ms[b].key) {
            dup = a;
            break;
          }
    } else {
      std::vector<std::pair<std::string_view, std::size_t>> keys;
      keys.reserve(ms.size());
      for (std::size_t k = 0; k < ms.size(); ++k) keys.emplace_back(ms[k].key, k);
      // Pairs sort by key and then by index, so equal keys are neighbours in order of appearance.
      // Keys b, a, b, a at 0 to 3 sort as (a,1) (a,3) (b,0) (b,2); the later ones of each pair are
      // 3 and 2, and the minimum, 2, is the earliest repeat.
      std::sort(keys.begin(), keys.end());
      for (std::size_t k = 1; k < keys.size(); ++k)
        if (keys[k].first == keys[k - 1].first) dup = std::min(dup, keys[k].second);
    }
    if (dup == ms.size()) return true;
    if (mark_repeated_) {
      // All members are kept, repeated ones included; repeated_key_error() uses this index to
      // build the message later.
      n.repeated = dup;
      return true;
    }
    err_ = "duplicate field `" + ms[dup].key + "`";
    at_ = ms[dup].key_end;
    return false;
  }

  bool hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= t_.size()) return fail("EOF while parsing a string", t_.size());
      char ch = t_[i_++];
      int d = ch >= '0' && ch <= '9'   ? ch - '0'
              : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
              : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                       : -1;
      // i_ already stands past the bad character, so it needs no + 1 here; the same holds for the
      // escape errors in string().
      if (d < 0) return fail("invalid escape", i_);
      out = out * 16 + static_cast<std::uint32_t>(d);
    }
    return true;
  }

  // Starts just past the opening quote and ends just past the closing one. Each round copies a
  // plain run in one piece and then deals with the single byte that stopped it: a quote, a control
  // character, a UTF-8 sequence or an escape.
  bool string(std::string& out) {
    for (;;) {
      std::size_t start = i_;
      i_ += plain_run(t_, i_);
      out.append(t_.data() + start, i_ - start);
      if (i_ >= t_.size()) return fail("EOF while parsing a string", t_.size());
      unsigned char c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string", i_ + 1);
      if (c >= 0x80) {
        std::size_t len = utf8_seq(t_, i_);
        if (len == 0) return fail("invalid unicode code point", i_ + 1);
        out.append(t_.data() + i_, len);
        i_ += len;
        continue;
      }
      ++i_;  // backslash
      if (i_ >= t_.size()) return fail("EOF while parsing a string", t_.size());
      char e = t_[i_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          // A low surrogate is valid only as the second half of a pair, which is read below, so
          // one met first is refused.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape", i_);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= t_.size() || t_[i_] != '\\' || t_[i_ + 1] != 'u')
              return fail("unexpected end of hex escape", std::min(i_ + 1, t_.size()));
            i_ += 2;
            std::uint32_t lo;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape", i_);
            // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return fail("invalid escape", i_);
      }
    }
  }

  bool digit() const { return i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9'; }

  // Entered at a '-' or a digit. Checks the JSON grammar itself and gathers the integer part on
  // the way, so only fractions, exponents and integers too large for 64 bits need a floating-point
  // conversion.
  bool number(Node& n) {
    const std::size_t start = i_;
    const bool negative = t_[i_] == '-';
    if (negative) ++i_;
    if (!digit()) return fail_here("invalid number", "EOF while parsing a value");
    std::uint64_t mag = 0;
    bool overflow = false;
    if (t_[i_] == '0') {
      ++i_;
      // JSON allows no leading zeros: after a 0 only a point, an exponent or the end of the number
      // may follow, so "01" fails.
      if (digit()) return fail("invalid number", i_ + 1);
    } else {
      while (digit()) {
        unsigned d = static_cast<unsigned>(t_[i_] - '0');
        // True exactly when mag * 10 + d would pass UINT64_MAX. With mag 1844674407370955161 a 5
        // still fits (18446744073709551615) and a 6 does not. Once set, overflow stays set and mag
        // is no longer used.
        if (mag > (UINT64_MAX - d) / 10) overflow = true;
        else mag = mag * 10 + d;
        ++i_;
      }
    }
    bool is_float = false;
    if (i_ < t_.size() && t_[i_] == '.') {
      is_float = true;
      ++i_;
      if (!digit()) return fail_here("invalid number", "EOF while parsing a value");
      while (digit()) ++i_;
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (!digit()) return fail_here("invalid number", "EOF while parsing a value");
      while (digit()) ++i_;
    }
    if (!is_float && !overflow) {
      if (!negative) {
        n.kind = Kind::pos_int;
        n.pos = mag;
        return true;
      }
      if (mag == 0) {  // "-0" is the floating-point negative zero
        n.kind = Kind::floating;
        n.number = -0.0;
        return true;
      }
      if (mag <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        n.kind = Kind::neg_int;
        // The magnitude of INT64_MIN, 2^63, does not fit in int64_t, so it cannot be cast and
        // negated like the others.
        n.neg = mag == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(mag);
        return true;
      }
    }
    // Also reached by integers out of range: above UINT64_MAX or below INT64_MIN they become the
    // nearest double instead of failing.
    return to_double(t_.substr(start, i_ - start), n);
  }

  bool to_double(std::string_view tok, Node& n) {
    double v = 0;
    auto r = std::from_chars(tok.data(), tok.data() + tok.size(), v);
    // from_chars gives this same error for too large and too small and leaves v alone, so the text
    // itself has to tell which it was: "1e-400" has magnitude 1 - 400 and reads as zero with its
    // sign kept, while "1e400" fails.
    if (r.ec == std::errc::result_out_of_range) {
      // Too small rounds to zero; too large is an error.
      if (decimal_magnitude(tok) < 0) {
        v = tok[0] == '-' ? -0.0 : 0.0;
      } else {
        return fail("number out of range", i_);
      }
    } else if (r.ec != std::errc() || !std::isfinite(v)) {
      return fail("number out of range", i_);
    }
    n.kind = Kind::floating;
    n.number = v;
    return true;
  }

  // Roughly log10 of the number's magnitude (only its sign matters to the caller).
  static long long decimal_magnitude(std::string_view tok) {
    std::size_t k = tok[0] == '-' ? 1 : 0;
    long long pos = 0;  // position of the first non-zero digit relative to the decimal point
    bool found = false, after_point = false;
    long long int_digits = 0, frac_zeros = 0;
    for (; k < tok.size() && tok[k] != 'e' && tok[k] != 'E'; ++k) {
      if (tok[k] == '.') {
        after_point = true;
        continue;
      }
      if (!found && tok[k] != '0') found = true;
      if (!after_point && found) ++int_digits;
      if (after_point && !found) ++frac_zeros;
    }
    // The digits before the point from the first non-zero one on, or else minus the zeros right
    // after the point: "120.5" gives 3 and "0.0012" gives -2.
    pos = int_digits > 0 ? int_digits : -frac_zeros;
    long long exp = 0;
    if (k < tok.size()) {
      ++k;
      bool neg = false;
      if (tok[k] == '+' || tok[k] == '-') neg = tok[k++] == '-';
      // Capped at every step, so an exponent of any length cannot overflow while its sign still
      // decides the result.
      for (; k < tok.size(); ++k) exp = std::min<long long>(exp * 10 + (tok[k] - '0'), 1LL << 40);
      if (neg) exp = -exp;
    }
    return pos + exp;
  }

  std::string_view t_;
  bool mark_repeated_ = false;
  // The next byte to read.
  std::size_t i_ = 0;
  std::vector<Node> items_;
  std::vector<Member> members_;
  // The message of the failure and its place, set when a step returns false; run() is their only
  // reader.
  std::string err_;
  std::size_t at_ = 0;
};

}  // namespace

// When repeated keys are only marked, a successful result may still hold them, and the reader has
// to check, with check_no_repeated_keys() for a whole tree.
Result<Node> parse_node(std::string_view text, bool mark_repeated_keys) {
  return Parser(text, mark_repeated_keys).run();
}

// Call only when n.repeated is set, since it is used as an index. Gives the same message and
// position as the parser does when it refuses repeated keys.
bool repeated_key_error(Ctx& c, const Node& n) {
  const Member& m = n.members[n.repeated];
  return c.fail("duplicate field `" + m.key + "`", m.key_end);
}

bool check_no_repeated_keys(const Node& n, Ctx& c) {
  if (n.kind == Kind::array) {
    for (const Node& item : n.items)
      if (!check_no_repeated_keys(item, c)) return false;
  } else if (n.kind == Kind::object) {
    for (const Member& m : n.members)  // inner objects first, as the strict parse reports them
      if (!check_no_repeated_keys(m.value, c)) return false;
    if (n.repeated != kNoPos) return repeated_key_error(c, n);
  }
  return true;
}

std::string with_position(std::string_view text, std::string msg, std::size_t at) {
  if (at == kNoPos) return msg;
  at = std::min(at, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t k = 0; k < at; ++k)
    if (text[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  return msg + " at line " + std::to_string(line) + " column " + std::to_string(at - line_start);
}

// Builds the nodes the parser would give for the same value. There is no source text behind it, so
// errors raised here carry kNoPos.
bool node_from_value(const nlohmann::json& v, Node& out, Ctx& c, int depth) {
  using vt = nlohmann::json::value_t;
  switch (v.type()) {
    case vt::null:
    case vt::discarded: out.kind = Kind::null; return true;
    case vt::boolean: out.kind = Kind::boolean; out.boolean = v.get<bool>(); return true;
    case vt::number_integer: {
      auto i = v.get<std::int64_t>();
      // A signed integer that is not negative becomes pos_int, as in the parser, so readers need
      // not care how nlohmann stored it.
      if (i < 0) {
        out.kind = Kind::neg_int;
        out.neg = i;
      } else {
        out.kind = Kind::pos_int;
        out.pos = static_cast<std::uint64_t>(i);
      }
      return true;
    }
    case vt::number_unsigned: out.kind = Kind::pos_int; out.pos = v.get<std::uint64_t>(); return true;
    case vt::number_float: out.kind = Kind::floating; out.number = v.get<double>(); return true;
    case vt::string: out.kind = Kind::string; out.text = v.get_ref<const std::string&>(); return true;
    case vt::binary: return c.fail("invalid type: byte array, expected a JSON value", kNoPos);
    case vt::array:
    case vt::object: break;
  }
  // The same limit as in the parser, since this function recurses in the same way.
  if (depth + 1 >= kMaxDepth) return c.fail("recursion limit exceeded", kNoPos);
  if (v.is_array()) {
    out.kind = Kind::array;
    out.items.resize(v.size());
    std::size_t k = 0;
    for (const auto& item : v)
      if (!node_from_value(item, out.items[k++], c, depth + 1)) return false;
    return true;
  }
  out.kind = Kind::object;
  out.members.resize(v.size());
  std::size_t k = 0;
  for (const auto& [key, item] : v.items()) {
    Member& m = out.members[k++];
    m.key = key;
    if (!node_from_value(item, m.value, c, depth + 1)) return false;
  }
  return true;
}

// Moves the strings and keys out, so the node must not be used afterwards. If a key occurs twice,
// as a marking parse allows, the later value replaces the earlier one.
nlohmann::json node_to_value(Node&& n) {
  switch (n.kind) {
    case Kind::null: return nullptr;
    case Kind::boolean: return n.boolean;
    case Kind::neg_int: return n.neg;
    case Kind::pos_int: return n.pos;
    case Kind::floating: return n.number;
    case Kind::string: return std::move(n.text);
    case Kind::array: {
      nlohmann::json a = nlohmann::json::array();
      a.get_ref<nlohmann::json::array_t&>().reserve(n.items.size());
      for (Node& item : n.items) a.push_back(node_to_value(std::move(item)));
      return a;
    }
    case Kind::object: {
      nlohmann::json o = nlohmann::json::object();
      for (Member& m : n.members) o[std::move(m.key)] = node_to_value(std::move(m.value));
      return o;
    }
  }
  return nullptr;
}

bool type_error(Ctx& c, const Node& n, std::string_view expected) {
  return c.fail("invalid type: " + unexpected(n) + ", expected " + std::string(expected), n.end);
}

bool int_value_error(Ctx& c, const Node& n, std::string_view expected) {
  return c.fail("invalid value: " + unexpected(n) + ", expected " + std::string(expected), n.end);
}

// Null gives an empty optional rather than an error. A string is moved out of the node, so the
// node's text is not to be read again.
bool read_string_or_int(Node& n, std::optional<std::string>& out, Ctx& c) {
  switch (n.kind) {
    case Kind::null: out.reset(); return true;
    case Kind::string: out = std::move(n.text); return true;
    case Kind::pos_int: out = std::to_string(n.pos); return true;
    case Kind::neg_int: out = std::to_string(n.neg); return true;
    case Kind::floating: {
      double v = n.number;
      // A whole number is written without a fraction: 3.0 gives "3" and -0.0 gives "0". Infinities
      // pass this test too and are clamped below; NaN does not equal itself, so it goes to
      // plain_decimal().
      if (std::trunc(v) == v) {
        std::int64_t i;
        // As a double this literal is 2^63, so whatever reaches the cast below fits in int64_t;
        // casting a larger value would be undefined. 1e300 thus gives "9223372036854775807".
        if (v >= 9223372036854775807.0) i = INT64_MAX;
        else if (v <= -9223372036854775808.0) i = INT64_MIN;
        else i = static_cast<std::int64_t>(v);
        out = std::to_string(i);
      } else {
        out = plain_decimal(v);
      }
      return true;
    }
    default: return type_error(c, n, "a string or integer");
  }
}

// The node must be a string, since its text is what the message names. The wording follows the
// number of choices: two give "expected `a` or `b`", more give "expected one of" and a list.
bool unknown_variant(Ctx& c, const Node& n, const std::string_view* texts, std::size_t count) {
  std::string msg = "unknown variant `" + text::echo(n.text) + "`, ";
  if (count == 0) {
    msg += "there are no variants";
  } else if (count == 1) {
    msg += "expected `" + std::string(texts[0]) + "`";
  } else if (count == 2) {
    msg += "expected `" + std::string(texts[0]) + "` or `" + std::string(texts[1]) + "`";
  } else {
    msg += "expected one of ";
    for (std::size_t k = 0; k < count; ++k) {
      if (k) msg += ", ";
      msg += "`" + std::string(texts[k]) + "`";
    }
  }
  return c.fail(std::move(msg), n.end);
}

// Shortest round-trip text that shows a finite value as floating point: it holds a '.' or an 'e'
// even for whole numbers.
std::string format_double(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string s = std::signbit(v) ? "-" : "";
  if (v == 0) return s + "0.0";
  Digits d = shortest_digits(v);
  const long n = static_cast<long>(d.digits.size());
  const long kk = d.point;  // 10^(kk-1) <= |v| < 10^kk
  const long k = kk - n;    // exponent of the last digit
  // Whole numbers up to 16 digits: 1500 has digits "15", kk 4 and k 2, so two zeros and ".0"
  // follow, giving "1500.0".
  if (k >= 0 && kk <= 16) {
    s += d.digits;
    s.append(static_cast<std::size_t>(k), '0');
    s += ".0";
  } else if (kk > 0 && kk <= 16) {
    s += d.digits.substr(0, static_cast<std::size_t>(kk));
    s += '.';
    s += d.digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    s += "0.";
    s.append(static_cast<std::size_t>(-kk), '0');
    s += d.digits;
  } else {
    s += d.digits[0];
    if (n > 1) {
      s += '.';
      s += d.digits.substr(1);
    }
    s += 'e';
    s += std::to_string(kk - 1);
  }
  return s;
}

void write_string(std::string& out, std::string_view s) {
  if (plain_run(s, 0) == s.size()) {  // the common case: nothing to escape or check
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    out.append(s);
    out.push_back('"');
    return;
  }
  // Declared outside the if because s may point into it until the end of the function.
  std::string repaired;
  if (!text::is_valid_utf8(s)) {
    repaired = text::to_valid_utf8(s);
    s = repaired;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t start = 0;
  for (std::size_t k = 0; k < s.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(s[k]);
    // Bytes from 0x80 up pass unchanged, since s is valid UTF-8 by now. Unescaped bytes are not
    // copied one by one: start marks the pending run, which is appended when an escape or the end
    // is reached.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + start, k - start);
    start = k + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

// Gives write_written_list() the parts in a form it can change, which it needs to free each one
// once it is copied.
struct WrittenListAccess {
  static std::vector<std::string>& parts(WrittenList& list) { return list.parts_; }
};

void write_written_list(Out& o, const WrittenList& list) {
  if (o.measuring) {
    // The 2 is for the brackets; the commas between parts are already in text_size(), as
    // WrittenList::add() counts them.
    o.counted += list.text_size() + 2;
    return;
  }
  // When consuming, the value is the caller's own (to_text_consuming's is not const). The parts
  // were mostly written on pool threads, each with its own allocator arena, where freed room
  // stays resident until handed back; it is handed back every few megabytes.
  constexpr std::size_t kHandBackEvery = std::size_t{4} << 20;
  std::vector<std::string>* freeing = o.consuming ? &WrittenListAccess::parts(const_cast<WrittenList&>(list)) : nullptr;
  std::size_t freed = 0;
  o.s.push_back('[');
  for (std::size_t k = 0; k < list.parts().size(); ++k) {
    if (k) o.s.push_back(',');
    o.s += list.parts()[k];
    if (!freeing) continue;
    freed += (*freeing)[k].capacity();
    // Swapping with an empty string gives the buffer up, where clear() would keep it. Done only
    // after the part has been appended, so at no time are all the parts and the full output held
    // together.
    std::string().swap((*freeing)[k]);
    if (freed >= kHandBackEvery) {
      ::malloc_trim(0);
      freed = 0;
    }
  }
  o.s.push_back(']');
  if (!freeing) return;
  // Brings the list's size and count back in line with its emptied parts.
  const_cast<WrittenList&>(list) = WrittenList{};
  if (freed) ::malloc_trim(0);
}

}  // namespace platform::json::detail

namespace platform::json {

void WrittenList::add(WrittenList&& other) {
  if (other.parts_.empty()) return;
  // One byte more for the comma that will join the two, unless this list was empty: 5 and 7 bytes
  // give 13.
  text_size_ += other.text_size_ + (parts_.empty() ? 0 : 1);
  count_ += other.count_;
  std::move(other.parts_.begin(), other.parts_.end(), std::back_inserter(parts_));
  // Resets the size and count as well, which moving the parts out alone would leave behind.
  other = WrittenList{};
}

// Goes through the node parser rather than nlohmann's own, so syntax rules and error texts are the
// same as for records.
Result<nlohmann::json> parse(std::string_view text) {
  auto tree = detail::parse_node(text);
  if (!tree.ok()) return Err{tree.error()};
  return detail::node_to_value(std::move(tree.value()));
}

// A Written holds either an nlohmann tree or parsed nodes; the functions below look at tree first
// and take node when it is null, so one of the two must be set.
Written::Written(nlohmann::json value) : tree(std::make_shared<const nlohmann::json>(std::move(value))) {}

Written::Written(std::shared_ptr<const detail::Node> parsed) : node(std::move(parsed)) {}

// A repeated key does not fail here; member() reports it only when that very key is asked for.
Result<Written> parse_written(std::string_view text) {
  auto tree = detail::parse_node(text, /*mark_repeated_keys=*/true);
  if (!tree.ok()) return Err{tree.error()};
  return Written(std::make_shared<const detail::Node>(std::move(tree.value())));
}

// A value that is not an object and a missing key both give an empty optional, not an error; only
// a repeated key fails.
Result<std::optional<Written>> member(const Written& value, std::string_view key) {
  if (value.tree) {
    if (!value.tree->is_object()) return std::optional<Written>();
    auto it = value.tree->find(key);
    if (it == value.tree->end()) return std::optional<Written>();
    Written w;
    // Points at the member but shares ownership of the whole tree, so nothing is copied, and the
    // tree lives on as long as a member of it is held. The node branch below does the same.
    w.tree = std::shared_ptr<const nlohmann::json>(value.tree, &*it);
    return std::optional<Written>(std::move(w));
  }
  if (value.node->kind != detail::Kind::object) return std::optional<Written>();
  const detail::Node* found = nullptr;
  for (const detail::Member& m : value.node->members) {
    // The loop goes on after a match, because a second member with the same key has to be noticed;
    // other keys given twice do not matter here.
    if (m.key != key) continue;
    if (found) return Err{"duplicate field `" + m.key + "`"};
    found = &m.value;
  }
  if (!found) return std::optional<Written>();
  return std::optional<Written>(Written(std::shared_ptr<const detail::Node>(value.node, found)));
}

bool is_null(const Written& value) {
  return value.tree ? value.tree->is_null() : value.node->kind == detail::Kind::null;
}

nlohmann::json tree_of(const Written& value) {
  if (value.tree) return *value.tree;
  // The nodes are shared and const while node_to_value() empties what it is given, so it gets a
  // deep copy.
  detail::Node copy = *value.node;
  return detail::node_to_value(std::move(copy));
}

// Converts to a node first so that the value follows the same rules as one read from text,
// clamping of large numbers included.
Result<std::optional<std::string>> deserialize_string_or_int(const nlohmann::json& value) {
  detail::Node n;
  detail::Ctx c;
  std::optional<std::string> out;
  if (!detail::node_from_value(value, n, c) || !detail::read_string_or_int(n, out, c)) return Err{c.error};
  return out;
}

}  // namespace platform::json

namespace platform::json {

std::string invalid_type_text(const nlohmann::json& value, std::string_view expected) {
  detail::Node n;
  detail::Ctx c;
  // A value that cannot become a node, such as a binary one, gives that failure's text instead.
  // Otherwise true with "a string" expected reads "invalid type: boolean `true`, expected a
  // string".
  if (!detail::node_from_value(value, n, c)) return c.error;
  return "invalid type: " + detail::unexpected(n) + ", expected " + std::string(expected);
}

}  // namespace platform::json

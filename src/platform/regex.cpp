#include "platform/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "platform/text.h"

namespace platform::regex {
namespace {

// Work budget of one match call; patterns that backtrack catastrophically stop here and
// report no match instead of running for minutes.
constexpr uint32_t kMatchLimit = 1'000'000;
// Memory for the interpreter's backtracking frames, in KiB; the JIT is bounded by its stack.
// Both leave room for long legitimate matches (a few hundred thousand characters).
constexpr uint32_t kHeapLimitKiB = 64 * 1024;
constexpr std::size_t kJitStackStart = 32 * 1024;
constexpr std::size_t kJitStackMax = 8 * 1024 * 1024;

// Invalid UTF-8 in a subject never matches any pattern item and acts as a barrier, so text
// of unknown origin can be searched without validating it first. \C (one byte) is refused so
// that every match starts and ends on a character boundary.
constexpr uint32_t kCompileOptions = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY |
                                     PCRE2_MATCH_INVALID_UTF | PCRE2_NEVER_BACKSLASH_C;

struct JitStackDeleter {
  void operator()(pcre2_jit_stack* s) const { pcre2_jit_stack_free(s); }
};

// Each thread gets its own JIT stack, created on its first match.
pcre2_jit_stack* thread_jit_stack(void*) {
  thread_local std::unique_ptr<pcre2_jit_stack, JitStackDeleter> stack(
      pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr));
  return stack.get();  // null falls back to the JIT's small default stack
}

// Shared by all threads; it is never changed after creation.
pcre2_match_context* match_context() {
  static pcre2_match_context* ctx = [] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    if (c == nullptr) {
      std::fprintf(stderr, "fatal: out of memory creating the regex match context\n");
      std::abort();
    }
    pcre2_set_match_limit(c, kMatchLimit);
    pcre2_set_heap_limit(c, kHeapLimitKiB);
    pcre2_jit_stack_assign(c, &thread_jit_stack, nullptr);
    return c;
  }();
  return ctx;
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};

// Match data is reused per thread and grows to the largest group count seen.
pcre2_match_data* thread_match_data(uint32_t pairs) {
  thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data;
  thread_local uint32_t capacity = 0;
  if (!data || capacity < pairs) {
    uint32_t want = pairs < 16 ? 16 : pairs;
    data.reset(pcre2_match_data_create(want, nullptr));
    capacity = data ? want : 0;
  }
  return data.get();
}

PCRE2_SPTR subject_ptr(std::string_view s) {
  static const char kEmpty[1] = {0};
  return reinterpret_cast<PCRE2_SPTR>(s.data() != nullptr ? s.data() : kEmpty);
}

// The first byte offset >= i that is on a character boundary.
std::size_t ceil_char_boundary(std::string_view s, std::size_t i) {
  std::size_t f = text::floor_char_boundary(s, i);
  if (f == i) return i;
  text::next_char(s, f);
  return f;
}

bool is_cap_letter(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

void append_ref(const Match& m, std::string_view ref, std::string& out) {
  // A decimal group number (an optional '+', digits only, no overflow); otherwise a name.
  if (auto n = text::parse_u32(ref)) {
    out += m.group(*n);
  } else {
    out += m.named(ref);
  }
}

// Expands $N, ${N}, $name, ${name} and $$. A reference runs over the longest span of
// [0-9A-Za-z_], so "$1a" names the group "1a"; "${1}a" is group 1 followed by "a". A '$'
// that starts no reference is copied as it is.
void expand(const Match& m, std::string_view rep, std::string& out) {
  while (!rep.empty()) {
    std::size_t d = rep.find('$');
    if (d == std::string_view::npos) break;
    out.append(rep.substr(0, d));
    rep.remove_prefix(d);
    if (rep.size() >= 2 && rep[1] == '$') {
      out.push_back('$');
      rep.remove_prefix(2);
      continue;
    }
    if (rep.size() >= 2 && rep[1] == '{') {
      std::size_t close = rep.find('}', 2);
      if (close != std::string_view::npos) {
        std::string_view ref = rep.substr(2, close - 2);
        if (text::is_valid_utf8(ref)) {
          append_ref(m, ref, out);
          rep.remove_prefix(close + 1);
          continue;
        }
      }
      out.push_back('$');
      rep.remove_prefix(1);
      continue;
    }
    std::size_t end = 1;
    while (end < rep.size() && is_cap_letter(rep[end])) ++end;
    if (end == 1) {
      out.push_back('$');
      rep.remove_prefix(1);
      continue;
    }
    append_ref(m, rep.substr(1, end - 1), out);
    rep.remove_prefix(end);
  }
  out.append(rep);
}

// Perl's classes, which the program's patterns are written for. PCRE2's own \w leaves out
// combining marks (so a decomposed "é" breaks a word) and its \s differs from Unicode's
// White_Space at a few characters.
constexpr std::string_view kWordItems = "\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\x{200C}\\x{200D}";
constexpr std::string_view kSpace = "\\p{White_Space}";
constexpr std::string_view kNotSpace = "\\P{White_Space}";

// The pattern with \w \W \s \S \b \B spelled in Perl's meanings. Literal stretches (\Q...\E),
// comments and other escapes are copied as they are; \b inside a class (a backspace) and \W
// inside a class (which no class item can spell) keep PCRE2's meaning.
std::string perl_classes(std::string_view p) {
  const std::string word = "[" + std::string(kWordItems) + "]";
  const std::string not_word = "[^" + std::string(kWordItems) + "]";
  std::string out;
  out.reserve(p.size() + 32);
  bool in_class = false;
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      const char e = p[i + 1];
      if (e == 'Q') {
        std::size_t end = p.find("\\E", i + 2);
        end = end == std::string_view::npos ? p.size() : end + 2;
        out.append(p.substr(i, end - i));
        i = end;
        continue;
      }
      i += 2;
      if (e == 'w') {
        out += in_class ? std::string(kWordItems) : word;
      } else if (e == 'W' && !in_class) {
        out += not_word;
      } else if (e == 's') {
        out += kSpace;
      } else if (e == 'S') {
        out += in_class ? std::string(kNotSpace) : "[^" + std::string(kSpace) + "]";
      } else if (e == 'b' && !in_class) {
        out += "(?:(?<=" + word + ")(?!" + word + ")|(?<!" + word + ")(?=" + word + "))";
      } else if (e == 'B' && !in_class) {
        out += "(?:(?<=" + word + ")(?=" + word + ")|(?<!" + word + ")(?!" + word + "))";
      } else {
        out += '\\';
        out += e;
      }
      continue;
    }
    if (in_class) {
      // A POSIX item such as [:alpha:] holds a ']' that does not end the class.
      if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
        std::size_t end = p.find(":]", i + 2);
        if (end != std::string_view::npos) {
          out.append(p.substr(i, end + 2 - i));
          i = end + 2;
          continue;
        }
      }
      if (c == ']') in_class = false;
      out += c;
      ++i;
      continue;
    }
    if (c == '[') {
      // A ']' right after "[" or "[^" is a literal member.
      in_class = true;
      out += c;
      ++i;
      if (i < p.size() && p[i] == '^') out += p[i++];
      if (i < p.size() && p[i] == ']') out += p[i++];
      continue;
    }
    if (c == '(' && p.substr(i, 3) == "(?#") {
      std::size_t end = p.find(')', i);
      end = end == std::string_view::npos ? p.size() : end + 1;
      out.append(p.substr(i, end - i));
      i = end;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// What a match run needs of a compiled pattern.
struct Compiled {
  const pcre2_code* code;
  uint32_t pairs;  // capture groups + the whole match
  bool jit;
};

// One match attempt from byte offset `from`; > 0 on a match. No match, the match limit, the
// JIT stack or the heap limit running out all end as <= 0, that is "no match".
int exec(const Compiled& c, std::string_view s, std::size_t from, pcre2_match_data* md) {
  PCRE2_SPTR p = subject_ptr(s);
  if (c.jit) {
    // The JIT fast path skips the argument checks, which hold here; invalid UTF-8 is safe
    // because the code was compiled with PCRE2_MATCH_INVALID_UTF.
    int rc = pcre2_jit_match(c.code, p, s.size(), from, 0, md, match_context());
    if (rc != PCRE2_ERROR_JIT_STACKLIMIT) return rc;
    // A very long match can outgrow the JIT stack; the interpreter keeps its backtracking
    // frames on the heap, within the heap limit.
  }
  return pcre2_match(c.code, p, s.size(), from, PCRE2_NO_JIT, md, match_context());
}

void fill(Match& m, std::string_view subject, const PCRE2_SIZE* ov, int rc, uint32_t pairs) {
  m.subject = subject;
  m.groups.assign(pairs, Match::Span{});
  for (uint32_t i = 0; i < pairs && i < static_cast<uint32_t>(rc); ++i) {
    if (ov[2 * i] == PCRE2_UNSET) continue;
    m.groups[i].start = ov[2 * i];
    m.groups[i].end = ov[2 * i + 1];
  }
}

// Runs the pattern over the whole subject and calls f(ovector, rc) for each match, left to
// right, until f returns false. An empty match that begins where the previous match ended is
// not reported; the search goes on one character further.
template <class F>
void scan(const Compiled& c, std::string_view s, F&& f) {
  pcre2_match_data* md = thread_match_data(c.pairs);
  if (md == nullptr) return;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  std::size_t pos = 0;
  std::size_t last_end = std::string_view::npos;
  while (pos <= s.size()) {
    int rc = exec(c, s, pos, md);
    if (rc <= 0) return;
    const std::size_t start = ov[0], end = ov[1];
    if (end < start) return;  // only \K inside a lookaround could do this
    if (start == end && end == last_end) {
      if (end >= s.size()) return;
      std::size_t next = end;
      text::next_char(s, next);
      pos = next;
      continue;
    }
    last_end = end;
    pos = end;
    if (!f(ov, rc)) return;
  }
}

}  // namespace

struct Regex::Impl {
  pcre2_code* code = nullptr;
  std::string pattern;
  uint32_t captures = 0;
  bool jit = false;

  Compiled view() const { return {code, captures + 1, jit}; }
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() { pcre2_code_free(code); }
};

std::string_view Match::group(std::size_t i) const {
  if (!has(i) || groups[i].end < groups[i].start) return {};
  return subject.substr(groups[i].start, groups[i].end - groups[i].start);
}

std::string_view Match::named(std::string_view name) const {
  if (!code) return {};
  std::string key(name);
  int n = pcre2_substring_number_from_name(static_cast<const pcre2_code*>(code.get()),
                                           reinterpret_cast<PCRE2_SPTR>(key.c_str()));
  if (n < 0) return {};
  return group(static_cast<std::size_t>(n));
}

Result<Regex> Regex::compile(std::string_view pattern) {
  int errcode = 0;
  PCRE2_SIZE erroffset = 0;
  const std::string perl = perl_classes(pattern);
  pcre2_code* code = pcre2_compile(subject_ptr(perl), perl.size(), kCompileOptions,
                                   &errcode, &erroffset, nullptr);
  if (code == nullptr) {
    // Where the pattern as written fails too, its own message and offset are clearer.
    const int perl_errcode = errcode;
    const PCRE2_SIZE perl_offset = erroffset;
    if (pcre2_code* plain = pcre2_compile(subject_ptr(pattern), pattern.size(), kCompileOptions,
                                          &errcode, &erroffset, nullptr)) {
      pcre2_code_free(plain);
      errcode = perl_errcode;
      erroffset = perl_offset;
    }
    PCRE2_UCHAR msg[256];
    if (pcre2_get_error_message(errcode, msg, sizeof msg) < 0) msg[0] = 0;
    return Err(std::string(reinterpret_cast<const char*>(msg)) + " at offset " +
               std::to_string(erroffset));
  }
  auto impl = std::make_shared<Impl>();
  impl->code = code;
  impl->pattern = std::string(pattern);
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &impl->captures);
  // Without JIT support the interpreter runs the same code.
  impl->jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  Regex re;
  re.impl_ = std::move(impl);
  return re;
}

std::optional<Match> Regex::find(std::string_view subject, std::size_t from) const {
  if (!impl_ || from > subject.size()) return std::nullopt;
  const Compiled c = impl_->view();
  pcre2_match_data* md = thread_match_data(c.pairs);
  if (md == nullptr) return std::nullopt;
  int rc = exec(c, subject, ceil_char_boundary(subject, from), md);
  if (rc <= 0) return std::nullopt;
  Match m;
  fill(m, subject, pcre2_get_ovector_pointer(md), rc, c.pairs);
  if (m.groups[0].end < m.groups[0].start) return std::nullopt;
  m.code = std::shared_ptr<const void>(impl_, impl_->code);
  return m;
}

bool Regex::is_match(std::string_view subject) const {
  if (!impl_) return false;
  const Compiled c = impl_->view();
  pcre2_match_data* md = thread_match_data(c.pairs);
  return md != nullptr && exec(c, subject, 0, md) > 0;
}

std::vector<Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> out;
  if (!impl_) return out;
  const Compiled c = impl_->view();
  scan(c, subject, [&](const PCRE2_SIZE* ov, int rc) {
    Match& m = out.emplace_back();
    fill(m, subject, ov, rc, c.pairs);
    m.code = std::shared_ptr<const void>(impl_, impl_->code);
    return true;
  });
  return out;
}

std::string Regex::replace_first(std::string_view subject, std::string_view replacement) const {
  return replace(subject, replacement, 1);
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  return replace(subject, replacement, 0);
}

std::string Regex::replace(std::string_view subject, std::string_view replacement,
                           std::size_t limit) const {
  if (!impl_) return std::string(subject);
  const Compiled c = impl_->view();
  const bool literal = replacement.find('$') == std::string_view::npos;
  Match m;  // reused for every match: one allocation per call
  m.code = std::shared_ptr<const void>(impl_, impl_->code);
  std::string out;
  std::size_t last = 0, count = 0;
  scan(c, subject, [&](const PCRE2_SIZE* ov, int rc) {
    if (count == 0) out.reserve(subject.size() + replacement.size());
    out.append(subject.substr(last, ov[0] - last));
    if (literal) {
      out.append(replacement);
    } else {
      fill(m, subject, ov, rc, c.pairs);
      expand(m, replacement, out);
    }
    last = ov[1];
    return limit == 0 || ++count < limit;
  });
  out.append(subject.substr(last));
  return out;
}

std::vector<std::string_view> Regex::split(std::string_view subject) const {
  std::vector<std::string_view> out;
  std::size_t last = 0;
  if (impl_) scan(impl_->view(), subject, [&](const PCRE2_SIZE* ov, int) {
    out.push_back(subject.substr(last, ov[0] - last));
    last = ov[1];
    return true;
  });
  out.push_back(subject.substr(last));
  return out;
}

std::size_t Regex::group_count() const { return impl_ ? impl_->captures : 0; }

const std::string& Regex::pattern() const {
  static const std::string kNone;
  return impl_ ? impl_->pattern : kNone;
}

const Regex& cached(std::string_view pattern) {
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  static std::shared_mutex mu;
  static std::unordered_map<std::string, std::unique_ptr<const Regex>, Hash, std::equal_to<>>
      compiled;
  {
    std::shared_lock<std::shared_mutex> lock(mu);
    auto it = compiled.find(pattern);
    if (it != compiled.end()) return *it->second;
  }
  std::unique_lock<std::shared_mutex> lock(mu);
  auto it = compiled.find(pattern);
  if (it != compiled.end()) return *it->second;
  Result<Regex> re = Regex::compile(pattern);
  if (!re) {
    std::fprintf(stderr, "fatal: built-in regular expression /%.*s/ does not compile: %s\n",
                 static_cast<int>(pattern.size()), pattern.data(), re.error().c_str());
    std::abort();
  }
  auto [pos, inserted] =
      compiled.emplace(std::string(pattern), std::make_unique<const Regex>(std::move(re).value()));
  return *pos->second;
}

std::string escape(std::string_view s) {
  static constexpr std::string_view kMeta = "\\.+*?()|[]{}^$#&-~";
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    if (kMeta.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace platform::regex

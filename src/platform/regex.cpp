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
// Backtracking depth of the interpreter (the JIT is bounded by its stack instead).
constexpr uint32_t kDepthLimit = 250'000;
constexpr std::size_t kJitStackStart = 32 * 1024;
constexpr std::size_t kJitStackMax = 2 * 1024 * 1024;

// Invalid UTF-8 in a subject never matches any pattern item and acts as a barrier, so text
// of unknown origin can be searched without validating it first.
constexpr uint32_t kCompileOptions =
    PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF;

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
    pcre2_set_depth_limit(c, kDepthLimit);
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

// Parses a decimal group number the way unsigned integer parsing does (an optional leading
// '+', digits only, no overflow); nullopt when the reference is a name.
std::optional<std::size_t> parse_group_number(std::string_view ref) {
  if (!ref.empty() && ref[0] == '+') ref.remove_prefix(1);
  if (ref.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : ref) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
    if (n > 0xFFFFFFFFULL) return std::nullopt;
  }
  return static_cast<std::size_t>(n);
}

void append_ref(const Match& m, std::string_view ref, std::string& out) {
  if (auto n = parse_group_number(ref)) {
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

}  // namespace

struct Regex::Impl {
  pcre2_code* code = nullptr;
  std::string pattern;
  uint32_t captures = 0;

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
  pcre2_code* code = pcre2_compile(subject_ptr(pattern), pattern.size(), kCompileOptions,
                                   &errcode, &erroffset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR msg[256];
    if (pcre2_get_error_message(errcode, msg, sizeof msg) < 0) msg[0] = 0;
    return Err(std::string(reinterpret_cast<const char*>(msg)) + " at offset " +
               std::to_string(erroffset));
  }
  // Without JIT support pcre2_match() runs the interpreter on the same code.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  auto impl = std::make_shared<Impl>();
  impl->code = code;
  impl->pattern = std::string(pattern);
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &impl->captures);
  Regex re;
  re.impl_ = std::move(impl);
  return re;
}

std::optional<Match> Regex::find(std::string_view subject, std::size_t from) const {
  if (from > subject.size()) return std::nullopt;
  from = ceil_char_boundary(subject, from);
  const uint32_t pairs = impl_->captures + 1;
  pcre2_match_data* md = thread_match_data(pairs);
  if (md == nullptr) return std::nullopt;
  int rc = pcre2_match(impl_->code, subject_ptr(subject), subject.size(), from, 0, md,
                       match_context());
  // No match, the match limit, the depth limit, the JIT stack or memory running out: all
  // end as "no match".
  if (rc <= 0) return std::nullopt;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  Match m;
  m.subject = subject;
  m.groups.resize(pairs);
  for (uint32_t i = 0; i < pairs && i < static_cast<uint32_t>(rc); ++i) {
    if (ov[2 * i] == PCRE2_UNSET) continue;
    m.groups[i].start = ov[2 * i];
    m.groups[i].end = ov[2 * i + 1];
  }
  if (m.groups[0].end < m.groups[0].start) return std::nullopt;  // \K tricks; never used here
  m.code = std::shared_ptr<const void>(impl_, impl_->code);
  return m;
}

bool Regex::is_match(std::string_view subject) const { return find(subject).has_value(); }

std::vector<Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> out;
  std::size_t pos = 0;
  std::size_t last_end = std::string_view::npos;
  while (pos <= subject.size()) {
    std::optional<Match> m = find(subject, pos);
    if (!m) break;
    if (m->start() == m->end() && m->end() == last_end) {
      // An empty match right where the previous match ended is not reported; look again
      // one character further on.
      if (m->end() >= subject.size()) break;
      std::size_t next = m->end();
      text::next_char(subject, next);
      pos = next;
      continue;
    }
    last_end = m->end();
    pos = m->end();
    out.push_back(std::move(*m));
  }
  return out;
}

std::string Regex::replace_first(std::string_view subject, std::string_view replacement) const {
  std::optional<Match> m = find(subject);
  if (!m) return std::string(subject);
  std::string out;
  out.reserve(subject.size() + replacement.size());
  out.append(subject.substr(0, m->start()));
  expand(*m, replacement, out);
  out.append(subject.substr(m->end()));
  return out;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  std::vector<Match> all = find_all(subject);
  if (all.empty()) return std::string(subject);
  std::string out;
  out.reserve(subject.size() + replacement.size());
  std::size_t last = 0;
  for (const Match& m : all) {
    out.append(subject.substr(last, m.start() - last));
    expand(m, replacement, out);
    last = m.end();
  }
  out.append(subject.substr(last));
  return out;
}

std::vector<std::string_view> Regex::split(std::string_view subject) const {
  std::vector<std::string_view> out;
  std::size_t last = 0;
  for (const Match& m : find_all(subject)) {
    out.push_back(subject.substr(last, m.start() - last));
    last = m.end();
  }
  out.push_back(subject.substr(last));
  return out;
}

std::size_t Regex::group_count() const { return impl_->captures; }

const std::string& Regex::pattern() const { return impl_->pattern; }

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

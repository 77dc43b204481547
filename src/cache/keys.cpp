/*
 * Builds the text keys of the cache's entries from titles, authors, ids, prompts and folders.
 * Kinds known by title and author come in two shapes: hashed() lowers and trims both parts and
 * hashes them, while joined() lowers them and turns spaces into underscores, so the text stays
 * readable in the key. No state is held, so a writer and a reader meet on the same entry as long
 * as they call the same function with inputs that normalise alike. Changing a prefix, a
 * normalisation or the order of the hashed parts makes entries already stored unreachable.
 */
#include "cache/keys.h"

#include "platform/siphash.h"
#include "platform/text.h"

namespace cache {
namespace {

// Removes trailing separators and "." components, never the root separator nor a leading ".".
std::size_t trim_tail(const std::string& s, std::size_t end, bool rooted) {
  // A rooted path keeps its first character, so "//" comes down to "/" and not to nothing.
  std::size_t floor = rooted ? 1 : 0;
  while (end > floor) {
    if (s[end - 1] == '/') {
      --end;
    } else if (s[end - 1] == '.' && end >= 2 && s[end - 2] == '/') {
      // The slash before the dot goes on the next turn: "/a/./" shrinks from 5 to 4, 3 and 2,
      // leaving "/a".
      --end;
    } else {
      break;
    }
  }
  return end;
}

// The parent folder of a path as text, by component: "/a/b/c" -> "/a/b", "/c" -> "/",
// "c" -> "", and absent for "/" and "".
std::optional<std::string> parent_text(const std::string& s) {
  bool rooted = !s.empty() && s[0] == '/';
  std::size_t end = trim_tail(s, s.size(), rooted);
  if (end == 0 || (rooted && end == 1)) return std::nullopt;
  std::size_t slash = s.rfind('/', end - 1);
  if (slash == std::string::npos) return std::string();
  // slash + 1 leaves the separator for trim_tail to judge: "/c" stays at 1, the root, and "/a//b"
  // goes from 4 to 2.
  std::size_t parent_end = trim_tail(s, slash + 1, rooted);
  return s.substr(0, parent_end);
}

std::string hashed(std::string_view prefix, std::string_view title, std::string_view author) {
  std::string t = lt(title), a = lt(author);
  return std::string(prefix) + platform::cache_hash({t, a});
}

std::string joined(std::string_view prefix, std::string_view a, std::string_view b) {
  return std::string(prefix) + us(a) + "_" + us(b);
}

}  // namespace

std::string lt(std::string_view s) { return platform::text::trim(platform::text::to_lower(s)); }

std::string us(std::string_view s) {
  std::string out = platform::text::to_lower(s);
  for (char& c : out) {
    if (c == ' ') c = '_';
  }
  return out;
}

std::string key_gpt(std::string_view model, std::string_view prompt) {
  return "gpt_" + std::string(model) + "_" + platform::cache_hash({prompt, model});
}

std::string key_classify(std::string_view title, std::string_view author) {
  std::string t = lt(title), a = lt(author);
  return "classify_" + platform::cache_hash({t, a, "classify_v1"});
}

std::string key_age_rating(std::string_view title, std::string_view author) {
  return hashed("age_rating_", title, author);
}

std::string key_dna(std::string_view title, std::string_view author) {
  return hashed("dna_v3_", title, author);
}

std::string key_audible(std::string_view title, std::string_view author) {
  return joined("audible_", title, author);
}

std::string key_abs_meta(std::string_view title, std::string_view author) {
  return joined("abs_meta_", title, author);
}

std::string key_search_clean(std::string_view folder_name, std::string_view author) {
  return joined("search_clean_", folder_name, author);
}

std::string key_transcription(std::string_view group_id) {
  return "transcription_" + std::string(group_id);
}

std::string key_book(const std::optional<std::filesystem::path>& first_file,
                     std::string_view group_name) {
  if (first_file) {
    // A bare file name has an empty parent, not an absent one, so it gives just "book_".
    if (auto parent = parent_text(first_file->native())) {
      return "book_" + platform::text::to_valid_utf8(*parent);
    }
  }
  return "book_" + std::string(group_name);
}

std::string key_cover(std::string_view group_id) { return "cover_" + std::string(group_id); }

std::string key_mime(std::string_view cover_key) { return std::string(cover_key) + "_mime"; }

}  // namespace cache

// The key forms of the cache, one function per kind of entry, so every writer and reader of a
// kind builds the same key. Pure functions; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cache {

// Full Unicode lower case, then trimmed of Unicode white space at both ends.
std::string lt(std::string_view s);
// Full Unicode lower case with every U+0020 space turned into "_"; nothing trimmed.
std::string us(std::string_view s);

// "gpt_" + model + "_" + H(prompt, model): a language-model reply (text).
std::string key_gpt(std::string_view model, std::string_view prompt);
// "classify_" + H(lt(title), lt(author), "classify_v1"): a consolidated classification.
std::string key_classify(std::string_view title, std::string_view author);
// "age_rating_" + H(lt(title), lt(author)): an age rating.
std::string key_age_rating(std::string_view title, std::string_view author);
// "dna_v3_" + H(lt(title), lt(author)): a Book DNA profile.
std::string key_dna(std::string_view title, std::string_view author);
// "audible_" + us(title) + "_" + us(author): an Audible look-up (optional result).
std::string key_audible(std::string_view title, std::string_view author);
// "abs_meta_" + us(title) + "_" + us(author): a server or custom-provider look-up.
std::string key_abs_meta(std::string_view title, std::string_view author);
// "search_clean_" + us(folder name) + "_" + us(author): a cleaned (title, author) pair.
std::string key_search_clean(std::string_view folder_name, std::string_view author);
// "transcription_" + the book group's id.
std::string key_transcription(std::string_view group_id);
// "book_" + the folder of the group's first audio file (invalid UTF-8 replaced), or the
// group name when there is no file or the path has no parent ("/", "").
std::string key_book(const std::optional<std::filesystem::path>& first_file,
                     std::string_view group_name);
// "cover_" + the book group's id.
std::string key_cover(std::string_view group_id);
// The key of a cover's media type: cover key + "_mime".
std::string key_mime(std::string_view cover_key);

}  // namespace cache

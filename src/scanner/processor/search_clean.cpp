/*
 * Turns a group's raw title, author and folder name into the pair used for an online search,
 * asking the language model when nothing is stored. The pair comes from the cache, else from the
 * model's JSON reply, else from the rule-based normalizers, so the caller gets a result on every
 * path. Only a pair built from a readable reply is stored. The second entry point reads a stored
 * transcription hint and starts no work of its own.
 */
#include "scanner/processor/search_clean.h"

#include "cache/cache.h"
#include "cache/keys.h"
#include "normalize/names.h"
#include "normalize/titles.h"
#include "platform/json_record.h"
#include "platform/log.h"
#include "platform/text.h"
#include "scanner/processor.h"

namespace scanner::processor {
namespace {

using Pair = std::pair<std::string, std::string>;

Pair rule_fallback(const std::string& title, const std::string& author) {
  return {normalize::normalize_title(title), normalize::clean_author_name(author)};
}

}  // namespace

// The reply shape asked for at the end has to match what CleanedSearchQuery describes: `title` is
// required there, so a chapter name is to be answered with an empty string, not with a missing
// title.
std::string build_search_clean_prompt(const std::string& title, const std::string& author,
                                      const std::string& folder_name) {
  std::string p;
  p += "Extract the CLEAN book title and author for searching an audiobook database.\n";
  p += "\n";
  p += "INPUT:\n";
  p += "- Folder name: \"" + folder_name + "\"\n";
  p += "- Extracted title: \"" + title + "\"\n";
  p += "- Extracted author: \"" + author + "\"\n";
  p += "\n";
  p += "TASK: Clean the title and author for searching. Remove:\n";
  p += "- Track/chapter numbers (01, 1_, Part I, Chapter 1, etc.)\n";
  p += "- Quality markers ([Retail], 320kbps, [M4B], etc.)\n";
  p += "- File format info (.m4b, .mp3, etc.)\n";
  p += "- Series markers in title (Book 1, #1, etc.) - keep for series_hint\n";
  p += "- \"Unabridged\", \"Audiobook\", etc.\n";
  p += "- \"by Author Name\" from title\n";
  p += "- \"Read by Narrator\" from title\n";
  p += "\n";
  p += "EXAMPLES:\n";
  p += "- \"01 - Pride and Prejudice\" → title: \"Pride and Prejudice\"\n";
  p += "- \"Jane Austen - Pride and Prejudice [Retail]\" → title: \"Pride and Prejudice\", author: \"Jane Austen\"\n";
  p += "- \"The Two Towers (Book 2)\" → title: \"The Two Towers\", series_hint: \"The Lord of the Rings\"\n";
  p += "- \"1_ Part I - A Long-expected Party\" → title: \"\" (this is a chapter, not a book title)\n";
  p += "\n";
  p += "Return JSON only:\n";
  p += "{\"title\": \"clean title or empty if chapter\", \"author\": \"author or null\", "
       "\"series_hint\": \"series name or null\"}";
  return p;
}

Pair clean_title_for_search(const std::string& title, const std::string& author,
                            const std::string& folder_name, const std::optional<std::string>& api_key) {
  if (!api_key || api_key->empty()) return rule_fallback(title, author);
  // The key holds the folder name and author but not the title, so calls that differ only in the
  // title share one stored pair.
  const std::string key = cache::key_search_clean(folder_name, author);
  if (auto hit = cache::get<Pair>(key)) {
    platform::log::line("   ⚡ Pre-search clean cache hit");
    return *hit;
  }
  auto reply = call_gpt_api(build_search_clean_prompt(title, author, folder_name), *api_key, "gpt-5-nano", 4000);
  // Nothing is stored on this path or after a parse error, so the next call for the same folder
  // asks the model again.
  if (!reply) {
    platform::log::line("   ⚠️ Pre-search clean GPT error: " + reply.error());
    return rule_fallback(title, author);
  }
  auto parsed = platform::json::read_text<CleanedSearchQuery>(reply.value());
  if (!parsed) {
    platform::log::line("   ⚠️ Pre-search clean parse error: " + parsed.error());
    return rule_fallback(title, author);
  }
  const CleanedSearchQuery& q = parsed.value();
  Pair clean;
  // An empty title is the answer the prompt asks for on a chapter name such as "1_ Part I - A
  // Long-expected Party"; the normalized working title then stands in.
  clean.first = q.title.empty() ? normalize::normalize_title(title) : q.title;
  // A model may write the word "null" as a string where JSON null was meant. Absent, empty and
  // "NULL" alike leave the working author as it came in, without clean_author_name.
  const bool author_usable = q.author && !q.author->empty() && platform::text::to_lower(*q.author) != "null";
  clean.second = author_usable ? *q.author : author;
  platform::log::line("   🧹 Pre-search cleaned: '" + folder_name + "' → '" + clean.first + "' by '" +
                      clean.second + "'");
  (void)cache::set(key, clean);
  return clean;
}

std::optional<TranscriptionResult> transcribe_for_search(const scanner::types::BookGroup& group,
                                                         const config::Config&) {
  // A group without files gets no hint, even when one is stored under its id.
  if (group.files.empty()) return std::nullopt;
  if (auto hit = cache::get<TranscriptionResult>(cache::key_transcription(group.id))) {
    platform::log::line("   ⚡ Transcription cache hit for '" + group.group_name + "'");
    return hit;
  }
  platform::log::line("   ⚠️ FFmpeg not available, skipping transcription");
  return std::nullopt;
}

}  // namespace scanner::processor

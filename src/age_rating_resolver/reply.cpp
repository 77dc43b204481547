/*
 * Turns the language model's answer text into a complete rating record. The text is freed of its
 * code fence, read as a JSON record, given default tags and an audience tag, and its fields are
 * then moved into the result. The tag-family tests decide which defaults are added. An answer that
 * cannot be read ends in an error, not in a default rating.
 */
#include "age_rating_resolver/reply.h"

#include <algorithm>
#include <utility>

#include "platform/json_record.h"
#include "platform/log.h"
#include "platform/text.h"

namespace age_rating_resolver {
namespace {

constexpr std::string_view kFence = "```";
constexpr std::string_view kJsonFence = "```json";

// The audience tag that follows from the category when the answer's tags hold none.
std::string audience_tag_for(std::string_view category) {
  // The prefix covers all four children's categories. "Adult" and a category outside the
  // vocabulary both end at "not-for-kids".
  if (category.starts_with("Children")) return "for-kids";
  if (category == "Young Adult") return "for-ya";
  if (category == "Teen 13-17") return "for-teens";
  return "not-for-kids";
}

}  // namespace

bool is_age_tag(std::string_view tag) {
  return std::any_of(kAgeTags.begin(), kAgeTags.end(), [&](std::string_view t) { return tag.starts_with(t); });
}

bool is_audience_tag(std::string_view tag) {
  return std::find(kAudienceTags.begin(), kAudienceTags.end(), tag) != kAudienceTags.end();
}

std::vector<std::string> ensure_required_tags(const std::vector<std::string>& tags) {
  std::vector<std::string> out = tags;
  // Reads the input list, not the growing copy. For {"age-teens", "for-teens"} the result gains
  // "rated-pg" and "age-rec-16". A reading-age tag does not count as an age tag, since no entry of
  // kAgeTags is a prefix of "age-rec-".
  auto none_of = [&](bool (*test)(std::string_view)) {
    return std::none_of(tags.begin(), tags.end(), [&](const std::string& t) { return test(t); });
  };
  if (none_of(is_age_tag)) out.emplace_back("age-adult");
  if (none_of(is_content_rating_tag)) out.emplace_back("rated-pg");
  if (none_of(is_reading_age_tag)) out.emplace_back("age-rec-16");
  return out;
}

std::string strip_code_fence(std::string_view answer) {
  std::string_view body = answer;
  // The JSON fence is tried first, because the plain one also matches its start and would leave
  // the word "json" before the object. Without a closing fence, everything after the opening one
  // is kept.
  if (std::size_t at = answer.find(kJsonFence); at != std::string_view::npos) {
    body = answer.substr(at + kJsonFence.size());
    if (std::size_t end = body.find(kFence); end != std::string_view::npos) body = body.substr(0, end);
  } else if (std::size_t open = answer.find(kFence); open != std::string_view::npos) {
    body = answer.substr(open + kFence.size());
    if (std::size_t end = body.find(kFence); end != std::string_view::npos) body = body.substr(0, end);
  }
  return platform::text::trim(body);
}

platform::Result<AgeRatingOutput> parse_gpt_response(std::string_view answer,
                                                     const std::vector<std::string>& sources) {
  const std::string cleaned = strip_code_fence(answer);
  auto read = platform::json::read_text<GptAgeResponse>(cleaned);
  if (!read) {
    platform::log::line("   ⚠️ Failed to parse GPT response: " + read.error());
    platform::log::line("   📝 Raw: " + cleaned);
    return platform::Err{"Failed to parse GPT age rating response: " + read.error() + ". Raw: " + cleaned};
  }
  GptAgeResponse r = std::move(read).value();
  const std::string confidence = r.confidence.value_or("medium");
  platform::log::line("   ✅ Age category: " + r.age_category);
  platform::log::line("   🎬 Content rating: " + r.content_rating);
  platform::log::line("   💡 Confidence: " + confidence);

  std::vector<std::string> tags = ensure_required_tags(r.age_tags);
  // Must run before r.age_category is moved out below, as the tag is chosen from it.
  if (std::none_of(tags.begin(), tags.end(), [](const std::string& t) { return is_audience_tag(t); }))
    tags.push_back(audience_tag_for(r.age_category));

  AgeRatingOutput out;
  out.age_category = std::move(r.age_category);
  out.min_age = r.min_age;
  out.content_rating = std::move(r.content_rating);
  out.age_tags = std::move(tags);
  out.confidence = confidence;
  out.reasoning = r.reasoning.value_or("");
  out.sources_used = sources;
  out.intended_for_kids = r.intended_for_kids.value_or(false);
  return out;
}

}  // namespace age_rating_resolver

// Feeds arbitrary text to the classification and description reply readers as a model's
// answer: nothing may crash; a classification keeps only approved genres and tags, completes
// the age tags, keeps the scores within 0..5 and reads back from its cached form unchanged; a
// failure quotes at most 500 bytes of the reply; a description is never shorter than 50 bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "genres.h"
#include "gpt_consolidated/description.h"
#include "gpt_consolidated/parse.h"
#include "platform/binary.h"

using fuzz::check;

namespace {

template <class List>
bool listed(const List& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);

  auto got = gpt_consolidated::parse_classify_response(reply);
  if (!got) {
    const std::string& e = got.error();
    check(e.starts_with("Invalid classification JSON: "), "failure text prefix");
    const std::size_t raw = e.rfind(". Raw: ");
    check(raw != std::string::npos, "failure text quotes the reply");
    check(e.size() - raw - 7 <= 500, "at most 500 bytes of the reply quoted");
  } else {
    const auto& o = got.value();
    for (const auto& g : o.genres) check(listed(genres::APPROVED_GENRES, g), "approved genre");
    for (const auto& t : o.tags) check(listed(genres::APPROVED_TAGS, t), "approved tag");
    const auto& tags = o.age_rating.age_tags;
    check(listed(tags, "for-kids") || listed(tags, "not-for-kids"), "audience tag present");
    for (const auto& s : {o.dna.audio_friendliness, o.dna.re_listen_value, o.dna.violence_level, o.dna.intimacy_level})
      check(!s || *s <= 5, "score within 0..5");
    auto back = platform::bin::decode<gpt_consolidated::ClassifyOutput>(platform::bin::encode(o));
    check(back.ok() && back.value() == o, "cached form reads back");
  }

  for (bool none : {false, true}) {
    auto d = gpt_consolidated::parse_description_response(reply, none);
    if (d) check(d.value().description.size() >= 50, "description of at least 50 bytes");
  }
  return 0;
}

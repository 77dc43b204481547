// Reading one language-model reply into a Book DNA profile. Lenient: only a reply that is not
// JSON, or that determines nothing at all, fails; everything else is dropped or clamped field
// by field. Pure; any number of threads may call it at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "book_dna/types.h"
#include "platform/result.h"

namespace book_dna {

// The profile of a reply (a Markdown code fence is cut away first). Fails with
// "Invalid JSON from GPT: " + the reader's message, or, for a reply that determines no field
// (null, [], {} and the like, which would leave only the defaulted spectrums), with
// "Invalid JSON from GPT: the reply holds no Book DNA fields".
platform::Result<BookDNA> parse_dna_response(std::string_view reply);

// The member `name` of the reply object read as an EmotionalEnergy; absent when missing or
// refused.
std::optional<EmotionalEnergy> parse_enum_field(const nlohmann::json& reply, std::string_view name);

}  // namespace book_dna

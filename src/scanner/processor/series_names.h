// Series-name rules of the book processing: reduce a series text from tags, folders, providers
// or a language model to the bare series name, and decide whether it is a real series of a
// book. Pure apart from one log line per rejection; any thread may call them.
#pragma once

#include <string>
#include <string_view>

namespace scanner::processor {

// The bare series name: book markers ("(Book 3)", ", Book 2"), a trailing comma and trailing
// collection words cut off, two famous series spelled canonically, the series side of a
// "A - B" pair kept. Possibly empty.
std::string normalize_series_name(std::string_view name);

// True when `series` is a real series of the book titled `title`; otherwise logs the reason
// ("   ⚠️ Rejecting series '...") and returns false.
bool is_valid_series(std::string_view series, std::string_view title);

}  // namespace scanner::processor

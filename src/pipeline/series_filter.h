// The series pre-filter of the pipeline: fixed text rules that remove from every source the
// series entries that are not series of the book (foreign editions, adaptations, the book's own
// title, marketing words, the author, another author's detective, a person's name). Pure apart
// from its log lines; any number of threads may call every function at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pipeline/types.h"

namespace pipeline {

// The sources with the rejected series entries removed (survivors keep their order); each
// rejection, and each source that lost an entry, is logged.
void pre_filter_series(std::vector<SourceData>& sources, std::string_view search_title, std::string_view search_author);

// The tests below take the series name (and author) already lower-cased.
bool is_foreign_series(std::string_view name);
bool is_adaptation_series(std::string_view name);
bool is_generic_series(std::string_view name);
bool is_author_as_series(std::string_view name, std::string_view author);
bool is_wrong_author_series(std::string_view name, std::string_view author);
bool is_person_name_series(std::string_view name);

// The text without every "the ", " series", " novels" and " books", trimmed.
std::string normalize_for_compare(std::string_view text);

}  // namespace pipeline

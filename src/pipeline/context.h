// The series context of one book: the books of the user's server library that belong to the
// series its sources name, and the prompt block that shows them. The fetches block their
// caller and send one request after another; any number of threads may call at once.
#pragma once

#include <string>
#include <vector>

#include "pipeline/types.h"
#include "platform/result.h"

namespace pipeline::context {

// Series asked per page of the library's series list (the server answers nothing without one).
inline constexpr int kSeriesPageSize = 100;

// Every series entry's name of every source, byte-sorted, exact duplicates removed.
std::vector<std::string> extract_series_names(const std::vector<SourceData>& sources);

// The library's books of the named series, sorted by title with repeated titles dropped; empty
// without server address, token or library. A name whose look-up fails is logged and skipped.
std::vector<SeriesContextBook> fetch_series_context(const MetadataPipeline& pipeline,
                                                    const std::vector<std::string>& names);

// The books of the library series whose name equals `name` (ASCII letters in any case), read
// from the library's series list page by page; each book's position comes from whichever form
// the server gives it in (its listing "seriesName" on current servers). Fails with
// "Request failed: ...", "Status ..." or "Parse failed: ...".
platform::Result<std::vector<SeriesContextBook>> fetch_series_books(const MetadataPipeline& pipeline,
                                                                    const std::string& name);

// Every item of the library's items listing filtered by the id of each library series named
// `name` (ids from the library's filter data). Fails with "Search request failed: ..." or
// "Parse failed: ..."; a bad status gives an empty list.
platform::Result<std::vector<SeriesContextBook>> fetch_series_via_search(const MetadataPipeline& pipeline,
                                                                         const std::string& name);

// The prompt block: a heading, then per series its books by position ("?" and unreadable
// positions last); empty for no books.
std::string format_series_context(const std::vector<SeriesContextBook>& books);

}  // namespace pipeline::context

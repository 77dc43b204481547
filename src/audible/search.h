// Looking a book up on the Audible web site: search by title and author, pick the product
// whose link best matches the title, read its product page (audible/page.h), and remember the
// outcome under "audible_" in the cache. Any number of threads may call fetch_audible_metadata
// at once; each call blocks (15 s per request at most) and uses its own HTTP client.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "audible/metadata.h"

namespace scanner::processor {

// The site's address: $QUILLANE_AUDIBLE_URL without trailing "/", or "https://www.audible.com".
std::string audible_base_url();

// The search page address for a search text: base + "/search?keywords=" + the text
// form-encoded (space as "+", every other byte but letters, digits and - . _ ~ as %XX).
std::string audible_search_url(std::string_view search_text);

// The title without a leading track number, chapter or edition trailers, a trailing bracketed
// year, and surrounding white space.
std::string clean_title_basic(std::string_view title);

// The ASIN of the product link on a search page that best matches the cleaned title; absent
// when the page has no product link.
std::optional<std::string> find_best_matching_asin(std::string_view page, std::string_view clean_title);

// The book's record from the site, or absent. A cached outcome is returned without a request;
// a page rejected for its author is cached as absent; network failures and error statuses are
// not cached. When `answered` is given it is set to false if the site could not be asked: no
// client, a failed or timed-out request, or a 5xx status.
std::optional<audible::AudibleMetadata> fetch_audible_metadata(const std::string& title,
                                                               const std::string& author,
                                                               bool* answered = nullptr);

}  // namespace scanner::processor

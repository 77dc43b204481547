// The gathered sources of one book: its item on the Audiobookshelf server and the matches of
// the user's custom metadata providers, each as a SourceData. Nothing here writes anything.
// The fetches block their caller; any number of threads may call every function at once.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "custom_providers/search.h"
#include "pipeline/types.h"
#include "platform/result.h"

namespace pipeline::gather {

// The server's item (GET /api/items/{id}, the id sent as one path segment) as the source
// "abs_api". Fails with "No ABS base URL configured", "No ABS API token configured",
// "ABS request failed: ...", "ABS returned status ..." or "Failed to parse ABS response: ...".
platform::Result<SourceData> fetch_abs_metadata(const MetadataPipeline& pipeline, const std::string& item_id);

// An item value (full or short form, with or without "media") as the source "abs_api",
// confidence 85; keys that are missing or of another JSON type give no value.
SourceData parse_abs_item(const nlohmann::json& item);

// The custom providers' matches for the title and author, highest priority first, each as a
// source; matches without data are left out. Never fails.
std::vector<SourceData> fetch_custom_providers(const config::Config& settings, const std::string& title,
                                               const std::string& author);

// One provider match as a source named after the provider, confidence 75.
SourceData custom_provider_result_to_source_data(const custom_providers::CustomProviderResult& result);

// The member under key of an object value; null when the value is no object or lacks it.
const nlohmann::json* member(const nlohmann::json& object, const char* key);
// The member under key when it is a string.
std::optional<std::string> string_member(const nlohmann::json& object, const char* key);

// A series position as a JSON value gives: a string unchanged, a number in its shortest decimal
// form ("3", "2.5"), anything else none.
std::optional<std::string> sequence_text(const nlohmann::json& value);

}  // namespace pipeline::gather

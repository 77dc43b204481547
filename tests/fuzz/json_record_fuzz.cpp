// Feeds arbitrary text to the JSON reader as book records, settings and free values, checking
// that nothing crashes, that text and value-tree reading agree, and that what was read writes back
// to text that reads to the same thing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "fuzz_input.h"
#include "platform/json_record.h"
#include "scanner/types.h"

namespace json = platform::json;
using namespace scanner::types;

namespace {

using fuzz::check;

template <class T>
void read_as(std::string_view text, const platform::Result<nlohmann::json>& tree,
             const platform::Result<json::Written>& written) {
  auto r = json::read_text<T>(text);
  // Text kept as written reads like the text itself, only without the error's position.
  check(written.ok() || !r.ok(), "text that reads also parses as written");
  if (written.ok()) {
    auto w = json::read<T>(written.value());
    check(w.ok() == r.ok(), "written and text reading agree");
    if (r.ok()) check(w.value() == r.value(), "written and text give the same record");
    if (!r.ok()) {
      check(r.error() == w.error() || r.error().starts_with(w.error() + " at line "),
            "written and text reading fail alike");
    }
  }
  if (tree.ok()) {
    auto from_tree = json::read<T>(tree.value());
    check(from_tree.ok() == r.ok(), "text and tree reading agree");
    if (r.ok()) check(from_tree.value() == r.value(), "text and tree give the same record");
  } else if (!tree.error().starts_with("duplicate field")) {
    // A repeated key fails the value tree, but a record skips the values of unknown keys
    // unread, repeated keys inside them included; any other parse failure fails every read.
    check(!r.ok(), "text that does not parse does not read");
  }
  if (!r.ok()) {
    check(!r.error().empty(), "a failed read says why");
    return;
  }
  for (const std::string& written : {json::to_text(r.value()), json::to_pretty_text(r.value())}) {
    auto again = json::read_text<T>(written);
    check(again.ok(), "written text reads back");
    check(again.value() == r.value(), "written text reads back to the same record");
  }
  auto via_value = json::read<T>(json::to_value(r.value()));
  check(via_value.ok() && via_value.value() == r.value(), "value form reads back");
  (void)json::debug_text(r.value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = json::parse(text);
  if (tree.ok()) {
    auto again = json::parse(json::to_text(tree.value()));
    check(again.ok(), "a written value tree parses");
    check(again.value() == tree.value(), "a written value tree parses to the same tree");
  }
  auto written = json::parse_written(text);
  check(written.ok() || !tree.ok(), "text that parses also parses as written");
  if (written.ok() && tree.ok()) check(json::tree_of(written.value()) == tree.value(), "same tree either way");
  read_as<BookMetadata>(text, tree, written);
  read_as<BookGroup>(text, tree, written);
  read_as<MetadataChange>(text, tree, written);
  read_as<SelectiveRefreshFields>(text, tree, written);
  read_as<config::Config>(text, tree, written);
  read_as<std::vector<config::CustomProvider>>(text, tree, written);
  auto s = json::read_text<std::optional<std::string>>(text);
  (void)s;
  if (tree.ok()) (void)json::deserialize_string_or_int(tree.value());
  return 0;
}

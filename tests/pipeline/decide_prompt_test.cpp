// The developer message of the decision request: its sections, tables and lists hold what the
// model is told to use (table rows, tag categories and genres counted per section).
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "pipeline/decide.h"

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The text between a line starting with `from` and the next line starting with `to`.
std::vector<std::string> block(const std::vector<std::string>& lines, const std::string& from, const std::string& to) {
  std::vector<std::string> out;
  bool in = false;
  for (const std::string& l : lines) {
    if (in && l.starts_with(to)) break;
    if (in) out.push_back(l);
    if (l.starts_with(from)) in = true;
  }
  return out;
}

std::size_t items(const std::string& list) {
  if (list.empty()) return 0;
  std::size_t n = 1;
  for (std::size_t at = list.find(", "); at != std::string::npos; at = list.find(", ", at + 2)) ++n;
  return n;
}

TEST(DecisionPrompt, SectionsTablesAndLists) {
  const std::string& prompt = pipeline::decide::system_prompt();
  const auto lines = lines_of(prompt);
  std::string rule;
  for (int i = 0; i < 78; ++i) rule += "═";

  // Every heading framed above and below, in order.
  std::vector<std::string> headings;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i)
    if (lines[i - 1] == rule && lines[i + 1] == rule) headings.push_back(lines[i]);
  EXPECT_EQ(headings, (std::vector<std::string>{"SERIES VALIDATION - CRITICAL", "AUTHOR NORMALIZATION",
                                                "GENRE RULES - MAP TO THESE EXACT GENRES ONLY",
                                                "TAGS - Use lowercase-hyphenated format (5-15 per book)",
                                                "THEMES AND TROPES", "DESCRIPTION CLEANING",
                                                "OUTPUT FORMAT - STRICT JSON"}));

  auto rows = [&](const std::string& from, const std::string& to) {
    std::size_t n = 0;
    for (const std::string& l : block(lines, from, to)) n += l.starts_with("| ") ? 1 : 0;
    return n - 1;  // the column heads
  };
  EXPECT_EQ(rows("STEP 2:", "STEP 3:"), 62u);
  EXPECT_EQ(rows("STEP 3:", "STEP 4:"), 26u);

  // Lists that continue on indented lines, joined.
  std::map<std::string, std::string> lists;
  std::string current;
  for (const std::string& l : lines) {
    const auto colon = l.find(": ");
    if (!l.starts_with(" ") && colon != std::string::npos && colon < 20) {
      current = l.substr(0, colon);
      lists[current] = l.substr(colon + 2);
    } else if (l.starts_with("  ") && !current.empty()) {
      lists[current] += " " + l.substr(2);
    } else {
      current.clear();
    }
  }
  const std::map<std::string, std::size_t> want = {
      {"sub-genre", 36}, {"mood", 14},  {"pacing", 5},  {"style", 6},      {"romance trope", 8},
      {"story trope", 11}, {"creature", 8}, {"setting", 7}, {"period", 6},   {"theme", 10},
      {"series", 5},     {"audiobook", 8}, {"recognition", 4}, {"content", 6}};
  std::size_t tags = 0;
  for (const auto& [category, count] : want) {
    SCOPED_TRACE(category);
    ASSERT_TRUE(lists.count(category));
    EXPECT_EQ(items(lists[category]), count);
    tags += items(lists[category]);
  }
  EXPECT_EQ(tags, 134u);

  // The approved genres in their four groups.
  const std::map<std::string, std::size_t> groups = {
      {"Fiction", 19}, {"Non-fiction", 27}, {"Age-specific", 9}, {"Format", 4}};
  for (const auto& [group, count] : groups) {
    SCOPED_TRACE(group);
    EXPECT_EQ(items(lists[group]), count);
  }
  EXPECT_NE(prompt.find("\"confidence\": \"high\" | \"medium\" | \"low\""), std::string::npos);
}

}  // namespace

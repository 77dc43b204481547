/*
 * Checks the pass that cleans a book record, both by the record it returns and by the lines it
 * prints. A JSON fixture covers the broad range of messy input, and small tables pin down the
 * handling of collections: how a book range in the title is expanded, which finding fills the book
 * list and when a log line appears. Since the log is part of the contract, stdout is captured
 * around each call and released before the checks run.
 */
#include "scanner/processor/normalize_metadata.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_record.h"
#include "support/test_support.h"

namespace scanner::processor {
namespace {

using scanner::types::BookMetadata;

// Ends each line with a newline, as the printed log does, so an empty list gives an empty string
// and means that nothing may be printed.
std::string joined_lines(const nlohmann::json& lines) {
  std::string out;
  for (const auto& l : lines) out += l.get<std::string>() + "\n";
  return out;
}

// Fifty messy records as sources deliver them, each with the clean record and the log lines
// the pass must produce.
TEST(NormalizeMetadata, MessyRecordsFixture) {
  // The directory macro is joined to the file name by the compiler, so the build must define it as
  // a string literal.
  std::string text = test_support::read_file(QP_TEST_DATA_DIR "/normalize_metadata_cases.json");
  auto cases = platform::json::parse(text);
  ASSERT_TRUE(cases.ok()) << cases.error();
  // Catches a fixture that lost cases, which the loop below would accept silently. Adding a case
  // means raising this number.
  ASSERT_EQ(cases->size(), 50u);
  for (const auto& c : *cases) {
    const std::string name = c.at("name").get<std::string>();
    auto input = platform::json::read<BookMetadata>(c.at("input"));
    auto want = platform::json::read<BookMetadata>(c.at("want"));
    // These two must stop the test, because the values are dereferenced below and a failed read
    // has none.
    ASSERT_TRUE(input.ok()) << name << ": " << input.error();
    ASSERT_TRUE(want.ok()) << name << ": " << want.error();

    // The capture covers just the call. GoogleTest reports failures on stdout as well, so a check
    // made inside it would end up in the log.
    testing::internal::CaptureStdout();
    BookMetadata got = normalize_metadata(*input);
    std::string log = testing::internal::GetCapturedStdout();

    EXPECT_EQ(got, *want) << name << "\n  got:  " << platform::json::to_text(got)
                          << "\n  want: " << platform::json::to_text(*want);
    EXPECT_EQ(log, joined_lines(c.at("log"))) << name;
  }
}

// The author is a plain, valid name, so the tests that use this can concentrate on the title and
// the fields they set themselves.
BookMetadata titled(std::string title) {
  BookMetadata m;
  m.title = std::move(title);
  m.author = "Jane Doe";
  return m;
}

// The limit is on the number of books, not on the highest number: 7-506 gives 506 - 7 + 1 = 500
// entries and is expanded, 1-501 gives one too many and yields none. The size has to be checked
// before expanding, or 1-4000000000 would fill memory. The range at 4294967295 must yield one
// entry, though a 32-bit counter wraps to 0 after it.
TEST(NormalizeMetadata, BookRangeIsCapped) {
  struct Case {
    std::string title;
    std::size_t books;  // entries expanded from the range
    std::string first, last;
  } cases[] = {
      {"Harbor Tales Books 1-500", 500, "Book 1", "Book 500"},
      {"Harbor Tales Books 7-506", 500, "Book 7", "Book 506"},
      {"Harbor Tales Books 1-501", 0, "", ""},
      {"Harbor Tales Books 1-4000000000", 0, "", ""},
      {"Harbor Tales Books 1-99999999999", 0, "", ""},  // does not fit 32 bits
      {"Harbor Tales Book 4294967295-4294967295", 1, "Book 4294967295", "Book 4294967295"},
      {"Harbor Tales Books 2–2", 1, "Book 2", "Book 2"},  // en dash
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    BookMetadata got = normalize_metadata(titled(c.title));
    // The log doesn't matter here, but the capture must be closed before the next round can open
    // one.
    testing::internal::GetCapturedStdout();
    // A range that is too large still marks the book as a collection; just the list stays empty.
    EXPECT_TRUE(got.is_collection) << c.title;
    // Stops here on a wrong size, because front() and back() on an empty list are undefined.
    ASSERT_EQ(got.collection_books.size(), c.books) << c.title;
    if (c.books > 0) {
      EXPECT_EQ(got.collection_books.front(), c.first) << c.title;
      EXPECT_EQ(got.collection_books.back(), c.last) << c.title;
    }
  }
}

TEST(NormalizeMetadata, CollectionLogsAndDescriptionSearch) {
  using Opt = std::optional<std::string>;
  // Hours are whole: 3001 minutes divided by 60 gives 50, and the odd minute is dropped. At 1801
  // minutes no runtime line is expected, as the title keyword has already decided.
  struct Case {
    std::string title;
    std::optional<std::uint32_t> runtime;
    Opt description, series;
    std::vector<std::string> books;
    std::string log;
  } cases[] = {
      // A keyword already set the flag: no "potential collection" line, the long-runtime line
      // still comes.
      {"Harbor Omnibus", 3001, std::nullopt, std::nullopt, {},
       "   📚 Very long runtime (50 hours) - marking as collection\n"
       "   📚 Detected collection: 'Harbor Omnibus'\n"},
      {"Harbor Omnibus", 1801, std::nullopt, std::nullopt, {},
       "   📚 Detected collection: 'Harbor Omnibus'\n"},
      // Numbered lines naming the narrator are no contained titles.
      {"Harbor Omnibus", std::nullopt, "1) Narrator notes for the set", std::nullopt, {},
       "   📚 Detected collection: 'Harbor Omnibus'\n"},
      // Series mentions are searched only when the record has a series.
      {"Harbor Omnibus", std::nullopt, "The Ember Gate (Mistwood), then more.", std::nullopt, {},
       "   📚 Detected collection: 'Harbor Omnibus'\n"},
      {"Harbor Omnibus", std::nullopt, "The Ember Gate (Mistwood), then more.", "Mistwood",
       {"The Ember Gate"},
       "   📚 Detected collection: 'Harbor Omnibus'\n"
       "   📖 Found 1 books in collection: [\"The Ember Gate\"]\n"},
  };
  for (const auto& c : cases) {
    BookMetadata m = titled(c.title);
    m.runtime_minutes = c.runtime;
    m.description = c.description;
    m.series = c.series;
    testing::internal::CaptureStdout();
    BookMetadata got = normalize_metadata(m);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(got.is_collection) << c.title;
    // The rows share one title, so the description is what tells them apart in a failure.
    EXPECT_EQ(got.collection_books, c.books) << c.description.value_or("");
    EXPECT_EQ(log, c.log) << c.description.value_or("");
  }
}

// Both the title and the description offer a list. The range must win, although its entries are
// mere numbers and the description has real titles.
TEST(NormalizeMetadata, RangeListWinsOverTheDescription) {
  BookMetadata m = titled("Ember Box Set Books 1-2");
  m.description = "Contains: The Ember Gate, The Ash Road.";
  testing::internal::CaptureStdout();
  BookMetadata got = normalize_metadata(m);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(got.collection_books, (std::vector<std::string>{"Book 1", "Book 2"}));
}

// The description opens with a number but names no book. A search that finds nothing must not wipe
// the list the record came with, nor print a line about found books.
TEST(NormalizeMetadata, EmptyFindingsKeepTheOldList) {
  BookMetadata m = titled("Ember Anthology");
  m.description = "1 chapter per night, read by the fire.";
  m.collection_books = {"Kept Title"};
  testing::internal::CaptureStdout();
  BookMetadata got = normalize_metadata(m);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(got.is_collection);
  EXPECT_EQ(got.collection_books, (std::vector<std::string>{"Kept Title"}));
  EXPECT_EQ(log, "   📚 Detected collection: 'Ember Anthology'\n");
}

}  // namespace
}  // namespace scanner::processor

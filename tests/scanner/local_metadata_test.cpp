// Confidence scores, source cross-validation, the selective refresh merge and the rule-based
// fallback metadata.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/json_record.h"
#include "scanner/processor/local_metadata.h"

namespace scanner::types {
// Failures show the records as JSON.
void PrintTo(const BookMetadata& m, std::ostream* os) { *os << platform::json::to_text(m); }
// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads must stay in the
// namespace that declares the record types. Moved elsewhere, they would be passed over and a
// failed comparison would fall back to the default printing.
void PrintTo(const MetadataConfidence& m, std::ostream* os) { *os << platform::json::to_text(m); }
}  // namespace scanner::types

namespace {

using audible::AudibleMetadata;
using audible::AudibleSeries;
using scanner::processor::SourceValidation;
using scanner::types::BookMetadata;
using scanner::types::MetadataConfidence;
using scanner::types::MetadataSource;
using scanner::types::MetadataSources;
using scanner::types::SelectiveRefreshFields;
using S = MetadataSource;

// Runs f and returns what it wrote to stdout. GoogleTest allows one stdout capture at a time, so f
// must not start its own, and an exception out of f would leave the capture open for the next
// test.
std::string captured(const std::function<void()>& f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

// The wanted overall scores fit weights of 30, 25, 15, 15 and 15 percent for title, author,
// narrator, series and genres, cut to a whole number. In the first row 25.5 + 23.75 + 14.25 + 15 +
// 12.75 gives 91.25, so 91, and a bonus of 5 makes 96. Changing a weight or the rounding shifts
// several rows at once.
TEST(ConfidenceScores, ProvenanceValidationBonusAndPenalty) {
  // Title, author and narrator texts stay empty because the scores come from provenance and
  // validation; of the record's own values, these rows vary just the series.
  auto record = [](std::optional<MetadataSources> src, std::optional<std::string> series) {
    BookMetadata m;
    m.sources = src;
    m.series = series;
    return m;
  };
  // Series provenance is left unset on purpose: without a series the field scores 100, since
  // nothing can be wrong, but a series of unknown origin scores 30.
  MetadataSources gpt_audible;
  gpt_audible.title = S::Gpt;
  gpt_audible.author = S::Audible;
  gpt_audible.narrator = S::Audible;
  gpt_audible.genres = S::Gpt;
  MetadataSources all_folder;
  all_folder.title = all_folder.author = all_folder.narrator = all_folder.series = all_folder.genres = S::Folder;
  // Narrator has no provenance here, so it starts at 30 and shows the validation score of 50
  // lifting it. Gpt appears twice, yet "AI" is wanted once, at the place where it was first met.
  MetadataSources mixed;
  mixed.title = S::FileTag;
  mixed.author = S::Gpt;
  mixed.series = S::Folder;
  mixed.genres = S::Gpt;
  // Weighted, this gives 30 + 25 + 14.25 + 15 + 12.75 = 97, so the bonus would reach 102 and has
  // to be capped at 100.
  MetadataSources high;
  high.title = high.author = S::Manual;
  high.narrator = S::Abs;
  high.genres = S::Gpt;
  // After the conflicts come the title, author, narrator and series scores. They act as floors:
  // author keeps its 85 against 20 and series its 60 against 0, while narrator rises to 50. The
  // weighted 80.5 is cut to 80, and two conflicts at 10 points each leave 60.
  SourceValidation two_conflicts{{"a", "b"}, 100, 20, 50, 0};

  struct Case {
    const char* name;
    BookMetadata record;
    // With a validation present, a missing series no longer scores 100. It starts at 30 and can
    // only be lifted, which is why one row without a series wants 85 and another wants 30.
    std::optional<SourceValidation> validation;
    MetadataConfidence want;
  };
  const Case cases[] = {
      {"gpt and audible, no series", record(gpt_audible, std::nullopt), std::nullopt,
       {85, 95, 95, 100, 96, {"AI", "Audible"}}},
      {"series without provenance", record(gpt_audible, "Saga"), std::nullopt,
       {85, 95, 95, 30, 85, {"AI", "Audible"}}},
      {"no provenance, no series", record(std::nullopt, std::nullopt), std::nullopt, {30, 30, 30, 100, 40, {}}},
      {"no provenance, series", record(std::nullopt, "Saga"), std::nullopt, {30, 30, 30, 30, 30, {}}},
      {"all folder", record(all_folder, "Saga"), std::nullopt, {60, 60, 60, 60, 60, {"Folder"}}},
      {"validation floors and two conflicts", record(mixed, "Saga"), two_conflicts,
       {100, 85, 50, 60, 60, {"File Tags", "AI", "Folder"}}},
      {"validation without provenance", record(std::nullopt, std::nullopt), SourceValidation{{}, 100, 50, 0, 85},
       {100, 50, 30, 85, 64, {}}},
      {"97 plus bonus stops at 100", record(high, std::nullopt), std::nullopt,
       {100, 100, 95, 100, 100, {"Manual", "AudiobookShelf", "AI"}}},
      {"penalty stops at 0", record(std::nullopt, std::nullopt), SourceValidation{{"a", "b", "c", "d", "e"}, 50, 50, 0, 0},
       {50, 50, 30, 30, 0, {}}},
  };
  // The trace adds the row's name to a failure, which the compared scores alone would not reveal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scanner::processor::calculate_confidence_scores(c.record, c.validation), c.want);
  }
}

// Compares what the folder says with the Audible record. The result holds the conflict texts
// first, then the scores for title, author, narrator and series.
TEST(CrossValidateSources, ScoresAndConflicts) {
  auto meta = [](std::string title, std::string author, std::optional<std::string> series) {
    BookMetadata m;
    m.title = std::move(title);
    m.author = std::move(author);
    m.series = std::move(series);
    return m;
  };
  // A title of nullopt stands for a record that lacks one, which scores 50 without being reported
  // as a conflict. An empty author list is treated the same way.
  auto rec = [](std::optional<std::string> title, std::vector<std::string> authors,
                std::vector<std::string> narrators, std::vector<std::string> series) {
    AudibleMetadata r;
    r.title = std::move(title);
    r.authors = std::move(authors);
    r.narrators = std::move(narrators);
    // Sequences are left out because the series check compares names alone.
    for (auto& s : series) r.series.push_back({s, std::nullopt});
    return r;
  };
  // Title and author score 100 on a match and 50 otherwise, and one matching author in the list is
  // enough. Narrator scores 90 when the record names one and 0 when it doesn't, as the folder has
  // none to compare.
  struct Case {
    const char* name;
    BookMetadata metadata;
    std::optional<AudibleMetadata> record;
    SourceValidation want;
  };
  // Series names are compared in lower case: none gives 0, one distinct name 85, similar names 95
  // and unrelated ones 50 with a conflict. "Discworld" and "discworld" therefore count as one name
  // and get 85, not 95. The conflict text lists the names sorted, so "alpha cycle" comes before
  // "zeta saga" although the record has them the other way round.
  const Case cases[] = {
      {"no record, series", meta("X", "Y", "Saga"), std::nullopt, {{}, 100, 100, 0, 85}},
      {"no record, no series", meta("X", "Y", std::nullopt), std::nullopt, {{}, 100, 100, 0, 0}},
      {"title differs in case and extra words", meta("The Hobbit", "Tolkien", std::nullopt),
       rec("the hobbit or there and back again", {"J.R.R. Tolkien"}, {"Andy Serkis"}, {}), {{}, 100, 100, 90, 0}},
      {"record without title", meta("The Hobbit", "Tolkien", std::nullopt),
       rec(std::nullopt, {"Tolkien"}, {"N"}, {"Middle-earth"}), {{}, 50, 100, 90, 85}},
      {"initials against the full name", meta("T", "J. R. R. Tolkien", std::nullopt),
       rec("T", {"Someone Else", "John Ronald Reuel Tolkien"}, {}, {}), {{}, 100, 100, 0, 0}},
      {"empty author list", meta("T", "Ann Lee", std::nullopt), rec("T", {}, {}, {}), {{}, 100, 50, 0, 0}},
      {"folder and source series differ in case", meta("T", "A", "Discworld"), rec("T", {"A"}, {}, {"discworld"}),
       {{}, 100, 100, 0, 85}},
      {"similar series", meta("T", "A", "The Expanse"), rec("T", {"A"}, {}, {"Expanse"}), {{}, 100, 100, 0, 95}},
      {"two unrelated source series", meta("T", "A", std::nullopt), rec("T", {"A"}, {}, {"Zeta Saga", "Alpha Cycle"}),
       {{"Series conflict: [\"alpha cycle\", \"zeta saga\"]"}, 100, 100, 0, 50}},
      {"every conflict, in order", meta("Dune", "Frank Herbert", "Dune Chronicles"),
       rec("Gardens of the Moon", {"Steven Erikson", "Ian C. Esslemont"}, {"R"}, {"Malazan Book of the Fallen"}),
       {{"Title mismatch: Folder='Dune' vs Audible='Gardens of the Moon'",
         "Author mismatch: Folder='Frank Herbert' vs Audible='[\"Steven Erikson\", \"Ian C. Esslemont\"]'",
         "Series conflict: [\"dune chronicles\", \"malazan book of the fallen\"]"},
        50, 50, 90, 50}},
  };
  for (const Case& c : cases) {
    // Names the failing row, since many rows share the same scores.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scanner::processor::cross_validate_sources(c.metadata, c.record), c.want);
  }
}

TEST(SelectiveMerge, OnlyTheChosenFieldGroupsChange) {
  // The old record has a series and the fresh one has none, so choosing the series group must
  // clear the old value rather than keep it. Most other values differ between the two, which
  // exposes a group that copies too much.
  BookMetadata existing;
  existing.title = "Old Title";
  existing.author = "Old Author";
  existing.authors = {"Old Author"};
  existing.series = "Old Saga";
  existing.sequence = "2";
  existing.publisher = "Old House";
  existing.year = "1999";
  existing.cover_url = "http://old/cover.jpg";
  MetadataSources old_src;
  old_src.author = S::Folder;
  old_src.series = S::Folder;
  old_src.publisher = S::Folder;
  existing.sources = old_src;

  BookMetadata fresh;
  fresh.title = "New Title";
  fresh.author = "New Author";
  fresh.authors = {"New Author", "Co Author"};
  fresh.publisher = "New House";
  fresh.genres = {"Fantasy"};
  fresh.year = "2020";
  fresh.cover_url = "http://new/cover.png";
  fresh.cover_mime = "image/png";
  MetadataSources new_src;
  new_src.author = S::Audible;
  new_src.publisher = S::Audible;
  new_src.genres = S::Audible;
  new_src.cover = S::Audible;
  fresh.sources = new_src;

  // Copies without provenance, one for each side, to check that the merge copes when either record
  // lacks it.
  BookMetadata fresh_no_src = fresh;
  fresh_no_src.sources.reset();
  BookMetadata existing_no_src = existing;
  existing_no_src.sources.reset();

  // Builds a flag set from a small lambda, so a row names just the flags it turns on. The result
  // is an optional because the merge also accepts no flags at all, which must leave the record as
  // it was.
  auto flags = [](auto set) {
    SelectiveRefreshFields f;
    set(f);
    return std::optional<SelectiveRefreshFields>(f);
  };
  // Takes the record by value, so the change hits a copy and the shared existing record stays
  // intact for the rows that follow.
  auto with = [](BookMetadata m, auto change) {
    change(m);
    return m;
  };
  struct Case {
    const char* name;
    BookMetadata existing, fresh;
    std::optional<SelectiveRefreshFields> fields;
    BookMetadata want;
    std::string log;
  };
  // The flag for all outranks a single group: the fresh record is returned whole and nothing is
  // logged. Otherwise a group moves its values together with their provenance, for example series
  // with sequence, or cover address with its type. When the fresh record has no provenance, the
  // old entry stays, so the publisher changes while its source remains Folder.
  const Case cases[] = {
      {"no flags given", existing, fresh, std::nullopt, existing, ""},
      {"no flag set", existing_no_src, fresh, SelectiveRefreshFields{}, existing_no_src, ""},
      {"authors and all", existing, fresh, flags([](auto& f) { f.authors = f.all = true; }), fresh, ""},
      {"series without a fresh series", existing, fresh, flags([](auto& f) { f.series = true; }),
       with(existing, [](BookMetadata& m) { m.series.reset(); m.sequence.reset(); m.sources->series.reset(); }),
       "   📝 Updated series from API\n"},
      {"publisher, fresh without provenance", existing, fresh_no_src, flags([](auto& f) { f.publisher = true; }),
       with(existing, [](BookMetadata& m) { m.publisher = "New House"; }), "   📝 Updated publisher from API\n"},
      {"genres into a record without provenance", existing_no_src, fresh, flags([](auto& f) { f.genres = true; }),
       with(existing_no_src,
            [](BookMetadata& m) {
              m.genres = {"Fantasy"};
              // The old record has no provenance, so an empty one must exist before the next line
              // writes through the optional. Just the genres entry gets filled; the other fresh
              // sources must not leak in.
              m.sources = MetadataSources{};
              m.sources->genres = S::Audible;
            }),
       "   📝 Updated genres from API\n"},
      {"authors and cover", existing, fresh, flags([](auto& f) { f.authors = f.cover = true; }),
       with(existing,
            [](BookMetadata& m) {
              m.author = "New Author";
              m.authors = {"New Author", "Co Author"};
              m.cover_url = "http://new/cover.png";
              m.cover_mime = "image/png";
              m.sources->author = S::Audible;
              m.sources->cover = S::Audible;
            }),
       "   📝 Updated authors from API\n   📝 Updated cover from API\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BookMetadata got;
    // The merged record leaves the lambda through the captured got, as captured() itself returns
    // the log.
    const std::string log = captured([&] { got = scanner::processor::merge_selective_fields(c.existing, c.fresh, c.fields); });
    EXPECT_EQ(got, c.want);
    // Exact text, so the order counts too: authors are reported before cover.
    EXPECT_EQ(log, c.log);
  }
}

TEST(FallbackMetadata, FieldsAndTheirSources) {
  // The record's title differs from the folder's to prove that the folder title wins. Its cover
  // address is set but must not show up in the result.
  AudibleMetadata full;
  full.asin = "B00TEST";
  full.title = "Ignored Title";
  full.authors = {"Robin Hobb"};
  full.narrators = {"Paul Boehmer", "Other"};
  full.series = {{"The Farseer Trilogy", "1"}};
  full.genres = {"Fantasy / Adventure", "Nonsense Genre"};
  full.description = "A royal bastard.";
  full.publisher = "Random House";
  full.language = "English";
  full.release_date = "2005-03-01";
  full.runtime_minutes = 600;
  full.abridged = false;
  full.cover_url = "http://cover";

  // The author given by the caller is "robin hobb", so the capitals here come from the record.
  BookMetadata want_full;
  want_full.title = "Assassin's Apprentice";
  want_full.author = "Robin Hobb";
  want_full.authors = {"Robin Hobb"};
  want_full.narrators = {"Paul Boehmer", "Other"};
  // The single narrator is the first of the list.
  want_full.narrator = "Paul Boehmer";
  want_full.series = "The Farseer";  // normalized: the trailing series word goes
  want_full.sequence = "1";
  want_full.all_series = {{"The Farseer", "1", S::Audible}};
  // "Fantasy / Adventure" is split into two known genres, and the name that maps to nothing is
  // dropped.
  want_full.genres = {"Fantasy", "Adventure"};
  want_full.description = "A royal bastard.";
  want_full.publisher = "Random House";
  want_full.asin = "B00TEST";
  want_full.language = "English";
  // The release date and the year argument both say 2005 in this row; the year argument on its own
  // is tested in the last row.
  want_full.year = "2005";
  want_full.publish_date = "2005-03-01";
  want_full.runtime_minutes = 600;
  want_full.abridged = false;
  // Title is the one field credited to the folder. Abridged is copied without provenance, so no
  // entry for it is expected.
  MetadataSources fs;
  fs.title = S::Folder;
  fs.author = fs.narrator = fs.series = fs.sequence = fs.genres = fs.description = fs.publisher = fs.asin =
      fs.language = fs.year = fs.runtime = S::Audible;
  want_full.sources = fs;

  // The expected result when the record adds nothing: folder title, the given author and no more.
  // An unknown or empty author has no source, so author_src is nullopt there.
  auto only = [](std::string title, std::string author, std::vector<std::string> authors,
                 std::optional<S> author_src) {
    BookMetadata m;
    m.title = std::move(title);
    m.author = std::move(author);
    m.authors = std::move(authors);
    m.sources = MetadataSources{};
    m.sources->title = S::Folder;
    m.sources->author = author_src;
    return m;
  };
  // The author must still come from the folder when the record has narrators but no authors.
  AudibleMetadata narrators_only;
  narrators_only.narrators = {"N One"};
  BookMetadata want_narr = only("T", "Ann Lee", {"Ann Lee"}, S::Folder);
  want_narr.narrators = {"N One"};
  want_narr.narrator = "N One";
  want_narr.sources->narrator = S::Audible;

  // Only the first series is considered. If its name is invalid, the result has no series at all,
  // and the usable second one isn't tried.
  AudibleMetadata bad_first_series;
  bad_first_series.series = {{"Unknown", "1"}, {"Real Saga", "2"}};
  AudibleMetadata unmapped_genres;
  unmapped_genres.genres = {"Qwertyuiop"};
  BookMetadata want_unmapped = only("T", "A", {"A"}, S::Folder);
  // The genre list ends up empty, yet its source is still set, because the record did supply
  // genres.
  want_unmapped.sources->genres = S::Audible;
  // An empty record is still a record, not the absence of one. The year argument then fills the
  // gap and is credited to Audible.
  AudibleMetadata no_release;
  BookMetadata want_year = only("T", "A", {"A"}, S::Folder);
  want_year.year = "1999";
  want_year.sources->year = S::Audible;

  struct Case {
    const char* name;
    std::string title, author;
    std::optional<AudibleMetadata> record;
    std::optional<std::string> year;
    BookMetadata want;
  };
  const Case cases[] = {
      {"full record", "Assassin's Apprentice", "robin hobb", full, "2005", want_full},
      {"no record, unknown author", "T", "UnKnown", std::nullopt, std::nullopt, only("T", "Unknown", {}, std::nullopt)},
      {"no record, two authors", "T", "Ann Lee & Bo Chan", std::nullopt, std::nullopt,
       only("T", "Ann Lee", {"Ann Lee", "Bo Chan"}, S::Folder)},
      {"no record, no author", "T", "", std::nullopt, std::nullopt, only("T", "", {}, std::nullopt)},
      {"record with narrators only", "T", "Ann Lee", narrators_only, std::nullopt, want_narr},
      {"first series invalid", "T", "A", bad_first_series, std::nullopt, only("T", "A", {"A"}, S::Folder)},
      {"genres that do not map", "T", "A", unmapped_genres, std::nullopt, want_unmapped},
      {"year without release date", "T", "A", no_release, "1999", want_year},
  };
  // "UnKnown" checks that the placeholder is recognised in any case: it becomes "Unknown" with an
  // empty author list. "Ann Lee & Bo Chan" is split at the ampersand, and the first name becomes
  // the main author.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scanner::processor::fallback_metadata(c.title, c.author, c.record, c.year), c.want);
  }
}

}  // namespace

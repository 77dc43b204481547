// The author and subtitle fixers end to end through the built quillane-harness binary, against
// the fake Audiobookshelf server (its provider search) and the fake OpenAI API on 127.0.0.1,
// with HOME in a temporary folder. The settings copy travels as the `config` argument.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/abs.h"
#include "fakes/openai.h"
#include "support/test_support.h"

namespace {

using nlohmann::json;
using test_support::HarnessRun;
using namespace std::chrono_literals;

// The fake API is built with this key and config() sends it by default, so the two match unless a
// test asks for another key.
constexpr const char* kKey = "sk-proj-AuthorSubtitle7Key";
// Compared with the whole result, not searched for in it, so any added prefix or suffix fails the
// test.
constexpr const char* kNoKeyText = "OpenAI API key not configured. Go to Settings to add it.";
// Method and path together name the route, both when scripting the fake server and when counting
// its requests.
constexpr const char* kSearchRoute = "GET /api/search/books";

// Narrator, series and the list of authors are left out; tests that need them add the fields to
// the returned object.
json author_book(const std::string& id, const std::string& title, const std::string& current) {
  return {{"id", id}, {"title", title}, {"current_author", current}};
}

// current is a JSON value rather than a string so that a book can have a null subtitle. The author
// is the same for each book and turns up in the expected prompts.
json subtitle_book(const std::string& id, const std::string& title, json current) {
  return {{"id", id}, {"title", title}, {"author", "Ana Vell"}, {"current_subtitle", current}};
}

json reply_text(const json& value) { return value.dump(); }

// The results keyed by id (they come in finishing order).
std::map<std::string, json> by_id(const json& response) {
  // Later entries overwrite earlier ones with the same id, so the books of a batch need distinct
  // ids for a comparison of this map to cover them all.
  std::map<std::string, json> out;
  for (const json& r : response.at("results")) out[r.at("id").get<std::string>()] = r;
  return out;
}

// Returns the number as text, for example "200". The body is parsed without exceptions: a
// malformed one gives a discarded value, which is not an object, so the result is an empty string
// and the comparison fails instead of throwing.
std::string max_tokens(const fakes::OpenAiRequest& r) {
  const json b = json::parse(r.body, nullptr, false);
  return b.is_object() && b.contains("max_tokens") ? b["max_tokens"].dump() : "";
}

// Each test gets its own home folder, both fake servers and the redirected model address. Tests
// script the fakes, run a command through ok() or invoke(), and then read the recorded requests
// back from the fakes.
class FixerCommands : public ::testing::Test {
 protected:
  // The members are already constructed at this point, so the fake has an address to publish. The
  // previous value is saved first because setenv overwrites it.
  void SetUp() override {
    if (const char* old = std::getenv("QUILLANE_OPENAI_URL")) old_url_ = old;
    setenv("QUILLANE_OPENAI_URL", openai_.base_url().c_str(), 1);
  }
  // The hanging requests are let go first, so that none is still held when the fakes are destroyed
  // after this method, even if a test ended early.
  void TearDown() override {
    openai_.release_hangs();
    abs_.release_hangs();
    if (old_url_) setenv("QUILLANE_OPENAI_URL", old_url_->c_str(), 1);
    else unsetenv("QUILLANE_OPENAI_URL");
  }
  // std::nullopt omits the key field, while an empty string keeps the field with an empty value.
  // The key test depends on these being two different inputs.
  json config(std::optional<std::string> key = kKey) {
    json c = {{"abs_base_url", abs_.base_url()}, {"abs_api_token", abs_.token()}, {"abs_library_id", "lib"},
              {"backup_tags", true},             {"genre_enforcement", true}};
    if (key) c["openai_api_key"] = *key;
    return c;
  }
  // Returns the status and text unchecked, for tests that expect a refusal; ok() builds on it for
  // those that expect success.
  HarnessRun invoke(const std::string& name, const json& args) {
    return test_support::run_harness(QP_HARNESS_BIN, name, args.dump());
  }
  // Uses EXPECT because the fatal ASSERT macros work only in functions returning void. On failure
  // the parse yields a discarded value rather than throwing, so the status message is still
  // reported.
  json ok(const std::string& name, const json& args) {
    const HarnessRun r = invoke(name, args);
    EXPECT_EQ(r.status, 0) << name << ": " << r.result;
    return json::parse(r.result, nullptr, false);
  }
  // One search hit on every provider for the title.
  void search_hit(const std::string& title, json hit) {
    // The hit carries the same title it is registered under, so the result found for a book
    // matches the title asked for.
    hit["title"] = title;
    // The three names are the providers a book is searched at, which is why the tests expect three
    // searches per looked-up title.
    for (const char* p : {"audible", "google", "itunes"}) abs_.set_book_search(p, json::array({hit}), title);
  }
  // Counts by the exact title parameter on any route. A request without that parameter holds no
  // value and so never equals a title.
  std::size_t searches_for(const std::string& title) {
    std::size_t n = 0;
    for (const auto& r : abs_.requests())
      if (r.param("title") == title) ++n;
    return n;
  }
  // Matches any part of the prompt, so the fragment has to be specific. A quoted title or a
  // leading "Title:" tells apart prompts that share words.
  std::vector<fakes::OpenAiRequest> prompts_with(const std::string& part) {
    std::vector<fakes::OpenAiRequest> out;
    for (auto& r : openai_.requests())
      if (r.prompt.find(part) != std::string::npos) out.push_back(r);
    return out;
  }
  // Runs the command on this thread while another waits until `peak()` reaches `want`, leaves
  // room for it to overshoot, then lets the hanging requests answer.
  template <class Peak, class Release>
  json run_until_peak(const std::string& name, const json& args, std::size_t want, Peak peak, Release release) {
    // Atomic because this thread sets it while the watcher is polling it.
    std::atomic<bool> done{false};
    std::thread watcher([&] {
      // The wait also ends when the command returns early or after 60 seconds. The release below
      // then still happens, so a limit that is never reached shows up as a failed expectation and
      // not as a test that hangs.
      const auto until = std::chrono::steady_clock::now() + 60s;
      while (!done && peak() < want && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
      // Releasing at the moment the peak reaches the wanted value would hide a limit that is too
      // high. The pause gives extra requests time to arrive and raise the recorded peak.
      std::this_thread::sleep_for(300ms);
      release();
    });
    // Blocks until the binary exits, which it cannot do while its requests hang, so the release
    // has to come from the other thread.
    json got = ok(name, args);
    done = true;
    // The watcher holds references to the locals and parameters of this call, so it must finish
    // before the function returns.
    watcher.join();
    return got;
  }

  test_support::ScopedHome home_;
  fakes::FakeAbs abs_;
  fakes::FakeOpenAi openai_{kKey};
  // Empty when the variable was not set before the test. TearDown then unsets it rather than
  // leaving an empty value.
  std::optional<std::string> old_url_;
};

// ---------------------------------------------------------------------------------------------
// Authors

TEST_F(FixerCommands, AuthorOutcomesBySource) {
  // Five books cover the routes: a good author is kept, a usable server hit is taken, an unusable
  // hit and a missing hit both go on to the model, and a model without an answer fails the book.
  search_hit("Glass Harbor", {{"author", "Mira Sol"}});
  search_hit("Salt Lines", {{"author", "Unknown"}});  // a hit without a usable author
  openai_.on_prompt("\"Salt Lines\"", {.text = reply_text({{"author", "Tomas Reed"}, {"confidence", 90}})});
  openai_.on_prompt("\"Night Orchard\"", {.text = reply_text({{"author", "Lena Frost"}, {"confidence", 80}})});
  // The model answers with the word null as a string. It has to be read as no answer, not stored
  // as a person's name.
  openai_.on_prompt("\"Paper Moons\"", {.text = reply_text({{"author", "null"}, {"confidence", 0}})});
  // Besides one good name, the current authors show what counts as missing: "Unknown", an empty
  // string, "N/A" and lower-case "unknown".
  const json got = ok("fix_authors_batch", {{"books",
                                             {author_book("good", "Ember Road", "Ana Vell"),
                                              author_book("abs", "Glass Harbor", "Unknown"),
                                              author_book("abs-bad", "Salt Lines", ""),
                                              author_book("miss", "Night Orchard", "N/A"),
                                              author_book("null", "Paper Moons", "unknown")}},
                                            {"config", config()},
                                            {"force", false}});
  // authors is derived from author: a name gives a list of one and null gives an empty list, so
  // the two fields are checked for agreement.
  auto result = [](const char* id, const char* title, json author, json source, bool fixed, bool skipped,
                   json error) {
    const json authors = author.is_string() ? json::array({author}) : json::array();
    return json{{"id", id},         {"title", title}, {"author", author},   {"authors", authors},
                {"source", source}, {"fixed", fixed}, {"skipped", skipped}, {"error", error}};
  };
  const std::map<std::string, json> want = {
      {"good", result("good", "Ember Road", "Ana Vell", nullptr, false, true, nullptr)},
      {"abs", result("abs", "Glass Harbor", "Mira Sol", "ABS", true, false, nullptr)},
      {"abs-bad", result("abs-bad", "Salt Lines", "Tomas Reed", "GPT", true, false, nullptr)},
      {"miss", result("miss", "Night Orchard", "Lena Frost", "GPT", true, false, nullptr)},
      {"null", result("null", "Paper Moons", nullptr, nullptr, false, false, "Could not determine correct author")},
  };
  EXPECT_EQ(by_id(got), want);
  // The three totals add up to the five books: three replaced, one left alone, one without an
  // answer.
  EXPECT_EQ(got["total_fixed"], 3);
  EXPECT_EQ(got["total_skipped"], 1);
  EXPECT_EQ(got["total_failed"], 1);
  // The good author asked nobody; the server hit with a good author never reached the model.
  EXPECT_EQ(searches_for("Ember Road"), 0u);
  EXPECT_TRUE(prompts_with("Ember Road").empty());
  // One search for each of the three providers, although the first usable hit would have been
  // enough to settle the author.
  EXPECT_EQ(searches_for("Glass Harbor"), 3u);
  EXPECT_TRUE(prompts_with("Glass Harbor").empty());
  EXPECT_EQ(prompts_with("Salt Lines").size(), 1u);
}

// No search hits are set up, so each book depends on its model reply alone. An unusable reply
// fails its own book and leaves the command's status at success.
TEST_F(FixerCommands, UnusableModelAnswersFailTheBook) {
  struct Case {
    std::string title;
    fakes::OpenAiReply reply;
  };
  // The replies fail in different ways: null in several spellings, a missing or empty field, a
  // wrong type, prose, text after valid JSON, a collective name in place of a person, and a server
  // error. Case Trailing shows that the JSON must be the entire reply.
  const Case cases[] = {
      {"Case Null", {.text = reply_text({{"author", nullptr}})}},
      {"Case Word", {.text = reply_text({{"author", "NULL"}})}},
      {"Case Bare", {.text = "null"}},
      {"Case Absent", {.text = reply_text({{"confidence", 50}})}},
      {"Case Empty", {.text = reply_text({{"author", ""}})}},
      {"Case Number", {.text = reply_text({{"author", 7}})}},
      {"Case Prose", {.text = "The author is Jane Doe."}},
      {"Case Trailing", {.text = "{\"author\": \"Jane Doe\"} and more"}},
      {"Case Rejected", {.text = reply_text({{"author", "Various Authors"}})}},
      {"Case Error", {.status = 500}},
  };
  json books = json::array();
  for (const Case& c : cases) {
    // The title is matched with its quotes, as it stands in the prompt, so each book receives only
    // its own reply. It also serves as the id, which makes a failure message name the case.
    openai_.on_prompt("\"" + c.title + "\"", c.reply);
    books.push_back(author_book(c.title, c.title, "Unknown"));
  }
  const json got = ok("fix_authors_batch", {{"books", books}, {"config", config()}, {"force", false}});
  for (const auto& [id, r] : by_id(got)) {
    EXPECT_EQ(r["error"], "Could not determine correct author") << id;
    EXPECT_EQ(r["author"], nullptr) << id;
    EXPECT_EQ(r["fixed"], false) << id;
  }
  // The loop above would pass on an empty result list, so the count makes sure that each case was
  // really answered.
  EXPECT_EQ(got["results"].size(), std::size(cases));
  EXPECT_EQ(got["total_failed"], std::size(cases));
  EXPECT_EQ(got["total_fixed"], 0);
}

TEST_F(FixerCommands, AuthorLookupsAskTheServerThenTheModelWithTheExactPrompt) {
  // No search hit is registered, so both books reach the model and share this default reply.
  openai_.set_default({.text = reply_text({{"author", "Lena Frost"}})});
  // One book has both optional fields and the other has neither, which pins down the prompt with
  // and without the extra lines. The current author is deliberately a narrator credit, to show
  // that it is passed on unchanged.
  json with_extras = author_book("x", "Night Orchard", "Narrated by Lena");
  with_extras["narrator"] = "Kit Moor";
  with_extras["series"] = "Orchard Cycle";
  const json got = ok("fix_authors_batch", {{"books", {with_extras, author_book("y", "Low Tide", "")}},
                                            {"config", config()},
                                            {"force", false}});
  EXPECT_EQ(got["total_fixed"], 2);

  // Three provider searches per book, each with the title, the current author and the token.
  std::vector<std::string> providers;
  for (const auto& r : abs_.requests()) {
    // Both books' searches are in the same record, so those for the other title are passed over.
    if (r.param("title") != "Night Orchard") continue;
    providers.push_back(r.param("provider").value_or(""));
    EXPECT_EQ(r.param("author"), "Narrated by Lena");
    EXPECT_EQ(r.header("Authorization"), "Bearer " + abs_.token());
  }
  // The searches may arrive in any order, so the names are sorted before they are compared.
  std::sort(providers.begin(), providers.end());
  EXPECT_EQ(providers, (std::vector<std::string>{"audible", "google", "itunes"}));

  // Follows directly after the last context line. With no narrator or series that is the current
  // author line, so a missing field must leave no blank line behind.
  const std::string tail =
      "\n\n\nReturn the CORRECT author name. Use the standard format:\n"
      "- \"First Last\" (e.g., \"Stephen King\")\n"
      "- \"First Middle Last\" if commonly used (e.g., \"George R. R. Martin\")\n"
      "- For multiple authors: \"Author One, Author Two\"\n"
      "\n"
      "Return ONLY valid JSON:\n"
      "{\"author\": \"Correct Author Name\", \"confidence\": 0-100}";
  // Picked out by title rather than by position, because the two books of the batch may reach the
  // model in either order.
  const auto full = prompts_with("Night Orchard");
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0].model, "gpt-4o-mini");
  EXPECT_EQ(max_tokens(full[0]), "200");
  EXPECT_EQ(full[0].prompt,
            "Who is the author of the book \"Night Orchard\"?\n\n"
            "Current (possibly wrong) author: \"Narrated by Lena\"\n"
            "Narrator: Kit Moor\n"
            "Series: Orchard Cycle" +
                tail);
  const auto bare = prompts_with("Low Tide");
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].prompt, "Who is the author of the book \"Low Tide\"?\n\nCurrent (possibly wrong) author: \"\"" + tail);
}

// Ana Vell is a good author and would be skipped without a look-up when force is false. With force
// both books are searched, and the outcome depends on whether the name found differs from the
// current one.
TEST_F(FixerCommands, ForceLooksUpAGoodAuthorAgain) {
  search_hit("Ember Road", {{"author", "Ana Vell"}});
  search_hit("Low Tide", {{"author", "Mira Sol"}});
  const json got = ok("fix_authors_batch", {{"books",
                                             {author_book("b", "Ember Road", "Ana Vell"),
                                              author_book("c", "Low Tide", "Ana Vell")}},
                                            {"config", config()},
                                            {"force", true}});
  const auto r = by_id(got);
  // The look-up named the book's own author: nothing changed, so nothing counts as fixed.
  EXPECT_EQ(r.at("b")["author"], "Ana Vell");
  EXPECT_EQ(r.at("b")["fixed"], false);
  EXPECT_EQ(r.at("b")["skipped"], true);
  EXPECT_EQ(r.at("c")["authors"], json({"Mira Sol"}));
  EXPECT_EQ(r.at("c")["source"], "ABS");
  EXPECT_EQ(r.at("c")["fixed"], true);
  EXPECT_EQ(got["total_fixed"], 1);
  EXPECT_EQ(got["total_skipped"], 1);
  // The unchanged book still cost three searches, so its skipped flag here means no change was
  // needed and not that no look-up took place.
  EXPECT_EQ(searches_for("Ember Road"), 3u);
}

// A book of several authors is judged person by person, and an answer naming one of them keeps
// them all; only an answer naming none of them replaces the list, with the people it names.
TEST_F(FixerCommands, EveryCoAuthorSurvives) {
  // Written in natural order, while the book lists "Le Guin, Ursula K.". The two must be
  // recognised as one person, and the book keeps its own spelling.
  openai_.on_prompt("\"Two Voices\"", {.text = reply_text({{"author", "Ursula K. Le Guin"}})});
  openai_.on_prompt("\"Half Known\"", {.text = reply_text({{"author", "Mirela Kostova"}})});
  openai_.on_prompt("\"Wrong Hands\"", {.text = reply_text({{"author", "Dana Pell, Tomas Reyne"}})});
  // The Miller and Cyrillic row expects no model request, so a suffix and a non-Latin script both
  // pass as good names. Half Known drops only its "Unknown" entry, and Wrong Hands splits one
  // answer at the comma into two people.
  struct Case {
    const char* title;
    json current;  // the page's list of people
    bool force;
    json authors;
    bool fixed, skipped;
    std::size_t model_requests;
  } cases[] = {
      {"Two Voices", {"Mirela Kostova", "Le Guin, Ursula K."}, false, {"Mirela Kostova", "Le Guin, Ursula K."}, false,
       true, 0},
      {"Two Voices", {"Mirela Kostova", "Le Guin, Ursula K."}, true, {"Mirela Kostova", "Le Guin, Ursula K."}, false,
       true, 1},
      {"Two Voices", {"Walter M. Miller Jr.", "Дмитрий Глуховский"}, false,
       {"Walter M. Miller Jr.", "Дмитрий Глуховский"}, false, true, 0},
      {"Half Known", {"Mirela Kostova", "Unknown"}, false, {"Mirela Kostova"}, true, false, 1},
      {"Wrong Hands", {"Stephen Kingsley"}, true, {"Dana Pell", "Tomas Reyne"}, true, false, 1},
  };
  for (const Case& c : cases) {
    // Several rows share a title, so the list of people is added to the trace to tell them apart.
    SCOPED_TRACE(std::string(c.title) + " " + c.current.dump());
    // The fake keeps counting across rows, so each row is measured as a difference from this
    // value.
    const std::size_t before = openai_.request_count();
    json b = author_book("x", c.title, "");
    // The list is sent next to the joined text because the text alone is ambiguous: "Mirela
    // Kostova, Le Guin, Ursula K." has three parts between commas but names two people.
    b["current_authors"] = c.current;
    std::string text;
    for (const auto& p : c.current) text += (text.empty() ? "" : ", ") + p.get<std::string>();
    b["current_author"] = text;
    const json got = ok("fix_authors_batch", {{"books", {b}}, {"config", config()}, {"force", c.force}});
    const json& r = got.at("results").at(0);
    EXPECT_EQ(r.at("authors"), c.authors);
    EXPECT_EQ(r.at("fixed"), c.fixed);
    EXPECT_EQ(r.at("skipped"), c.skipped);
    // The book is the only one in its batch, so the total must follow its own fixed flag.
    EXPECT_EQ(got.at("total_fixed"), c.fixed ? 1 : 0);
    EXPECT_EQ(openai_.request_count() - before, c.model_requests);
  }
}

TEST_F(FixerCommands, KeyEmptyBatchAndArrayForms) {
  // The same checks run on both commands. Each book lacks its author or subtitle, so with a valid
  // key it would have needed a look-up.
  const std::pair<const char*, json> commands[] = {{"fix_authors_batch", author_book("a", "Low Tide", "")},
                                                   {"fix_subtitles_batch", subtitle_book("a", "Low Tide", nullptr)}};
  for (const auto& [name, book] : commands) {
    const json empty = json::array();
    // A missing key and an empty key are refused alike, for the whole batch and with status 1, not
    // book by book.
    for (const json& cfg : {config(std::nullopt), config("")}) {
      const HarnessRun r = invoke(name, {{"books", {book}}, {"config", cfg}, {"force", false}});
      EXPECT_EQ(r.status, 1) << name;
      EXPECT_EQ(r.result, kNoKeyText) << name;
    }
    // An empty batch with a key is a success with an empty list and zero totals, not an error.
    EXPECT_EQ(ok(name, {{"books", empty}, {"config", config()}, {"force", false}}),
              (json{{"results", empty}, {"total_fixed", 0}, {"total_skipped", 0}, {"total_failed", 0}}))
        << name;
  }
  // Checked before the array cases below run, so these counts cover just the refused and the empty
  // calls: neither may contact a server.
  EXPECT_EQ(openai_.request_count(), 0u);
  EXPECT_EQ(abs_.request_count(kSearchRoute), 0u);

  struct Case {
    const char* name;
    json book;
    std::string want;  // "" for success
  };
  // The author form has six positions, yet five are accepted and four are refused, so only the
  // last may be left out. The subtitle form needs all four of its positions.
  const Case cases[] = {
      {"fix_authors_batch", {"a", "Ember Road", "Ana Vell", nullptr, nullptr}, ""},
      {"fix_authors_batch", {"a", "Ember Road", "Ana Vell", nullptr},
       "invalid length 4, expected struct AuthorFixRequest with 6 elements"},
      {"fix_authors_batch", {{"id", "a"}, {"title", "Ember Road"}}, "missing field `current_author`"},
      {"fix_subtitles_batch", {"a", "Ember Road", "Ana Vell", "A Novel"}, ""},
      {"fix_subtitles_batch", {"a", "Ember Road", "Ana Vell"},
       "invalid length 3, expected struct SubtitleFixRequest with 4 elements"},
  };
  for (const Case& c : cases) {
    const HarnessRun r = invoke(c.name, {{"books", {c.book}}, {"config", config()}, {"force", false}});
    if (c.want.empty()) {
      EXPECT_EQ(r.status, 0) << r.result;
      // The accepted rows hold a good author or subtitle, so a skip shows that the values landed
      // in the right fields. A shifted position would have led to a look-up instead.
      EXPECT_EQ(json::parse(r.result, nullptr, false)["total_skipped"], 1) << r.result;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.result.find(c.want), std::string::npos) << r.result;
    }
  }
}

// Model replies are held back so that requests pile up to the limit. With 120 books there are more
// than twice as many as the limit of 50, so a missing limit would show clearly.
TEST_F(FixerCommands, HundredTwentyBooksPeakAtFiftyAtTheModel) {
  openai_.set_default({.text = reply_text({{"author", "Lena Frost"}}), .hang = true});
  json books = json::array();
  // The empty authors force a look-up, and with no search hits set each book goes on to the model,
  // which gives the 120 requests counted below.
  for (int i = 0; i < 120; ++i) books.push_back(author_book("b" + std::to_string(i), "Tide " + std::to_string(i), ""));
  const json got = run_until_peak(
      "fix_authors_batch", {{"books", books}, {"config", config()}, {"force", false}}, 50,
      [&] { return openai_.peak_in_flight(); }, [&] { openai_.release_hangs(); });
  // Equality checks both sides: fewer would mean the books are not run in parallel as far as
  // allowed, more would mean the limit leaks.
  EXPECT_EQ(openai_.peak_in_flight(), 50u);
  EXPECT_EQ(got["total_fixed"], 120);
  EXPECT_EQ(openai_.request_count(), 120u);
  // Only an upper bound, because the searches are not held here and may finish before 30 of them
  // overlap.
  EXPECT_LE(abs_.peak_in_flight(), 30u);
}

TEST_F(FixerCommands, ServerRequestsStayWithinThirtyWhateverTheBooksInFlight) {
  // The searches hang this time, not the model, so the pile-up forms at the server. Each book
  // sends three of them, so the limit concerns requests and not books.
  abs_.script(kSearchRoute, {.status = 0, .hang = true});
  // Once the searches are released without a usable hit, this reply supplies the subtitle, which
  // is how all 120 books end up fixed.
  openai_.set_default({.text = reply_text({{"subtitle", "A Coastal Mystery"}})});
  json books = json::array();
  for (int i = 0; i < 120; ++i) books.push_back(subtitle_book("b" + std::to_string(i), "Tide " + std::to_string(i), nullptr));
  const json got = run_until_peak(
      "fix_subtitles_batch", {{"books", books}, {"config", config()}, {"force", false}}, 30,
      [&] { return abs_.peak_in_flight(); }, [&] { abs_.release_hangs(); });
  EXPECT_EQ(abs_.peak_in_flight(), 30u);
  // 120 books times three providers. The limit may delay searches but must not drop any.
  EXPECT_EQ(abs_.request_count(kSearchRoute), 360u);
  EXPECT_EQ(got["total_fixed"], 120);
}

// ---------------------------------------------------------------------------------------------
// Subtitles

TEST_F(FixerCommands, SubtitleOutcomesBySource) {
  // Subtitles have up to three steps: the server search, a model look-up and a model generation.
  // The prompt openings "Does the book" and "Title:" let the test script the two model steps
  // separately for one title.
  search_hit("Glass Harbor", {{"subtitle", "A Harbor Mystery"}});
  // Look-up answers are taken as they are, even one that repeats the title.
  openai_.on_prompt("Does the book \"Salt Lines\"", {.text = reply_text({{"subtitle", "Salt Lines"}, {"found", true}})});
  // A null answer from the look-up means that no official subtitle is known, so the command moves
  // on to generation.
  openai_.on_prompt("Does the book \"Night Orchard\"", {.text = reply_text({{"subtitle", nullptr}, {"found", false}})});
  openai_.on_prompt("Title: \"Night Orchard\"", {.text = reply_text({{"subtitle", "A Coastal Thriller"}})});
  // A generated answer that fails the quality test is dropped.
  openai_.on_prompt("Does the book \"Paper Moons\"", {.text = "null"});
  openai_.on_prompt("Title: \"Paper Moons\"", {.text = reply_text({{"subtitle", "Unabridged"}})});
  // Both calls fail.
  openai_.on_prompt("Does the book \"Low Tide\"", {.status = 500});
  // Prose around a subtitle is not JSON, so it counts as a failed generation even though it
  // contains a plausible answer.
  openai_.on_prompt("Title: \"Low Tide\"", {.text = "A fine subtitle would be: A Novel"});
  // The current values show what needs work: null, "n/a", and a subtitle that merely repeats the
  // title, as with Low Tide. A real subtitle is left alone.
  const json got = ok("fix_subtitles_batch", {{"books",
                                               {subtitle_book("good", "Ember Road", "A Memoir of Salt"),
                                                subtitle_book("abs", "Glass Harbor", nullptr),
                                                subtitle_book("lookup", "Salt Lines", "n/a"),
                                                subtitle_book("gen", "Night Orchard", nullptr),
                                                subtitle_book("dropped", "Paper Moons", nullptr),
                                                subtitle_book("none", "Low Tide", "Low Tide")}},
                                              {"config", config()},
                                              {"force", false}});
  // error is null in each expected result. A subtitle that cannot be found is not an error, unlike
  // an author that cannot be determined.
  auto result = [](const char* id, const char* title, json subtitle, json source, bool fixed, bool skipped) {
    return json{{"id", id},       {"title", title},     {"subtitle", subtitle}, {"source", source},
                {"fixed", fixed}, {"skipped", skipped}, {"error", nullptr}};
  };
  const std::map<std::string, json> want = {
      {"good", result("good", "Ember Road", "A Memoir of Salt", nullptr, false, true)},
      {"abs", result("abs", "Glass Harbor", "A Harbor Mystery", "ABS", true, false)},
      {"lookup", result("lookup", "Salt Lines", "Salt Lines", "GPT-Lookup", true, false)},
      {"gen", result("gen", "Night Orchard", "A Coastal Thriller", "GPT-Generated", true, false)},
      {"dropped", result("dropped", "Paper Moons", nullptr, nullptr, false, false)},
      {"none", result("none", "Low Tide", nullptr, nullptr, false, false)},
  };
  EXPECT_EQ(by_id(got), want);
  // Paper Moons and Low Tide have skipped set to false in their own results but still count in
  // total_skipped, so the totals cannot be recomputed from the flags alone. Together they cover
  // all six books: 3 + 3 + 0.
  EXPECT_EQ(got["total_fixed"], 3);
  EXPECT_EQ(got["total_skipped"], 3);  // the skipped book and the two with nothing found
  EXPECT_EQ(got["total_failed"], 0);
  EXPECT_EQ(searches_for("Ember Road"), 0u);
  EXPECT_TRUE(prompts_with("Ember Road").empty());
  EXPECT_TRUE(prompts_with("Glass Harbor").empty());
  EXPECT_TRUE(prompts_with("Title: \"Salt Lines\"").empty());  // no generation after a look-up answer
  EXPECT_EQ(prompts_with("Title: \"Low Tide\"").size(), 1u);   // a failed look-up leads to generation
}

TEST_F(FixerCommands, SubtitlePromptsAreExact) {
  // The same null reply serves both model calls. It sends the look-up on to generation and leaves
  // the generation empty, so one book shows both prompts.
  openai_.set_default({.text = reply_text({{"subtitle", nullptr}})});
  const json got = ok("fix_subtitles_batch",
                      {{"books", {subtitle_book("b", "Night Orchard", nullptr)}}, {"config", config()}, {"force", false}});
  EXPECT_EQ(got["total_skipped"], 1);
  const auto reqs = openai_.requests();
  // Fatal because both entries are indexed below. With a single book the order is fixed: look-up
  // first, then generation.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].model, "gpt-4o-mini");
  EXPECT_EQ(max_tokens(reqs[0]), "200");
  EXPECT_EQ(reqs[0].prompt,
            "Does the book \"Night Orchard\" by Ana Vell have an official subtitle?\n"
            "\n"
            "Check your knowledge for official subtitles from publishers, Goodreads, Amazon, etc.\n"
            "\n"
            "Common subtitle patterns:\n"
            "- Series indicator: \"A Hercule Poirot Mystery\", \"An Inspector Morse Novel\"\n"
            "- Descriptive: \"A Novel\", \"A Memoir\", \"A Thriller\"\n"
            "- Sequential: \"Book One of the Dune Chronicles\"\n"
            "\n"
            "Return the OFFICIAL subtitle if one exists, or null if none.\n"
            "\n"
            "Return ONLY valid JSON:\n"
            "{\"subtitle\": \"Official Subtitle\" or null, \"found\": true/false}");
  EXPECT_EQ(reqs[1].model, "gpt-4o-mini");
  // The generation call has a larger allowance than the 200 of the look-up, and its reply format
  // also asks for a reasoning text.
  EXPECT_EQ(max_tokens(reqs[1]), "300");
  EXPECT_EQ(reqs[1].prompt,
            "Generate an appropriate subtitle for this audiobook:\n"
            "\n"
            "Title: \"Night Orchard\"\n"
            "Author: Ana Vell\n"
            "\n"
            "Rules for generating subtitles:\n"
            "1. For mystery/detective series: \"A [Character Name] Mystery\" or \"A [Series Name] Novel\"\n"
            "2. For thrillers: \"A Thriller\" or \"A [Character] Thriller\"\n"
            "3. For fantasy/sci-fi series: \"[Series Name] Book [N]\" or \"A [World] Novel\"\n"
            "4. For literary fiction: \"A Novel\"\n"
            "5. For memoirs/biography: \"A Memoir\" or \"A Life\"\n"
            "6. For romance: \"A [Subgenre] Romance\"\n"
            "\n"
            "The subtitle should:\n"
            "- Be concise (2-6 words typically)\n"
            "- Match the book's genre and tone\n"
            "- Sound professional like a real publisher subtitle\n"
            "- NOT repeat the title or author name\n"
            "\n"
            "Generate a fitting subtitle for this book.\n"
            "\n"
            "Return ONLY valid JSON:\n"
            "{\"subtitle\": \"Generated Subtitle\", \"reasoning\": \"brief explanation\"}");
}

// Differs from the author command: a forced look-up that returns the very same subtitle is
// reported as fixed with its source, where an unchanged author is reported as skipped.
TEST_F(FixerCommands, ForceLooksUpAGoodSubtitleAgain) {
  search_hit("Ember Road", {{"subtitle", "A Memoir of Salt"}});
  const json got = ok("fix_subtitles_batch", {{"books", {subtitle_book("b", "Ember Road", "A Memoir of Salt")}},
                                              {"config", config()},
                                              {"force", true}});
  const json r = got["results"][0];
  EXPECT_EQ(r["subtitle"], "A Memoir of Salt");
  EXPECT_EQ(r["source"], "ABS");
  EXPECT_EQ(r["fixed"], true);
  EXPECT_EQ(got["total_fixed"], 1);
}

}  // namespace

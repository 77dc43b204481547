/*
 * Checks how command arguments are decoded and how results become JSON. Small echo bodies read
 * their arguments with arg and opt_arg and answer what they got; run sends one through run_command
 * and returns the settled outcome, and check does this twice per case, once from a value tree and
 * once from parsed text. Error texts are compared byte for byte, successful answers as parsed
 * JSON. The order of reads in a body is the declared order the tests rely on, so moving a read
 * changes which error is expected.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "main/args.h"
#include "main/invoke.h"

namespace {

using nlohmann::json;

// Rows declared the way the table declares commands whose owners are built later; each body
// answers what it decoded, so a test sees both the rejection texts and the values handed on.
app::Reply echo_assign_tags_single(const app::Args& a) {
  // A failed read ends the body here, so with several bad arguments only the first one read is
  // reported.
  const auto title = app::arg<std::string>(a, "title");
  const auto author = app::arg<std::string>(a, "author");
  const auto genres = app::arg<std::vector<std::string>>(a, "genres");
  const auto description = app::opt_arg<std::string>(a, "description");
  const auto minutes = app::opt_arg<std::uint32_t>(a, "durationMinutes");
  json out = {{"title", title}, {"author", author}, {"genres", genres}};
  out["description"] = description ? json(*description) : json(nullptr);
  // The two optional values mark absence differently: description becomes null, while minutes
  // becomes the text "not given", which no decoded number could be mistaken for.
  out["durationMinutes"] = minutes ? json(*minutes) : json("not given");
  return app::reply(out);
}

app::Reply echo_classify(const app::Args& a) {
  // Read as plain json, so the elements are not checked; only their number is answered, and [1,2]
  // gives 2.
  const auto books = app::arg<json>(a, "books");
  const auto include = app::arg<bool>(a, "includeDescription");
  const auto fresh = app::arg<bool>(a, "forceFresh");
  return app::reply(json{{"books", books.size()}, {"includeDescription", include}, {"forceFresh", fresh}});
}

app::Reply echo_fix_years(const app::Args& a) {
  // The values are dropped, but both reads must stay: they make a call without books or config
  // fail before force is looked at.
  app::arg<json>(a, "books");
  app::arg<json>(a, "config");
  const auto force = app::opt_arg<bool>(a, "force");
  return app::reply(json{{"force", force ? json(*force) : json("not given")}});
}

app::Reply echo_normalize_tags(const app::Args& a) {
  const auto tags = app::arg<std::vector<std::string>>(a, "tags");
  // A whole number is taken too and widened, so -3 is answered as -3.0.
  const auto seconds = app::opt_arg<double>(a, "durationSeconds");
  return app::reply(json{{"tags", tags}, {"durationSeconds", seconds ? json(*seconds) : json("not given")}});
}

int toggle_runs = 0;
app::Reply echo_toggle(const app::Args& a) {
  const auto id = app::arg<std::string>(a, "providerId");
  const auto enabled = app::arg<bool>(a, "enabled");
  // Counted only after both reads have succeeded, so the counter tells a rejected call from one
  // whose body ran to its end.
  ++toggle_runs;
  return app::reply(json{{"providerId", id}, {"enabled", enabled}});
}

app::Reply echo_import(const app::Args& a) {
  const auto request = app::opt_arg<json>(a, "request");
  return app::reply(json{{"request", request ? *request : json("not given")}});
}

// The name in each row is also the one quoted in the error texts. Sync matters as well: run
// depends on the outcome being there when run_command returns. The false means the body gets no
// window.
constexpr app::Command kAssign{"assign_tags_single", app::Mode::Sync, false, echo_assign_tags_single};
constexpr app::Command kClassify{"classify_books_batch", app::Mode::Sync, false, echo_classify};
constexpr app::Command kFixYears{"fix_years_batch", app::Mode::Sync, false, echo_fix_years};
constexpr app::Command kNormalize{"normalize_tags_local", app::Mode::Sync, false, echo_normalize_tags};
constexpr app::Command kToggle{"toggle_provider", app::Mode::Sync, false, echo_toggle};
constexpr app::Command kImport{"import_from_abs", app::Mode::Sync, false, echo_import};

app::Outcome run(const app::Command& command, platform::json::Written args) {
  // This starting value is a failure with a text no case expects, so a command that never settles
  // shows up as a mismatch instead of passing by accident.
  app::Outcome got{false, "<not settled>"};
  // The resolver writes to a local variable by reference. That holds because the commands passed
  // here are Sync and settle before run_command returns; a Task could write after got is gone.
  app::run_command(command, {std::string(command.name), std::move(args), nullptr,
                             [&](app::Outcome o) { got = std::move(o); }});
  return got;
}

struct Case {
  const app::Command* command;
  json args;
  bool ok;
  std::string want;  // the error text, or the JSON answer
};

// Successful answers are parsed before comparing, so key order and spacing do not count, and -3
// equals -3.0. In the other cases the raw body is compared, so a call that succeeds when it should
// fail also prints its answer.
void expect_outcome(const app::Outcome& out, bool ok, const std::string& want, const std::string& label) {
  EXPECT_EQ(out.ok, ok) << label << " -> " << out.body;
  if (ok && out.ok) {
    EXPECT_EQ(json::parse(out.body), json::parse(want)) << label;
  } else {
    EXPECT_EQ(out.body, want) << label;
  }
}

// Runs the case with its argument object as a value tree, and again as the JSON text the page
// would send: both roads give the same answer.
void check(const Case& c) {
  const std::string label = std::string(c.command->name) + " " + c.args.dump();
  expect_outcome(run(*c.command, c.args), c.ok, c.want, label);
  // The dump is parsed again below, which can change how a number is stored: a signed 0 built from
  // a C++ literal comes back from text as an unsigned one. The outcome must not depend on that.
  const std::string text = c.args.dump();
  if (!json::accept(text)) return;  // a discarded value has no text form
  auto written = platform::json::parse_written(text);
  // An ASSERT in a helper returns from the helper only; the calling test goes on with its next
  // case.
  ASSERT_TRUE(written.ok()) << text;
  expect_outcome(run(*c.command, written.value()), c.ok, c.want, label + " (as text)");
}

// A discarded value stands for "leave the key out", since null must stay available as a value of
// its own. So assign_args(nullptr) gives "durationMinutes":null, while the discarded one gives an
// object without that key.
json assign_args(json minutes) {
  json a = {{"title", "T"}, {"author", "A"}, {"genres", {"Fantasy"}}};
  if (!minutes.is_discarded()) a["durationMinutes"] = std::move(minutes);
  return a;
}

// Covers both ends of the range and one step past each: 0 and 4294967295 are taken, -1 and
// 4294967296 are refused as values. A floating point number is refused by type even when it is
// whole, so 1.0 fails although 1 would fit. Null and a missing key both read as not given.
TEST(ArgumentDecoding, IntegerArgumentsTakeZeroTo4294967295) {
  const std::string frame = "invalid args `durationMinutes` for command `assign_tags_single`: ";
  // The expected answer up to the number; each successful row adds its value and the closing
  // brace. The description is null because assign_args never supplies one.
  const std::string given =
      R"({"title":"T","author":"A","genres":["Fantasy"],"description":null,"durationMinutes":)";
  // The same numbers come from C++ literals and from json::parse because the library stores them
  // by origin: a literal -1 or 0 is a signed integer, a literal with u or a parsed non-negative
  // number is unsigned.
  const Case cases[] = {
      {&kAssign, assign_args(4294967295u), true, given + "4294967295}"},
      {&kAssign, assign_args(0), true, given + "0}"},
      {&kAssign, assign_args(4294967296u), false, frame + "invalid value: integer `4294967296`, expected u32"},
      {&kAssign, assign_args(-1), false, frame + "invalid value: integer `-1`, expected u32"},
      {&kAssign, assign_args(1.5), false, frame + "invalid type: floating point `1.5`, expected u32"},
      {&kAssign, assign_args(1.0), false, frame + "invalid type: floating point `1.0`, expected u32"},
      {&kAssign, assign_args("60"), false, frame + "invalid type: string \"60\", expected u32"},
      {&kAssign, assign_args(true), false, frame + "invalid type: boolean `true`, expected u32"},
      {&kAssign, assign_args(json::parse("4294967295")), true, given + "4294967295}"},
      {&kAssign, assign_args(json::parse("4294967296")), false, frame + "invalid value: integer `4294967296`, expected u32"},
      {&kAssign, assign_args(json::parse("-1")), false, frame + "invalid value: integer `-1`, expected u32"},
      {&kAssign, assign_args(json::parse("1.5")), false, frame + "invalid type: floating point `1.5`, expected u32"},
      {&kAssign, assign_args(nullptr), true, given + "\"not given\"}"},
      {&kAssign, assign_args(json(json::value_t::discarded)), true, given + "\"not given\"}"},
  };
  for (const auto& c : cases) check(c);
}

// The rows with two faults show the order: for {"forceFresh":"x"} the missing books is reported,
// and once books is there the missing includeDescription is. The wrong type of forceFresh is never
// reached, because echo_classify reads it last.
TEST(ArgumentDecoding, RequiredAndOptionalArguments) {
  // Nested braces of name and value pairs build an object, while {"a"} and {1, 2} build arrays.
  // The empty list is spelled json::array() because empty braces would not give an empty array.
  const Case cases[] = {
      // A required boolean does not take null.
      {&kClassify, {{"books", json::array()}, {"includeDescription", nullptr}, {"forceFresh", false}}, false,
       "invalid args `includeDescription` for command `classify_books_batch`: invalid type: null, expected a boolean"},
      {&kClassify, {{"books", json::array()}, {"includeDescription", "yes"}, {"forceFresh", false}}, false,
       "invalid args `includeDescription` for command `classify_books_batch`: invalid type: string \"yes\", expected a boolean"},
      {&kClassify, {{"books", {1, 2}}, {"includeDescription", true}, {"forceFresh", false}}, true,
       R"({"books":2,"includeDescription":true,"forceFresh":false})"},
      // The first failing argument stops the decoding, in declared order.
      {&kClassify, {{"forceFresh", "x"}}, false,
       "invalid args `books` for command `classify_books_batch`: command classify_books_batch missing required key books"},
      {&kClassify, {{"books", json::array()}, {"forceFresh", "x"}}, false,
       "invalid args `includeDescription` for command `classify_books_batch`: command classify_books_batch missing required key includeDescription"},
      // An optional boolean absent or null is not given.
      {&kFixYears, {{"books", json::array()}, {"config", json::object()}}, true, R"({"force":"not given"})"},
      {&kFixYears, {{"books", json::array()}, {"config", json::object()}, {"force", nullptr}}, true,
       R"({"force":"not given"})"},
      {&kFixYears, {{"books", json::array()}, {"config", json::object()}, {"force", true}}, true, R"({"force":true})"},
      {&kFixYears, {{"books", json::array()}, {"config", json::object()}, {"force", 1}}, false,
       "invalid args `force` for command `fix_years_batch`: invalid type: integer `1`, expected a boolean"},
      // A number argument takes any JSON number.
      {&kNormalize, {{"tags", {"a"}}, {"durationSeconds", 3600.5}}, true, R"({"tags":["a"],"durationSeconds":3600.5})"},
      {&kNormalize, {{"tags", {"a"}}, {"durationSeconds", -3}}, true, R"({"tags":["a"],"durationSeconds":-3.0})"},
      {&kNormalize, {{"tags", {"a"}}, {"durationSeconds", "3600"}}, false,
       "invalid args `durationSeconds` for command `normalize_tags_local`: invalid type: string \"3600\", expected f64"},
      // An empty argument object runs with the optional request not given.
      {&kImport, json::object(), true, R"({"request":"not given"})"},
      {&kImport, {{"request", {{"limit", 3}}}}, true, R"({"request":{"limit":3}})"},
  };
  for (const auto& c : cases) check(c);
}

// Argument text as the page sends it: a key given twice is an error of the argument it belongs
// to, found in declared order; one inside a value the command never reads is not.
TEST(ArgumentDecoding, RepeatedKeysInArgumentText) {
  // These cases must be text: a json object holds one value per key, so a repeated key cannot be
  // written as a value tree.
  struct TextCase {
    const app::Command* command;
    const char* text;
    bool ok;
    std::string want;
  };
  const std::string tags = "invalid args `tags` for command `normalize_tags_local`: ";
  const std::string seconds = "invalid args `durationSeconds` for command `normalize_tags_local`: ";
  const std::string request = "invalid args `request` for command `import_from_abs`: ";
  // A repeat counts even when both values are null, which alone would read as not given. Inside a
  // value that is read, it is found at any depth shown here, such as request.deep[0].k, and the
  // error names the argument in front and the inner key at the end.
  const TextCase cases[] = {
      {&kNormalize, R"({"tags":["a"],"tags":["b"]})", false, tags + "duplicate field `tags`"},
      {&kNormalize, R"({"tags":["a"],"durationSeconds":1,"durationSeconds":2})", false,
       seconds + "duplicate field `durationSeconds`"},
      {&kNormalize, R"({"tags":["a"],"durationSeconds":null,"durationSeconds":null})", false,
       seconds + "duplicate field `durationSeconds`"},
      // The first failing argument wins, in declared order.
      {&kNormalize, R"({"durationSeconds":1,"durationSeconds":2,"tags":"x"})", false,
       tags + "invalid type: string \"x\", expected a sequence"},
      // Keys the command does not declare are ignored, repeated or not.
      {&kNormalize, R"({"tags":["a"],"other":1,"other":{"z":1,"z":2}})", true,
       R"({"tags":["a"],"durationSeconds":"not given"})"},
      {&kImport, R"({"request":{"genres":[],"genres":["x"]}})", false, request + "duplicate field `genres`"},
      {&kImport, R"({"request":{"deep":[{"k":1,"k":2}]}})", false, request + "duplicate field `k`"},
      {&kImport, R"({"request":{"genres":["x"]}})", true, R"({"request":{"genres":["x"]}})"},
  };
  for (const auto& c : cases) {
    // Parsing accepts the repeated keys, as the ASSERT requires; the refusal comes later, when the
    // argument that holds them is decoded.
    auto written = platform::json::parse_written(c.text);
    ASSERT_TRUE(written.ok()) << c.text;
    expect_outcome(run(*c.command, written.value()), c.ok, c.want, c.text);
  }
}

TEST(ArgumentDecoding, MissingRequiredKeyStopsTheCommandBeforeItRuns) {
  // The counter belongs to the whole file, so it is set back here; otherwise running this test
  // again in one process would start from 2.
  toggle_runs = 0;
  check({&kToggle, {{"providerId", "goodreads"}}, false,
         "invalid args `enabled` for command `toggle_provider`: command toggle_provider missing required key enabled"});
  check({&kToggle, {{"providerId", 7}, {"enabled", true}}, false,
         "invalid args `providerId` for command `toggle_provider`: invalid type: integer `7`, expected a string"});
  // Four rejected runs, two for each check above, must not have reached the increment in
  // echo_toggle.
  EXPECT_EQ(toggle_runs, 0);
  check({&kToggle, {{"providerId", "goodreads"}, {"enabled", false}}, true,
         R"({"providerId":"goodreads","enabled":false})"});
  EXPECT_EQ(toggle_runs, 2);  // once from the value tree, once from the text
}

TEST(ArgumentDecoding, ACommandsErrorTextPassesUnchanged) {
  // The lambda captures nothing, so it can serve as the plain function a constexpr command holds.
  // Its arguments are not read, so the error is the command's own and gets no "invalid args"
  // frame.
  constexpr app::Command failing{"fails_with_text", app::Mode::Sync, false, [](const app::Args&) -> app::Reply {
                                   return platform::Err{"OpenAI API key not configured. Go to Settings to add it."};
                                 }};
  const app::Outcome out = run(failing, json::object());
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.body, "OpenAI API key not configured. Go to Settings to add it.");
}

TEST(ResultEncoding, ValuesBecomeJson) {
  // Holds the encoded text itself. Unlike expect_outcome, this test compares bytes, so escaping
  // and spacing count.
  struct Row {
    std::string got;
    std::string want;
  };
  // The raw strings keep their backslashes, so they show the escapes as they stand in the JSON
  // text. The byte \xff cannot occur in UTF-8 and is replaced by U+FFFD, whose bytes are EF BF BD.
  // An empty Status and an empty optional both encode as null, but an empty vector stays a list.
  const Row rows[] = {
      {app::reply(std::string("Cache cleared")).value(), R"("Cache cleared")"},
      {app::reply(std::string("quote \" and \\ and \n")).value(), R"("quote \" and \\ and \n")"},
      {app::none().value(), "null"},
      {app::reply(platform::Status{}).value(), "null"},
      {app::reply(std::vector<std::string>{}).value(), "[]"},
      {app::reply(std::optional<std::string>{}).value(), "null"},
      {app::reply(std::optional<std::string>{"x"}).value(), R"("x")"},
      {app::reply(std::string("bad \xff byte")).value(), "\"bad \xEF\xBF\xBD byte\""},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want);
  // A failed Status must stay a failed reply with its text unchanged; only a successful one turns
  // into null.
  const app::Reply failed = app::reply(platform::Status{platform::Err{"Could not find home directory"}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Could not find home directory");
}

}  // namespace

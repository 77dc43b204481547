/*
 * Checks the text that passes between the program and the page in both directions. Going out,
 * js_string turns text into a quoted literal, and the settle and event scripts carry such
 * literals. Coming in, parse_message splits a call into id, kind, name and arguments, leading_id
 * still finds the id of some calls that cannot be parsed, and the json member and read functions
 * judge the arguments. The last test sorts addresses into the app itself, outside links and
 * neither.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/bridge.h"
#include "platform/json_record.h"

namespace {

namespace bridge = platform::bridge;

TEST(Bridge, JsStringIsALiteralThatReadsBackAsTheText) {
  struct Case {
    std::string text;
  };
  const Case cases[] = {
      {""},
      {R"({"title":"A \"b\" c","path":"C:\\x"})"},
      {"line\nbreak\r\ttab"},
      {std::string("nul\0byte", 8)},
      {"\x01\x1f control"},
      {"\xe2\x80\xa8 separators \xe2\x80\xa9"},
      {"Émilie 東京 🎧"},
      {"</script><script>alert(1)</script>"},
  };
  for (const auto& c : cases) {
    const std::string lit = bridge::js_string(c.text);
    ASSERT_GE(lit.size(), 2u);
    EXPECT_EQ(lit.front(), '"');
    EXPECT_EQ(lit.back(), '"');
    // No raw line terminator may appear inside a string literal.
    EXPECT_EQ(lit.find('\n'), std::string::npos);
    EXPECT_EQ(lit.find('\r'), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(lit).get<std::string>(), c.text);
  }
  // A byte that is not UTF-8 comes back as U+FFFD, the bytes EF BF BD, instead of failing. The
  // literals are split because b is a hex digit and would be taken into the escape.
  EXPECT_EQ(nlohmann::json::parse(bridge::js_string("a\xff" "b")).get<std::string>(), "a\xEF\xBF\xBD" "b");
}

TEST(Bridge, SettleAndEventScripts) {
  // A success carries JSON text, which is escaped into a literal and handed to JSON.parse, so its
  // inner quotes appear as \". A failure carries a plain message and passes the literal itself.
  EXPECT_EQ(bridge::settle_script(7, true, R"({"a":[1,"x"]})"),
            R"(window.__quillane_bridge.settle(7,true,JSON.parse("{\"a\":[1,\"x\"]}")))");
  EXPECT_EQ(bridge::settle_script(8, false, "Command nope not found"),
            R"(window.__quillane_bridge.settle(8,false,"Command nope not found"))");
  EXPECT_EQ(bridge::settle_script(9, false, "it's \"bad\"\n"),
            R"(window.__quillane_bridge.settle(9,false,"it's \"bad\"\n"))");
  EXPECT_EQ(bridge::event_script("batch-progress", R"({"current":1})"),
            R"(window.__quillane_bridge.emit("batch-progress",JSON.parse("{\"current\":1}")))");
}

// A long result, most of it to escape, settles with the same script, made in room of its size.
TEST(Bridge, LongResultsSettleInExactRoom) {
  std::string body;
  for (int i = 0; body.size() < (std::size_t{3} << 20); ++i)
    body += R"({"t":"\u2028 \"x\"\\",)" + std::to_string(i) + "\n\xe2\x80\xa9},";
  struct Case {
    bool ok;
    std::string head, tail;
  };
  const Case cases[] = {
      {true, "window.__quillane_bridge.settle(12,true,JSON.parse(", "))"},
      {false, "window.__quillane_bridge.settle(12,false,", ")"},
  };
  for (const auto& c : cases) {
    const std::string script = bridge::settle_script(12, c.ok, body);
    const std::string lit = bridge::js_string(body);
    EXPECT_EQ(script, c.head + lit + c.tail);
    // Equal only if the room matches the final size; growth by appending usually leaves spare
    // capacity. The script must be long for this, since a short string may report the capacity of
    // its built-in buffer.
    EXPECT_EQ(script.capacity(), script.size());
    EXPECT_EQ(nlohmann::json::parse(lit).get<std::string>(), body);
  }
}

TEST(Bridge, MessagesFromThePage) {
  struct Case {
    std::string text;
    bool ok;
    std::uint64_t id;
    std::string kind;
    std::string name;
    std::string args;
  };
  // A missing or null args counts as {}, while an array is passed through. The id must be a whole
  // number of zero or more. In the refused rows the last four values are fillers that are never
  // compared.
  const Case cases[] = {
      {R"({"id":3,"kind":"invoke","name":"get_config","args":{}})", true, 3, "invoke", "get_config", "{}"},
      {R"({"id":4,"kind":"invoke","name":"remove_dna_tags","args":{"tags":["a"]}})", true, 4, "invoke",
       "remove_dna_tags", R"({"tags":["a"]})"},
      {R"({"id":5,"kind":"invoke","name":"get_config"})", true, 5, "invoke", "get_config", "{}"},
      {R"({"id":5,"kind":"invoke","name":"get_config","args":null})", true, 5, "invoke", "get_config", "{}"},
      {R"({"id":6,"kind":"dialog","name":"open","args":[1]})", true, 6, "dialog", "open", "[1]"},
      {R"({"kind":"invoke","name":"get_config"})", false, 0, "", "", ""},
      {R"({"id":-1,"kind":"invoke","name":"get_config"})", false, 0, "", "", ""},
      {R"({"id":1,"name":"get_config"})", false, 0, "", "", ""},
      {R"({"id":1,"kind":"invoke","name":5})", false, 0, "", "", ""},
      {R"([1,2])", false, 0, "", "", ""},
      {R"(not json)", false, 0, "", "", ""},
      {R"({"id":1.5,"kind":"invoke","name":"get_config"})", false, 0, "", "", ""},
      // A key of the message itself given twice makes it no message.
      {R"({"id":1,"id":2,"kind":"invoke","name":"get_config"})", false, 0, "", "", ""},
      {R"({"id":1,"kind":"invoke","name":"get_config","name":"save_config"})", false, 0, "", "", ""},
      {R"({"id":1,"kind":"invoke","name":"x","args":{},"args":{"a":1}})", false, 0, "", "", ""},
      // Repeated keys inside the arguments are kept for the argument decoding to judge.
      {R"({"id":7,"kind":"invoke","name":"x","args":{"a":1,"b":{"c":1,"c":2}}})", true, 7, "invoke", "x",
       R"({"a":1,"b":{"c":2}})"},
  };
  for (const auto& c : cases) {
    auto m = bridge::parse_message(c.text);
    ASSERT_EQ(m.ok(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(m->id, c.id);
    EXPECT_EQ(m->kind, c.kind);
    EXPECT_EQ(m->name, c.name);
    // Both sides are compared as trees, so key order and spacing do not matter. Of a repeated key
    // the tree keeps the last value, here 2 for c.
    EXPECT_EQ(platform::json::tree_of(m->args), nlohmann::json::parse(c.args));
  }
}

// A message the page's bridge wrote but that cannot be read still gives its id, so that the call
// is answered with the reason instead of waiting for ever.
TEST(Bridge, TheIdOfAnUnreadableMessage) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> id;
  };
  // The id is taken only from text that opens with exactly {"id": followed by digits without a
  // leading zero and then a comma; what comes after may be broken. 18446744073709551615 is the
  // largest unsigned 64-bit value, and one more gives no id.
  const Case cases[] = {
      {R"({"id":12,"kind":"invoke","name":"x","args":{"tags":["\ud83d"]}})", 12},
      {R"({"id":0,"kind":"invoke")", 0},
      {R"({"id":18446744073709551615,)", 18446744073709551615u},
      {R"({"id":18446744073709551616,)", std::nullopt},
      {R"({"id":012,"kind":"invoke"})", std::nullopt},
      {R"({"id":-1,"kind":"invoke"})", std::nullopt},
      {R"({"id":1.5,"kind":"invoke"})", std::nullopt},
      {R"({"id":12})", std::nullopt},
      {R"({"id":,"kind":"invoke"})", std::nullopt},
      {R"({ "id":12,"kind":"invoke"})", std::nullopt},
      {R"({"kind":"invoke","id":12})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge::leading_id(c.text), c.id) << c.text;
  // Such a message is no message, and says why.
  auto lone = bridge::parse_message(cases[0].text);
  ASSERT_FALSE(lone.ok());
  EXPECT_EQ(lone.error(), "the call's JSON could not be read: unexpected end of hex escape at line 1 column 60");
  const std::string deep = R"({"id":5,"kind":"invoke","name":"x","args":{"a":)" + std::string(200, '[') +
                           std::string(200, ']') + "}}";
  EXPECT_FALSE(bridge::parse_message(deep).ok());
  EXPECT_EQ(bridge::leading_id(deep), 5u);
}

TEST(Bridge, ArgumentsKeepTheirRepeatedKeys) {
  auto m = bridge::parse_message(
      R"({"id":1,"kind":"invoke","name":"x","args":{"tags":["a"],"tags":["b"],"request":{"genres":[],"genres":["x"]},"fine":{"genres":["y"]}}})");
  ASSERT_TRUE(m.ok()) << m.error();
  // A repeat directly in the arguments already fails the lookup. The repeat inside request does
  // not disturb the lookup of request and fails only when its value is read.
  auto tags = platform::json::member(m->args, "tags");
  ASSERT_FALSE(tags.ok());
  EXPECT_EQ(tags.error(), "duplicate field `tags`");
  auto request = platform::json::member(m->args, "request");
  ASSERT_TRUE(request.ok() && request.value());
  auto read = platform::json::read<nlohmann::json>(*request.value());
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "duplicate field `genres`");
  // The same key in two sibling objects is no repeat, so genres reads normally here.
  auto fine = platform::json::member(m->args, "fine");
  ASSERT_TRUE(fine.ok() && fine.value());
  auto fine_read = platform::json::read<nlohmann::json>(*fine.value());
  ASSERT_TRUE(fine_read.ok()) << fine_read.error();
  EXPECT_EQ(fine_read.value(), nlohmann::json::parse(R"({"genres":["y"]})"));
}

TEST(Bridge, OnlyTheAppOriginCanCall) {
  struct Case {
    std::string uri;
    bool app;
    bool external;
  };
  // The host must be localhost in full, without a port: a longer host name, or localhost placed
  // before an @, names another host although the text starts the same. The two answers are not
  // opposites, as file and javascript addresses are neither the app nor an outside link.
  const Case cases[] = {
      {"app://localhost/index.html", true, false},
      {"app://localhost/", true, false},
      {"app://localhost", true, false},
      {"app://localhost.evil.example/index.html", false, false},
      {"app://localhost:8080/index.html", false, false},
      {"app://localhost@evil.example/", false, false},
      {"app://other/index.html", false, false},
      {"https://localhost/", false, true},
      {"http://example.com/page", false, true},
      {"mailto:someone@example.com", false, true},
      {"file:///etc/passwd", false, false},
      {"javascript:alert(1)", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bridge::is_app_origin(c.uri), c.app) << c.uri;
    EXPECT_EQ(bridge::is_external_link(c.uri), c.external) << c.uri;
  }
}

}  // namespace

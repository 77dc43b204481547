/*
 * Checks that C++ types declared through describe go to and from JSON by one set of rules,
 * whichever route is taken. The describe overloads state keys, order and options as constexpr
 * data, and the readers and writers work from them. Most tests are tables: a row's input goes
 * through read_text, read or parse, and what comes back, written out again by to_text or given as
 * an error, must match the expected text exactly. The write tests use to_text as the reference
 * that the consuming and parallel writers have to reproduce byte for byte. Errors name a line and
 * column when the source is text, and neither when it is a value tree or a written value.
 */
#include "platform/json_record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace jt {

enum class Color { Red, DarkGreen };

// A record nested in other records, used both as a map value in Rec and as a list element in Pile.
struct Inner {
  std::string name;
  std::optional<std::string> seq;
  // Rec's defaulted comparison goes through by_name to this one; without it Rec's would be deleted
  // and the round-trip checks could not compile.
  bool operator==(const Inner&) const = default;
};

// One field per option the declarations offer.
struct Rec {
  std::string req;                                     // required
  std::optional<std::string> opt_null;                 // written as null when absent
  std::optional<std::string> opt_omit;                 // left out when absent
  std::vector<int> list;                               // left out when empty
  std::optional<std::string> num;                      // string-or-number
  std::uint8_t small = 7;                              // missing keeps the initializer
  std::optional<Color> color;
  std::map<std::string, Inner> by_name;                // left out when empty
  // Takes an array of exactly two values, so ["x"] fails with "invalid length 1". Left at its
  // defaults it is still written, as ["",null].
  std::pair<std::string, std::optional<std::string>> pair;
  bool operator==(const Rec&) const = default;
};

// The overloads stand in the namespace of the types they describe, so that the library's
// templates, defined before them in the include, find them by argument-dependent lookup on
// Tag<Color>.
constexpr auto describe(platform::record::Tag<Color>) {
  // Each variant has two names: the first is the one in JSON, the second the one in debug_text.
  // DarkGreen is read and written as dark_green, and the JSON text "Red" is an unknown variant
  // although it is the diagnostic name of one.
  return platform::record::variants<Color>(
      "Color", {{Color::Red, "red", "Red"}, {Color::DarkGreen, "dark_green", "DarkGreen"}});
}

constexpr auto describe(platform::record::Tag<Inner>) {
  using namespace platform::record;
  // With string_or_int, seq takes 4 as well as "4". Both are held as text, so either is written
  // back as "4".
  return fields<Inner>("Inner", field("name", &Inner::name, required),
                       field("seq", &Inner::seq, omit_absent | string_or_int));
}

constexpr auto describe(platform::record::Tag<Rec>) {
  using namespace platform::record;
  // The order of these lines is the order of keys in a written object and the order of values in
  // the array form, so moving one changes both. For example ["a","b"] puts b into opt_null because
  // that field is second. The nine fields are also the "9 elements" of the length error.
  return fields<Rec>("Rec",
                     field("req", &Rec::req, required),
                     field("opt_null", &Rec::opt_null),
                     field("opt_omit", &Rec::opt_omit, omit_absent),
                     field("list", &Rec::list, omit_empty),
                     field("num", &Rec::num, omit_absent | string_or_int),
                     field("small", &Rec::small),
                     field("color", &Rec::color, omit_absent),
                     field("by_name", &Rec::by_name, omit_empty),
                     field("pair", &Rec::pair));
}

// One record under the three array-form rules: trailing non-required values may be left out
// (Plain), the first two values must be there (Leading), every value must be there (Whole).
enum class ArrayRule { Plain, Leading, Whole };

// The rule is a template argument, which makes three distinct types with the same members, each
// with a description of its own.
template <ArrayRule R>
struct Book {
  std::string id;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  std::optional<std::uint32_t> minutes;
};

template <ArrayRule R>
constexpr auto describe(platform::record::Tag<Book<R>>) {
  using namespace platform::record;
  using T = Book<R>;
  // The rules share this description and the name "Book", so a length error reads "struct Book
  // with 4 elements" whichever of them applies.
  const auto d = fields<T>("Book", field("id", &T::id, required), field("note", &T::note),
                           field("tags", &T::tags), field("minutes", &T::minutes));
  // With if constexpr each instantiation keeps a single return, so the deduced return type may
  // differ from rule to rule.
  if constexpr (R == ArrayRule::Leading) return d.array_at_least(2);
  else if constexpr (R == ArrayRule::Whole) return d.whole_array();
  else return d;
}

// The shape of a large result: two long lists of records, the elements of the second with a
// list of records of their own.
struct Pile {
  std::string name;
  std::vector<Inner> items;
  bool operator==(const Pile&) const = default;
};

// The scalar total stands between the two lists, so a writer that splits the lists among threads
// still has to put it in its place between them.
struct Stack {
  std::vector<Rec> books;
  std::uint64_t total = 0;
  std::vector<Pile> piles;
  // Compares books and piles element by element, which is how the parallel test checks that a
  // stack read back is the one it built.
  bool operator==(const Stack&) const = default;
};

constexpr auto describe(platform::record::Tag<Pile>) {
  using namespace platform::record;
  return fields<Pile>("Pile", field("name", &Pile::name, required), field("items", &Pile::items));
}

constexpr auto describe(platform::record::Tag<Stack>) {
  using namespace platform::record;
  // books is required while the others fall back to their defaults. No option here omits an empty
  // list, so an empty stack still writes every key.
  return fields<Stack>("Stack", field("books", &Stack::books, required), field("total", &Stack::total),
                       field("piles", &Stack::piles));
}

}  // namespace jt

namespace {

using platform::json::parse;
using platform::json::read;
using platform::json::read_text;
using platform::json::to_pretty_text;
using platform::json::to_text;
using platform::json::to_value;

// Reading a record from text: either the compact text written back, or the error text.
TEST(JsonRecord, ReadsRecordsFromText) {
  struct Case {
    const char* input;
    const char* want;  // to_text of the record, or the error
  };
  // Columns count from 1 and, in the rows about kinds and keys, name the last character of what
  // was refused: in {"req":"a","small":256} the number fills columns 20 to 22 and the error says
  // 22. A field that never came is known to be absent at the closing brace, so {} reports column
  // 2. A repeated key is reported at its own closing quote, before its value is read, which is
  // column 16 for the second req.
  const Case cases[] = {
      {R"({"req":"a"})", R"({"req":"a","opt_null":null,"small":7,"pair":["",null]})"},
      {R"({"req":"a","unknown":{"deep":[1,{"x":null}]},"other":[true]})",
       R"({"req":"a","opt_null":null,"small":7,"pair":["",null]})"},
      {R"({"req":"a","opt_null":null,"opt_omit":null,"num":null,"color":null})",
       R"({"req":"a","opt_null":null,"small":7,"pair":["",null]})"},
      {R"({"req":"","opt_omit":"","list":[1,-2],"small":255,"color":"dark_green"})",
       R"({"req":"","opt_null":null,"opt_omit":"","list":[1,-2],"small":255,"color":"dark_green","pair":["",null]})"},
      {R"({"req":"a","by_name":{"k":{"name":"n","seq":4}},"pair":["x","y"]})",
       R"({"req":"a","opt_null":null,"small":7,"by_name":{"k":{"name":"n","seq":"4"}},"pair":["x","y"]})"},
      {" \n{\"req\" : \"a\" } \t\r\n", R"({"req":"a","opt_null":null,"small":7,"pair":["",null]})"},
      // array form: declared order, shorter only where the rest is not required
      {R"(["a","b"])", R"({"req":"a","opt_null":"b","small":7,"pair":["",null]})"},
      {R"(["a",null,null,[],2.5,1])", R"({"req":"a","opt_null":null,"num":"2.5","small":1,"pair":["",null]})"},
      {R"([])", "invalid length 0, expected struct Rec with 9 elements at line 1 column 2"},
      {R"(["a",null,null,[],null,7,null,{},["",null],"extra"])",
       "invalid length 10, expected fewer elements in array at line 1 column 51"},
      // kinds
      {R"("x")", "invalid type: string \"x\", expected struct Rec at line 1 column 3"},
      {R"(5)", "invalid type: integer `5`, expected struct Rec at line 1 column 1"},
      {R"(null)", "invalid type: null, expected struct Rec at line 1 column 4"},
      {R"({"req":null})", "invalid type: null, expected a string at line 1 column 11"},
      {R"({"req":"a","list":null})", "invalid type: null, expected a sequence at line 1 column 22"},
      {R"({"req":"a","list":[1,"2"]})", "invalid type: string \"2\", expected i32 at line 1 column 24"},
      {R"({"req":"a","small":256})", "invalid value: integer `256`, expected u8 at line 1 column 22"},
      {R"({"req":"a","small":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 21"},
      {R"({"req":"a","small":1.0})", "invalid type: floating point `1.0`, expected u8 at line 1 column 22"},
      {R"({"req":"a","small":true})", "invalid type: boolean `true`, expected u8 at line 1 column 23"},
      {R"({"req":"a","color":"Red"})",
       "unknown variant `Red`, expected `red` or `dark_green` at line 1 column 24"},
      {R"({"req":"a","color":1})", "invalid type: integer `1`, expected enum Color at line 1 column 20"},
      {R"({"req":"a","by_name":[]})", "invalid type: sequence, expected a map at line 1 column 23"},
      {R"({"req":"a","by_name":{"k":{"seq":"1"}}})", "missing field `name` at line 1 column 37"},
      {R"({"req":"a","num":{}})", "invalid type: map, expected a string or integer at line 1 column 19"},
      {R"({"req":"a","pair":["x"]})", "invalid length 1, expected a tuple of size 2 at line 1 column 23"},
      // keys
      {R"({})", "missing field `req` at line 1 column 2"},
      {R"({"REQ":"a"})", "missing field `req` at line 1 column 11"},
      {R"({"req":"a","req":"b"})", "duplicate field `req` at line 1 column 16"},
      // An unknown key is skipped with its value, however often it comes.
      {R"({"req":"a","x":1,"x":{"y":[2]},"small":9})", R"({"req":"a","opt_null":null,"small":9,"pair":["",null]})"},
      {R"({"req":"a","x":1,"x":2,"req":"b"})", "duplicate field `req` at line 1 column 28"},
      // A skipped value is not looked into, repeated keys included; read values still are.
      {R"({"req":"a","skip":{"k":{"z":1,"z":2},"k2":[{"y":0,"y":0}]}})",
       R"({"req":"a","opt_null":null,"small":7,"pair":["",null]})"},
      {R"({"req":"a","by_name":{"k":{"name":"n","name":"m"}}})", "duplicate field `name` at line 1 column 44"},
      {R"({"req":"a","by_name":{"k":{"name":"n"},"k":{"name":"m"}}})", "duplicate field `k` at line 1 column 42"},
      {"{\"req\":\"a\",\n\"small\":\n\"7\"}", "invalid type: string \"7\", expected u8 at line 3 column 3"},
  };
  for (const auto& c : cases) {
    auto r = read_text<jt::Rec>(c.input);
    // A row does not say which outcome it expects. An unwanted success shows up as record text
    // where an error was wanted, and an unwanted error the other way round.
    EXPECT_EQ(r.ok() ? to_text(r.value()) : r.error(), c.want) << c.input;
  }
}

// The value tree goes through the same rules, without positions.
TEST(JsonRecord, ReadsRecordsFromValueTrees) {
  struct Case {
    nlohmann::json input;
    const char* want;
  };
  // The array rows use json::array, since empty braces would not make an empty array. In the first
  // row the 3 in num comes back as "3" and the unknown zzz is dropped, just as with text input.
  const Case cases[] = {
      {{{"req", "a"}, {"num", 3}, {"zzz", {1, 2}}},
       R"({"req":"a","opt_null":null,"num":"3","small":7,"pair":["",null]})"},
      {nlohmann::json::array({"a", nullptr, "o"}), R"({"req":"a","opt_null":null,"opt_omit":"o","small":7,"pair":["",null]})"},
      {{{"req", "a"}, {"small", 300}}, "invalid value: integer `300`, expected u8"},
      {{{"req", "a"}, {"small", -3}}, "invalid value: integer `-3`, expected u8"},
      {{{"req", "a"}, {"num", 1.5}}, R"({"req":"a","opt_null":null,"num":"1.5","small":7,"pair":["",null]})"},
      {{{"opt_null", "a"}}, "missing field `req`"},
      {"text", "invalid type: string \"text\", expected struct Rec"},
      {nlohmann::json::array(), "invalid length 0, expected struct Rec with 9 elements"},
  };
  for (const auto& c : cases) {
    auto r = read<jt::Rec>(c.input);
    EXPECT_EQ(r.ok() ? to_text(r.value()) : r.error(), c.want) << c.input.dump();
  }
}

// How many values the array form must hold, as the declaration says; a short array names its
// own length, after any fault in the values it does hold. The object form is not affected.
TEST(JsonRecord, ArrayFormLengthRules) {
  using jt::ArrayRule;
  struct Case {
    ArrayRule rule;
    const char* input;
    const char* want;  // to_text of the record(s), or the error
  };
  // What the complete array ["a",null,["t"],3] comes back as. A record read from an array is still
  // written as an object.
  const char* full = R"({"id":"a","note":null,"tags":["t"],"minutes":3})";
  // Lengths are judged at the closing bracket, since the count is known there: ["a"] under Leading
  // fails at column 5. The values are read on the way, so in ["a",5] the 5 fails at column 6
  // before the shortness can be noticed. With one value too many the whole array is counted first,
  // which is why [...,3,0] reports length 5 at column 20.
  const Case cases[] = {
      {ArrayRule::Plain, R"(["a"])", R"({"id":"a","note":null,"tags":[],"minutes":null})"},
      {ArrayRule::Plain, R"([])", "invalid length 0, expected struct Book with 4 elements at line 1 column 2"},
      {ArrayRule::Leading, R"(["a"])", "invalid length 1, expected struct Book with 4 elements at line 1 column 5"},
      {ArrayRule::Leading, R"(["a",null])", R"({"id":"a","note":null,"tags":[],"minutes":null})"},
      {ArrayRule::Whole, R"([])", "invalid length 0, expected struct Book with 4 elements at line 1 column 2"},
      {ArrayRule::Whole, R"(["a",null,["t"]])",
       "invalid length 3, expected struct Book with 4 elements at line 1 column 16"},
      {ArrayRule::Whole, R"(["a",null,["t"],3])", full},
      {ArrayRule::Whole, R"(["a",null,["t"],3,0])",
       "invalid length 5, expected fewer elements in array at line 1 column 20"},
      // a wrong value in a short array is reported before its length
      {ArrayRule::Whole, R"(["a",5])", "invalid type: integer `5`, expected a string at line 1 column 6"},
      {ArrayRule::Leading, R"([7])", "invalid type: integer `7`, expected a string at line 1 column 2"},
      // the object form may still leave out what is not required
      {ArrayRule::Whole, R"({"id":"a"})", R"({"id":"a","note":null,"tags":[],"minutes":null})"},
      {ArrayRule::Whole, R"({"tags":[]})", "missing field `id` at line 1 column 11"},
  };
  for (const auto& c : cases) {
    std::string got;
    // Generic because read_text gives a different result type for each rule. All of them end as
    // one string in got, so a single comparison below serves them.
    auto show = [&](auto r) { got = r.ok() ? to_text(r.value()) : r.error(); };
    // The rule is part of the type, so the value in the row has to be turned into a type here. A
    // rule added to ArrayRule needs a case of its own; without one got stays empty and its rows
    // fail.
    switch (c.rule) {
      case ArrayRule::Plain: show(read_text<jt::Book<ArrayRule::Plain>>(c.input)); break;
      case ArrayRule::Leading: show(read_text<jt::Book<ArrayRule::Leading>>(c.input)); break;
      case ArrayRule::Whole: show(read_text<jt::Book<ArrayRule::Whole>>(c.input)); break;
    }
    EXPECT_EQ(got, c.want) << static_cast<int>(c.rule) << " " << c.input;
  }

  // In a list, and through a value tree (no positions): the first fault in order is reported.
  using Books = std::vector<jt::Book<ArrayRule::Whole>>;
  // Elements are read one after another and the first failure ends the read. In
  // [["a",null],["b",null,[],-1]] the short first book is reported as length 2 and the -1 is not
  // reached; with the faults the other way round the -1 is reported instead.
  const struct {
    nlohmann::json input;
    const char* want;
  } lists[] = {
      {nlohmann::json::parse(R"([["a",null,["t"],3],{"id":"b"}])"),
       R"([{"id":"a","note":null,"tags":["t"],"minutes":3},{"id":"b","note":null,"tags":[],"minutes":null}])"},
      {nlohmann::json::parse(R"([["a",null,["t"],3],["b"],[1]])"),
       "invalid length 1, expected struct Book with 4 elements"},
      {nlohmann::json::parse(R"([["a",null],["b",null,[],-1]])"),
       "invalid length 2, expected struct Book with 4 elements"},
      {nlohmann::json::parse(R"([["a",null,[],-1],["b",null]])"), "invalid value: integer `-1`, expected u32"},
  };
  for (const auto& l : lists) {
    auto r = read<Books>(l.input);
    EXPECT_EQ(r.ok() ? to_text(r.value()) : r.error(), l.want) << l.input.dump();
  }
}

// One member of a value kept as written: a repeated key fails only what is read, as from text,
// and the texts carry no position. The same input as a value tree (where it has no repeated key)
// reads the same.
TEST(JsonWritten, MembersReadAsWritten) {
  struct Case {
    const char* input;
    const char* want;  // to_text of member "m" read as a Rec, "absent", or the error
  };
  // A repeated key matters where the reader looks for it. In {"x":1,"req":"a","x":2,"req":"b"} the
  // second x passes, being unknown to Rec, and the second req fails. Repeats inside "other" or
  // "skip" pass as well, while a second "m" fails the lookup itself.
  const Case cases[] = {
      {R"({"m":{"req":"a"}})", R"({"req":"a","opt_null":null,"small":7,"pair":["",null]})"},
      {R"({"m":{"req":"a","x":1,"x":2}})", R"({"req":"a","opt_null":null,"small":7,"pair":["",null]})"},
      {R"({"m":{"x":1,"req":"a","x":2,"req":"b"}})", "duplicate field `req`"},
      {R"({"m":{"req":"a","by_name":{"k":{"name":"n","name":"m"}}}})", "duplicate field `name`"},
      {R"({"m":{"req":"a","skip":{"k":{"z":1,"z":2}}}})", R"({"req":"a","opt_null":null,"small":7,"pair":["",null]})"},
      {R"({"other":{"y":1,"y":2},"m":{"req":"a"}})", R"({"req":"a","opt_null":null,"small":7,"pair":["",null]})"},
      {R"({"m":{"req":"a"},"m":{"req":"b"}})", "duplicate field `m`"},
      {R"({"m":{"req":"a","small":256}})", "invalid value: integer `256`, expected u8"},
      {R"({"m":{"req":"a","small":1.0}})", "invalid type: floating point `1.0`, expected u8"},
      {R"({"m":null})", "invalid type: null, expected struct Rec"},
      {R"({"M":{"req":"a"}})", "absent"},
      {R"([{"m":{"req":"a"}}])", "absent"},
      {R"("m")", "absent"},
  };
  // The outcomes are told apart in this order: an error when "m" is repeated, an empty value when
  // there is no such key or the value is no object, and otherwise a value to read. A null member
  // counts as present, so it reaches read and fails there as an invalid type.
  auto member_as_rec = [](const platform::json::Written& w) -> std::string {
    auto m = platform::json::member(w, "m");
    if (!m.ok()) return m.error();
    if (!m.value()) return "absent";
    auto r = read<jt::Rec>(*m.value());
    return r.ok() ? to_text(r.value()) : r.error();
  };
  for (const auto& c : cases) {
    auto written = platform::json::parse_written(c.input);
    // Each input is valid JSON, so the parse has to succeed even for rows that want an error; the
    // errors come later, from member or read.
    ASSERT_TRUE(written.ok()) << c.input << ": " << written.error();
    EXPECT_EQ(member_as_rec(written.value()), c.want) << c.input;
    // Without repeated keys, the value tree of the same text reads alike.
    if (parse(c.input).ok()) {
      // parse refuses a repeated key even inside members that no one reads, so rows holding one
      // take only the written route.
      EXPECT_EQ(member_as_rec(platform::json::Written(parse(c.input).value())), c.want) << c.input;
    }
  }
  // Only text that is not JSON fails the parse; the tree keeps the last of a repeated key.
  EXPECT_FALSE(platform::json::parse_written(R"({"a":1,})").ok());
  // The key a is repeated but n is not, so the lookup of n below succeeds.
  auto twice = platform::json::parse_written(R"({"a":1,"a":2,"n":null})");
  ASSERT_TRUE(twice.ok());
  // The 2 replaces the 1, and the null member is kept as a member.
  EXPECT_EQ(platform::json::tree_of(twice.value()), nlohmann::json::parse(R"({"a":2,"n":null})"));
  // The double step is deliberate: value() takes the lookup's result and the star the member in
  // it. The key n is known to be there, so neither can be empty.
  EXPECT_TRUE(platform::json::is_null(*platform::json::member(twice.value(), "n").value()));
  EXPECT_FALSE(platform::json::is_null(twice.value()));
}

// Reads a T from the tree of `input` and writes it back, or gives the error.
template <class T>
std::string round_trip(const char* input) {
  // The tree comes from nlohmann's own parser, which leaves just read and to_text under test. That
  // parser throws on malformed input, so the rows must hold valid JSON.
  auto r = read<T>(nlohmann::json::parse(input));
  return r.ok() ? to_text(r.value()) : r.error();
}

// Reads a T from the text `input` and writes it back, or gives the error.
template <class T>
std::string from_text(const char* input) {
  // Rows about repeated keys have to come this way, since a value tree can hold a key just once
  // and the repeat would be gone before read saw it.
  auto r = read_text<T>(input);
  return r.ok() ? to_text(r.value()) : r.error();
}

// Covers types that need no describe: integers of each width, double, bool, lists, optionals, maps
// and the value tree itself.
TEST(JsonRecord, ReadsPlainValueTypes) {
  struct Case {
    const char* input;
    const char* want;  // the value written back, or the error
    // The target type is chosen by naming an instance of round_trip or from_text. Both have the
    // same signature, so a plain function pointer is enough.
    std::string (*run)(const char*);
  };
  // The integer rows sit on or just past the limits: -129 is one below the i8 range, and
  // 9223372036854775808 is one above i64, though the tree can still hold it as unsigned. An
  // integer is accepted for a double and comes back with a fraction, 3 as 3.0. The keys b and a
  // come back as a and b because std::map sorts them; the unordered_map rows have a single key, so
  // their order cannot vary.
  const Case cases[] = {
      {"255", "255", round_trip<std::uint8_t>},
      {"-129", "invalid value: integer `-129`, expected i8", round_trip<std::int8_t>},
      {"65536", "invalid value: integer `65536`, expected u16", round_trip<std::uint16_t>},
      {"2147483648", "invalid value: integer `2147483648`, expected i32", round_trip<std::int32_t>},
      {"-2147483648", "-2147483648", round_trip<std::int32_t>},
      {"4294967295", "4294967295", round_trip<std::uint32_t>},
      {"4294967296", "invalid value: integer `4294967296`, expected u32", round_trip<std::uint32_t>},
      {"18446744073709551615", "18446744073709551615", round_trip<std::uint64_t>},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64",
       round_trip<std::int64_t>},
      {"-9223372036854775808", "-9223372036854775808", round_trip<std::int64_t>},
      {"3", "3.0", round_trip<double>},
      {"\"3\"", "invalid type: string \"3\", expected f64", round_trip<double>},
      {"null", "invalid type: null, expected a boolean", round_trip<bool>},
      {"[null,true]", "[null,true]", round_trip<std::vector<std::optional<bool>>>},
      {R"({"b":[1],"a":[]})", R"({"a":[],"b":[1]})", round_trip<std::map<std::string, std::vector<int>>>},
      {R"({"a":"x"})", R"({"a":"x"})", round_trip<std::unordered_map<std::string, std::string>>},
      {R"({"a":1})", "invalid type: integer `1`, expected a string",
       round_trip<std::unordered_map<std::string, std::string>>},
      {R"({"a":1})", R"({"a":1})", round_trip<nlohmann::json>},
      {R"({"a":{"b":1,"b":2}})", "duplicate field `b` at line 1 column 15", from_text<nlohmann::json>},
      {R"([{"b":1},{"a":[{"c":1,"c":1}]}])", "duplicate field `c` at line 1 column 25",
       from_text<std::vector<nlohmann::json>>},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(c.input), c.want) << c.input;
}

TEST(JsonRecord, StringOrNumberRule) {
  struct Case {
    const char* input;
    std::optional<std::string> want;  // nullopt: absent
    // Empty means that the row must succeed; otherwise want is not looked at.
    const char* error = "";
  };
  // The value 5e-324 in full: 323 zeros after the point, then the 5 in decimal place 324. It shows
  // that the rule writes plain decimals, however long, and no exponent.
  const std::string tiny = "0." + std::string(323, '0') + "5";
  // Integers that fit in 64 bits, signed or unsigned, keep their digits. A whole floating value
  // loses its fraction and is clamped to the signed range, so 1e3 gives 1000 and 1e20 gives
  // 9223372036854775807. That also holds for 18446744073709551616, which is one too large for an
  // unsigned integer, so it ends up smaller than its neighbour 18446744073709551615. Negative zero
  // becomes 0 in both spellings.
  const Case cases[] = {
      {"2019", "2019"},
      {"\"\"", ""},
      {"\"3b\"", "3b"},
      {"null", std::nullopt},
      {"-5", "-5"},
      {"1.5", "1.5"},
      {"2.0", "2"},
      {"1e3", "1000"},
      {"-0.0", "0"},
      {"-0", "0"},
      {"1e20", "9223372036854775807"},
      {"-1e20", "-9223372036854775808"},
      {"1e-7", "0.0000001"},
      {"0.1", "0.1"},
      {"2.5", "2.5"},
      {"123456789.125", "123456789.125"},
      {"5e-324", tiny},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9223372036854775808"},
      {"true", std::nullopt, "invalid type: boolean `true`, expected a string or integer"},
      {"[]", std::nullopt, "invalid type: sequence, expected a string or integer"},
      {"{}", std::nullopt, "invalid type: map, expected a string or integer"},
  };
  for (const auto& c : cases) {
    // From text, inside a record...
    auto rec = read_text<jt::Inner>(std::string(R"({"name":"n","seq":)") + c.input + "}");
    // ...and from a value tree.
    auto tree = platform::json::deserialize_string_or_int(nlohmann::json::parse(c.input));
    if (*c.error) {
      ASSERT_FALSE(rec.ok()) << c.input;
      // The text route appends a position that differs from row to row, so only as many characters
      // as the wanted message has are compared. The tree route has no position and must match in
      // full.
      EXPECT_EQ(rec.error().substr(0, std::string(c.error).size()), c.error);
      ASSERT_FALSE(tree.ok()) << c.input;
      EXPECT_EQ(tree.error(), c.error);
      continue;
    }
    ASSERT_TRUE(rec.ok()) << c.input << ": " << rec.error();
    // A JSON null has to arrive as nullopt while "" arrives as an empty string; comparing the
    // optionals keeps the two apart.
    EXPECT_EQ(rec->seq, c.want) << c.input;
    ASSERT_TRUE(tree.ok()) << c.input << ": " << tree.error();
    EXPECT_EQ(tree.value(), c.want) << c.input;
  }
}

TEST(JsonParse, RejectsMalformedText) {
  struct Case {
    // A std::string because the nesting row is put together at run time.
    std::string input;
    const char* error;
  };
  // Columns count bytes and start again after a newline, so the stray colon in the third line of
  // its row is at column 4. Input that ends too early reports its last byte, or column 0 when
  // there is none. A malformed UTF-8 sequence is reported at its first byte: after the quote and
  // sixteen characters that is column 18. The tab row adds up the same way over an escape, 1 + 16
  // + 2 + 16 = 35 bytes before it, so column 36. Nesting fails at the 128th open bracket.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 2"},
      {"\"0123456789abcdef\xC3\x28\"", "invalid unicode code point at line 1 column 18"},
      {"\"0123456789abcdef\\n0123456789abcdef\t\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 36"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"[\n1,\n\"a\":1]", "expected `,` or `]` at line 3 column 4"},
      {"{\"a\":{\"b\":1,\"b\":2}}", "duplicate field `b` at line 1 column 15"},
      {std::string(128, '[') + std::string(128, ']'), "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.input);
    EXPECT_FALSE(r.ok()) << c.input;
    // Compares the full message with its position, so a change in how far the parser reads before
    // giving up shows here too.
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
}

TEST(JsonParse, BuildsValueTrees) {
  struct Case {
    std::string input;
    nlohmann::json want;
  };
  const Case cases[] = {
      {"{\"b\":1,\"a\":[true,null,-2,2.5]}", {{"a", {true, nullptr, -2, 2.5}}, {"b", 1}}},
      {"\"\\u00e9\\ud83d\\ude00\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\xC3\xA9\xF0\x9F\x98\x80\"\\/\b\f\n\r\t"},
      {"\"\xE2\x82\xAC\"", "\xE2\x82\xAC"},
      {"\"0123456789abcdef\\u0041\\\"0123456789abcdef\xE2\x82\xAC\"", "0123456789abcdefA\"0123456789abcdef\xE2\x82\xAC"},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"1e-400", 0.0},
      {std::string(127, '[') + std::string(127, ']'), nullptr},  // deepest accepted nesting
  };
  for (const auto& c : cases) {
    auto r = parse(c.input);
    ASSERT_TRUE(r.ok()) << c.input << ": " << r.error();
    // A null want marks a row that just has to parse, here the 127 nested arrays, whose tree is
    // not compared.
    if (c.want.is_null()) continue;
    EXPECT_EQ(r.value(), c.want) << c.input;
    // nlohmann compares numbers across kinds, so 1 and 1.0 are equal to it. The type check tells
    // signed, unsigned and floating apart, though for the outermost value only.
    EXPECT_EQ(r.value().type(), c.want.type()) << c.input;
  }
  // Objects with many members are checked for repeated keys too.
  std::string big = "{";
  // Leaves the object open after a comma, so that the text can be finished in two ways below: with
  // a new key, or with one already used.
  for (int k = 0; k < 100; ++k) big += "\"k" + std::to_string(k) + "\":" + std::to_string(k) + ",";
  EXPECT_TRUE(parse(big + "\"end\":0}").ok());
  auto dup = parse(big + "\"k57\":0}");
  // The first 22 characters are the message up to the space after the key, which leaves out the
  // position.
  EXPECT_EQ(dup.error().substr(0, 22), "duplicate field `k57` ");
}

TEST(JsonWrite, WritesTextsAndNumbers) {
  struct Case {
    std::string value;
    const char* want;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\b\f\n\r\t\x01\x1f\x7f", "\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\""},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},  // invalid UTF-8 is never written as such
      {"0123456789abcdef\"0123456789\xC3\xA9-\x05", "\"0123456789abcdef\\\"0123456789\xC3\xA9-\\u0005\""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_text(c.value), c.want);

  struct Num {
    double value;
    const char* want;
  };
  // A whole number keeps a fraction, so that it reads back as floating. 1e15 is still written out
  // while 1e16 takes an exponent, and at the small end 0.0001 is plain and 1e-7 is not. JSON has
  // no form for NaN or infinity, so both become null.
  const Num nums[] = {
      {1.5, "1.5"}, {2.0, "2.0"}, {-0.0, "-0.0"}, {1e20, "1e20"}, {1e16, "1e16"},
      {1e15, "1000000000000000.0"}, {1e-7, "1e-7"}, {0.0001, "0.0001"}, {0.1, "0.1"},
      {123.456, "123.456"}, {1.5e300, "1.5e300"}, {NAN, "null"}, {INFINITY, "null"},
  };
  for (const auto& n : nums) EXPECT_EQ(to_text(n.value), n.want) << n.value;
}

TEST(JsonWrite, RecordFormsAgree) {
  // opt_null and small keep their defaults, so the texts below show an absent value written as
  // null and an initializer written as a number.
  jt::Rec r;
  r.req = "r";
  r.opt_omit = "o";
  r.list = {3, 1};
  r.num = "12";
  r.color = jt::Color::DarkGreen;
  // Added before "a" on purpose: the map sorts its keys, so "a" comes first in every text.
  r.by_name["z"] = {"zed", std::nullopt};
  r.by_name["a"] = {"ay", "1"};
  r.pair = {"p", std::nullopt};

  EXPECT_EQ(to_text(r),
            R"({"req":"r","opt_null":null,"opt_omit":"o","list":[3,1],"num":"12","small":7,)"
            R"("color":"dark_green","by_name":{"a":{"name":"ay","seq":"1"},"z":{"name":"zed"}},"pair":["p",null]})");
  // The value tree has the same members; written from the tree they come sorted by key.
  nlohmann::json v = to_value(r);
  // Equality of trees ignores the order of members, so this holds names and values; the text
  // comparison after it holds the order.
  EXPECT_EQ(v, nlohmann::json::parse(to_text(r)));
  EXPECT_EQ(to_text(v),
            R"({"by_name":{"a":{"name":"ay","seq":"1"},"z":{"name":"zed"}},"color":"dark_green","list":[3,1],)"
            R"("num":"12","opt_null":null,"opt_omit":"o","pair":["p",null],"req":"r","small":7})");
  // Every form reads back to the same record.
  for (const std::string& text : {to_text(r), to_pretty_text(r), to_text(v)}) {
    // The tree's text has its keys in another order than the declaration. It still reads back
    // equal because the object form is matched by key and not by place.
    auto back = read_text<jt::Rec>(text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back.value(), r) << text;
  }
  auto from_tree = read<jt::Rec>(v);
  ASSERT_TRUE(from_tree.ok()) << from_tree.error();
  EXPECT_EQ(from_tree.value(), r);
}

// A text longer than the writer's measuring chunk is written whole, in room of its exact size.
TEST(JsonWrite, LongTextIsWholeAndExactlySized) {
  jt::Rec r;
  r.req = "a \"quoted\" name, caf\xC3\xA9";
  r.list = {1, 2, 3};
  r.by_name["k"] = {"n", "2"};
  const std::vector<jt::Rec> many(30000, r);  // about 3 MB of text
  std::string want = "[";
  // The reference is joined from the texts of single records, each of them short, so it does not
  // depend on how the writer deals with a long text.
  for (std::size_t i = 0; i < many.size(); ++i) want += (i ? "," : "") + to_text(r);
  want += "]";
  // Guards the premise of the test: with less than 2 MiB (2097152 bytes) it stops here instead of
  // passing on a text that is too short to show anything.
  ASSERT_GT(want.size(), std::size_t{2} << 20);
  const std::string text = to_text(many);
  EXPECT_EQ(text, want);
  // Equal capacity and size mean that no spare room is left in the string, as there would usually
  // be if it had grown step by step.
  EXPECT_EQ(text.capacity(), text.size());
}

}  // namespace

namespace jt {

// The same list as values and as written text, under the same key.
struct Shelf {
  std::vector<Rec> books;
  std::uint64_t count = 0;
};
// Has to keep the keys and their order in step with Shelf, since the test compares the two texts
// byte for byte.
struct WrittenShelf {
  platform::json::WrittenList books;
  std::uint64_t count = 0;
};

constexpr auto describe(platform::record::Tag<Shelf>) {
  using namespace platform::record;
  return fields<Shelf>("Shelf", field("books", &Shelf::books), field("count", &Shelf::count));
}
// The type name given here does not get into the JSON, so it may differ from Shelf's without
// making the texts differ.
constexpr auto describe(platform::record::Tag<WrittenShelf>) {
  using namespace platform::record;
  return fields<WrittenShelf>("WrittenShelf", field("books", &WrittenShelf::books),
                              field("count", &WrittenShelf::count));
}

}  // namespace jt

namespace {

// Book i of a shelf: texts of varied length, some to escape, optional members on and off.
jt::Rec shelf_book(std::size_t i) {
  // The number alone decides the book, so the same one can be made again for any position. Book 9,
  // for example, has nine x's after its title, opt_omit "o9", the list [9,-1] and by_name k with
  // name n9 and seq "2", since 9 is odd.
  jt::Rec r;
  r.req = "book \"" + std::to_string(i) + "\" " + std::string(i % 37, 'x') + (i % 5 == 0 ? "\n\xC3\xA9" : "");
  if (i % 3 == 0) r.opt_omit = "o" + std::to_string(i);
  if (i % 4 == 1) r.list = {static_cast<int>(i), -1};
  if (i % 7 == 2) r.by_name["k"] = {"n" + std::to_string(i), i % 2 ? std::optional<std::string>("2") : std::nullopt};
  return r;
}

// A list written in parts (each part added as its own list, then joined in order, as pages are)
// is written exactly as the values, by to_text and by to_text_consuming; the consuming write
// leaves the list empty, the plain one leaves it whole.
TEST(JsonWrite, WrittenListIsWrittenAsItsValues) {
  struct Case {
    const char* name;
    std::vector<std::size_t> parts;  // books per part, in order; 0: an empty part
  };
  // Empty parts stand before, between and after full ones because a join must not leave a stray
  // comma where a part has no text. The large rows reach sizes where a long text is written in
  // more than one step.
  const Case cases[] = {
      {"no part", {}},
      {"only empty parts", {0, 0}},
      {"one book", {1}},
      {"empty parts around one book", {0, 1, 0}},
      {"pages", {100, 100, 37}},
      {"one book per part", {1, 1, 1, 1}},
      {"past the measuring chunk", {4000, 0, 6000, 3}},
      {"past several hand-backs", {20000, 20000, 20000, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jt::Shelf plain;
    jt::WrittenShelf written;
    for (std::size_t n : c.parts) {
      std::vector<jt::Rec> part;
      // plain.books grows after this loop, so its size is the number of books in earlier parts and
      // the numbering runs on: in the row "pages" the second part starts at book 100.
      for (std::size_t k = 0; k < n; ++k) part.push_back(shelf_book(plain.books.size() + k));
      platform::json::WrittenList page;
      page.add(part);
      // Joining by move takes the page's text over, and the page must then count as empty.
      written.books.add(std::move(page));
      EXPECT_EQ(page.size(), 0u);
      plain.books.insert(plain.books.end(), part.begin(), part.end());
    }
    // Set once all parts are in, because both shelves write the total and would otherwise differ
    // in count as well.
    plain.count = written.count = plain.books.size();
    const std::string want = to_text(plain);
    EXPECT_EQ(written.books.size(), plain.books.size());
    // The held text is the elements with the commas between them but without the brackets, hence
    // the 2. With no books, to_text gives "[]" and the held size is 0.
    EXPECT_EQ(written.books.text_size(), to_text(plain.books).size() - 2);
    EXPECT_EQ(to_text(written), want);
    EXPECT_EQ(written.books.size(), plain.books.size());  // the plain write keeps the list
    // Has to come after the plain write and the size checks, as it empties written.books. It takes
    // the shelf itself, so written must not be const.
    const std::string consumed = platform::json::to_text_consuming(written);
    EXPECT_EQ(consumed, want);
    // The exact size is asked for above 1 MiB (1048576 bytes); shorter texts may have spare room.
    if (want.size() > (std::size_t{1} << 20)) {
      EXPECT_EQ(consumed.capacity(), consumed.size());
    }
    EXPECT_EQ(written.books.size(), 0u);
    // The parts must be gone too, not just the count set to 0, or the list would go on holding
    // text that has already been written.
    EXPECT_TRUE(written.books.parts().empty());
    // Consuming affects the written list and nothing else: the plain number beside it keeps its
    // value.
    EXPECT_EQ(written.count, plain.books.size());
  }
}

// Written by several threads, a text is the one written by one, in room of its exact size.
TEST(JsonWrite, ParallelTextIsTheSerialText) {
  // The sizes lie around 64, with 63, 64 and 65 in both lists, next to an empty stack and a single
  // book, where there are fewer elements than workers. Only the row with 30000 books gets past 1
  // MiB and so reaches the capacity check.
  struct Case {
    std::size_t books, piles, items;
  } cases[] = {{0, 0, 0}, {1, 0, 0}, {63, 63, 63}, {64, 1, 0}, {65, 64, 2}, {200, 130, 70}, {30000, 3, 1}};
  for (const auto& c : cases) {
    jt::Stack stack;
    for (std::size_t i = 0; i < c.books; ++i) {
      jt::Rec r;
      // Elements differ in length and some need escapes, so a piece put at the wrong offset or in
      // the wrong order changes the text.
      r.req = "book " + std::to_string(i) + (i % 7 == 0 ? " \"quoted\" caf\xC3\xA9" : "");
      if (i % 3 == 0) r.list = {static_cast<int>(i), -1};
      if (i % 5 == 0) r.by_name["k" + std::to_string(i)] = {"n", std::to_string(i)};
      stack.books.push_back(std::move(r));
    }
    stack.total = c.books;
    for (std::size_t i = 0; i < c.piles; ++i) {
      jt::Pile p{"pile " + std::to_string(i), {}};
      for (std::size_t k = 0; k < c.items; ++k) p.items.push_back({"item " + std::to_string(k), std::nullopt});
      stack.piles.push_back(std::move(p));
    }
    const std::string want = to_text(stack);
    // One worker is included so that the parallel entry point is also held to the serial text when
    // there is nothing to share out.
    for (std::size_t workers : {1, 2, 3, 8}) {
      const std::string text = platform::json::to_text_parallel(stack, workers);
      EXPECT_EQ(text, want) << c.books << " books, " << c.piles << " piles, " << workers << " workers";
      if (text.size() > (std::size_t{1} << 20)) {
        EXPECT_EQ(text.capacity(), text.size()) << workers << " workers";
      }
    }
    // Reads the reference back as well, so that the test does not rest on two writers agreeing
    // with each other.
    auto back = read_text<jt::Stack>(want);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back.value(), stack);
  }
}

TEST(JsonWrite, PrettyText) {
  jt::Rec r;
  r.req = "\xC3\xA9t\xC3\xA9";
  r.list = {1, 2};
  r.by_name["k"] = {"n", std::nullopt};
  // Two spaces per level, with the same members left out as in the compact form: opt_omit, num and
  // color do not appear. The pair is spread over lines like a list, and bytes outside ASCII are
  // not escaped.
  EXPECT_EQ(to_pretty_text(r),
            "{\n"
            "  \"req\": \"\xC3\xA9t\xC3\xA9\",\n"
            "  \"opt_null\": null,\n"
            "  \"list\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"small\": 7,\n"
            "  \"by_name\": {\n"
            "    \"k\": {\n"
            "      \"name\": \"n\"\n"
            "    }\n"
            "  },\n"
            "  \"pair\": [\n"
            "    \"\",\n"
            "    null\n"
            "  ]\n"
            "}");
  // An empty list or map stays on one line, with no line break between its brackets.
  EXPECT_EQ(to_pretty_text(std::vector<int>{}), "[]");
  EXPECT_EQ(to_pretty_text(std::map<std::string, int>{}), "{}");
}

TEST(JsonWrite, DiagnosticText) {
  jt::Rec r;
  r.req = "say \"hi\"\n";
  r.color = jt::Color::Red;
  r.by_name["k"] = {"n", "2"};
  // Here nothing is left out, unlike in JSON: absent values show as None and the empty list as [].
  // The enum uses its second name, Red, a present optional is wrapped in Some, and the pair stands
  // in parentheses.
  EXPECT_EQ(platform::json::debug_text(r),
            "Rec { req: \"say \\\"hi\\\"\\n\", opt_null: None, opt_omit: None, list: [], num: None, "
            "small: 7, color: Some(Red), by_name: {\"k\": Inner { name: \"n\", seq: Some(\"2\") }}, "
            "pair: (\"\", None) }");
}

}  // namespace

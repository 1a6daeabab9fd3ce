/*
 * Checks the JSON parser together with the writer and the helpers that find a value's place in the
 * text. Parsing gives a value, an error with reason and position, or both when the input breaks
 * off, and then the containers that were still open are listed too. Objects keep their keys in the
 * order of the text, and a mode decides whether a repeated key is kept or collapsed. Results are
 * often compared through the writer, since its output shows order and duplicates.
 */
#include <gtest/gtest.h>

#include "json/json.hpp"
#include "json/write.hpp"

using namespace bv::json;

namespace {

struct Bad {
  const char* text;
  const char* message;
};

TEST(JsonParse, RefusesMalformedTextWithReasonAndPosition) {
  // Columns start at 1, and the end of the input counts as one past the last character, so three
  // spaces end at column 4. A trailing comma is reported at the bracket after it: in {"a":1,} that
  // is column 8. A number out of range is reported at its first character, and [01] fails at
  // column 3 because 0 is already a complete number.
  const Bad cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"   ", "EOF while parsing a value at line 1 column 4"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"{\"a\":1}\f", "trailing characters at line 1 column 8"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,\n 2,\n ]", "trailing comma at line 3 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{a:1}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[tru]", "expected value at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 4"},
      {"[01]", "expected `,` or `]` at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 3"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 1"},
      {"-1e400", "number out of range at line 1 column 1"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 2"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 5"},
      {"{\"a\":[1,", "EOF while parsing a list at line 1 column 9"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 7"},
  };
  for (const auto& c : cases) {
    // How duplicates are treated must not change what is refused or where.
    for (auto mode : {DupKeys::Collapse, DupKeys::Keep}) {
      ParseResult r = parse(c.text, mode);
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error->message(), c.message) << c.text;
    }
  }
}

TEST(JsonParse, KeepsNumberKinds) {
  struct Case {
    const char* text;
    Json::value_t kind;
  };
  // The kinds change at the limits of 64 bits: 2^64 - 1 is still unsigned and one more becomes a
  // float, and -2^63 is still an integer and one less becomes a float. A minus sign makes even -0
  // a signed integer.
  const Case cases[] = {
      {"0", Json::value_t::number_unsigned},
      {"18446744073709551615", Json::value_t::number_unsigned},
      {"18446744073709551616", Json::value_t::number_float},
      {"-1", Json::value_t::number_integer},
      {"-0", Json::value_t::number_integer},
      {"-9223372036854775808", Json::value_t::number_integer},
      {"-9223372036854775809", Json::value_t::number_float},
      {"2.0", Json::value_t::number_float},
      {"1e3", Json::value_t::number_float},
      {"1E-400", Json::value_t::number_float},
  };
  for (const auto& c : cases) {
    ParseResult r = parse(c.text, DupKeys::Keep);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(r.value.type(), c.kind) << c.text;
  }
  EXPECT_EQ(parse("0.1", DupKeys::Keep).value.get<double>(), 0.1);
  // Too small a number becomes zero, whereas 1e400 is refused as out of range.
  EXPECT_EQ(parse("1E-400", DupKeys::Keep).value.get<double>(), 0.0);
}

TEST(JsonParse, StringsDecodeEscapesAndKeepUtf8) {
  ParseResult r = parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "上海"])", DupKeys::Keep);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value[0].get<std::string>(), "\"\\/\b\f\n\r\t");
  // The surrogate pair joins to one code point: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written
  // as four bytes of UTF-8.
  EXPECT_EQ(r.value[1].get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(r.value[2].get<std::string>(), "上海");
}

TEST(JsonParse, DuplicateKeyModes) {
  const char* text = R"({"a":1,"b":2,"a":3})";
  ParseResult collapse = parse(text, DupKeys::Collapse);
  ASSERT_TRUE(collapse.ok());
  // The later value wins but stays in the place of the first: a becomes 3 and still comes before
  // b.
  EXPECT_EQ(write(collapse.value), R"({"a":3,"b":2})");

  ParseResult keep = parse(text, DupKeys::Keep);
  ASSERT_TRUE(keep.ok());
  EXPECT_EQ(write(keep.value), text);
}

TEST(JsonParse, CollapseModeScalesToLargeObjects) {
  std::string text = "{";
  // The 10000 keys come round twice, so k0 is first 0 and then 10000. Searching the members one by
  // one for each key would take some hundred million comparisons.
  for (int k = 0; k < 20000; ++k) text += "\"k" + std::to_string(k % 10000) + "\":" + std::to_string(k) + ",";
  // Turns the last comma into the closing brace.
  text.back() = '}';
  ParseResult r = parse(text, DupKeys::Collapse);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.size(), 10000u);
  EXPECT_EQ(r.value.begin().key(), "k0");
  EXPECT_EQ(r.value["k0"].get<int>(), 10000);
}

TEST(JsonParse, NestingLimitIs128Levels) {
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse(nested(128), DupKeys::Keep).ok());
  ParseResult deep = parse(nested(129), DupKeys::Keep);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error->reason, "recursion limit exceeded");
  // Far deeper input must not exhaust the stack.
  EXPECT_FALSE(parse(std::string(1'000'000, '['), DupKeys::Keep).ok());
}

TEST(JsonParse, PartialValueKeepsWhatWasComplete) {
  ParseResult r = parse(R"({"a":1,"b":[true,"x",)", DupKeys::Keep);
  ASSERT_FALSE(r.ok());
  ASSERT_TRUE(r.has_value);
  EXPECT_EQ(write(r.value), R"({"a":1,"b":[true,"x"]})");
  ASSERT_EQ(r.open.size(), 2u);
  // The open containers are listed from the outside in, as pointers into r.value itself. They stay
  // good only as long as that value is neither moved nor changed.
  EXPECT_EQ(r.open[0], &r.value);
  EXPECT_EQ(r.open[1], &r.value["b"]);

  // A scalar cut short leaves no trace.
  ParseResult s = parse(R"({"a":tr)", DupKeys::Keep);
  // The key goes too: a member is added only once its value is complete.
  EXPECT_EQ(write(s.value), "{}");
  EXPECT_FALSE(parse("tr", DupKeys::Keep).has_value);
}

TEST(JsonParse, LocateFindsValuesKeysAndEnds) {
  std::string text = "{\"a\": 1,\n \"b\": [10, {\"c\": \"x\"}],\n \"b\": 2}";
  // The number in a segment is a zero-based position, among the members for a key and among the
  // elements for an array. With b occurring twice, the position tells them apart: 1 is the first b
  // and 2 the second, because a is member 0.
  std::vector<PathSeg> to_c = {{true, 1, "b"}, {false, 1, {}}, {true, 0, "c"}};
  auto at = [&](const std::vector<PathSeg>& p, Spot s) { return position_of(text, *locate(text, p, s)); };
  EXPECT_EQ(at(to_c, Spot::Value).line, 2u);
  EXPECT_EQ(at(to_c, Spot::Value).column, 18u);
  EXPECT_EQ(at(to_c, Spot::Key).column, 13u);
  std::vector<PathSeg> second_b = {{true, 2, "b"}};
  EXPECT_EQ(at(second_b, Spot::Key).line, 3u);
  EXPECT_EQ(at(second_b, Spot::Key).column, 2u);
  EXPECT_EQ(at({}, Spot::End).column, 8u);
  EXPECT_EQ(path_text(to_c), "b[1].c");
}

TEST(JsonValues, EqualityIgnoresKeyOrder) {
  Json a = parse(R"({"x":1,"y":[1,{"p":true,"q":null}]})", DupKeys::Keep).value;
  Json b = parse(R"({"y":[1,{"q":null,"p":true}],"x":1})", DupKeys::Keep).value;
  Json c = parse(R"({"y":[{"q":null,"p":true},1],"x":1})", DupKeys::Keep).value;
  EXPECT_TRUE(equal_values(a, b));
  EXPECT_FALSE(equal_values(a, c));
  // The library's own comparison sees the order of the keys, which is why equal_values exists.
  // Order inside an array matters to both.
  EXPECT_FALSE(a == b);
}

}  // namespace

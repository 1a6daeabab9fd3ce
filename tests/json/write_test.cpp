/*
 * Pins the JSON writer's output byte for byte. Numbers go through format_double and are then
 * parsed back, so a text that looks right but loses a bit still fails. String literals are held
 * against a hand-written expectation and against a slow reference escaper. Whole values are
 * parsed, then written in the compact and the pretty style.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "json/json.hpp"
#include "json/write.hpp"

using namespace bv::json;

namespace {

TEST(JsonWrite, FloatsInShortestRoundTripForm) {
  struct Case {
    double value;
    const char* text;
  };
  // The table holds the points where the notation switches: 1e15 is written out and 1e16 takes an
  // exponent; 1e-5 is written out and 1e-6 is not.
  const Case cases[] = {
      {60.0, "60.0"},
      {-32.0, "-32.0"},
      {0.604, "0.604"},
      {31.22222, "31.22222"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e15, "1000000000000000.0"},
      {-123456.0, "-123456.0"},
      {4503599627370497.0, "4503599627370497.0"},
      {9007199254740991.0, "9007199254740991.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {1e16, "1e16"},
      {1.2345678901234568e17, "1.2345678901234568e17"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_double(c.value), c.text);
    // NaN and infinity are written as null, which is no number to compare with, so they skip the
    // reading back.
    if (std::isfinite(c.value)) {
      ParseResult back = parse(c.text, DupKeys::Keep);
      ASSERT_TRUE(back.ok()) << c.text;
      // 0.0 and -0.0 compare equal here, so the sign of zero is checked by the text comparison
      // alone.
      EXPECT_EQ(back.value.get<double>(), c.value) << c.text;
    }
  }
}

TEST(JsonWrite, StringEscapes) {
  std::string out;
  append_string_literal(out, "q\" b\\ /\b\t\n\f\r\x01\x1f 上海");
  EXPECT_EQ(out, "\"q\\\" b\\\\ /\\b\\t\\n\\f\\r\\u0001\\u001f 上海\"");
}

// Every length around the 8-byte steps of the scan, with a character that
// needs an escape at every place, against a plain one-character-at-a-time
// escaper.
TEST(JsonWrite, StringEscapesAtEveryPlace) {
  auto reference = [](std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
      if (c == '"') out += "\\\"";
      else if (c == '\\') out += "\\\\";
      else if (c == '\n') out += "\\n";
      else if (c < 0x20) {
        char u[8];
        std::snprintf(u, sizeof u, "\\u%04x", c);
        out += u;
      } else out += static_cast<char>(c);
    }
    return out + "\"";
  };
  for (std::size_t len = 0; len <= 20; ++len) {
    const std::string plain(len, 'a');
    std::string out;
    append_string_literal(out, plain);
    EXPECT_EQ(out, reference(plain)) << len;
    for (std::size_t at = 0; at < len; ++at) {
      for (char special : {'"', '\\', '\n', '\x01', '\x1f'}) {
        std::string text = plain;
        text[at] = special;
        // append_string_literal adds to what is there, so the last result has to go first.
        out.clear();
        append_string_literal(out, text);
        EXPECT_EQ(out, reference(text)) << len << " " << at << " " << int(special);
      }
    }
  }
  // DEL and bytes above 0x7f are written as they are.
  std::string out;
  append_string_literal(out, "\x7f\xe4\xb8\x8a\xe6\xb5\xb7");
  EXPECT_EQ(out, "\"\x7f\xe4\xb8\x8a\xe6\xb5\xb7\"");
}

TEST(JsonWrite, PrettyAndCompactLayout) {
  Json v = parse(R"({"a":[],"b":{},"c":[1,{"d":-2,"e":2.5}],"f":null,"g":"x"})", DupKeys::Keep).value;
  EXPECT_EQ(write(v), R"({"a":[],"b":{},"c":[1,{"d":-2,"e":2.5}],"f":null,"g":"x"})");
  EXPECT_EQ(write(v, Style::Pretty),
            "{\n"
            "  \"a\": [],\n"
            "  \"b\": {},\n"
            "  \"c\": [\n"
            "    1,\n"
            "    {\n"
            "      \"d\": -2,\n"
            "      \"e\": 2.5\n"
            "    }\n"
            "  ],\n"
            "  \"f\": null,\n"
            "  \"g\": \"x\"\n"
            "}");
  Json error_reply = Json::object();
  // Set before "message": the expected text shows that members keep the order of insertion and are
  // not sorted.
  error_reply["ok"] = false;
  error_reply["message"] = "Codex 任务不存在";
  EXPECT_EQ(write(error_reply), R"({"ok":false,"message":"Codex 任务不存在"})");
}

}  // namespace

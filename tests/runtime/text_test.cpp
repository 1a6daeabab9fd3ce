/*
 * Table tests for the text helpers: repairing invalid UTF-8, trimming Unicode space, and comparing
 * or lowering ASCII letters while leaving other bytes alone.
 */
#include "runtime/text.hpp"

#include <gtest/gtest.h>

using namespace bv;

TEST(Text, LossyDecodingReplacesEachMaximalFaultOnce) {
  // The UTF-8 form of U+FFFD, the replacement character.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  // A cut but so far valid sequence is one fault, so E4 B8 gives one mark. In ED A0 80 the A0 may
  // not follow ED, so the sequence breaks after its first byte; A0 and 80 cannot start a character
  // either, which makes three marks.
  const Case cases[] = {
      {"plain 中文", "plain 中文"},
      {"ab\xE4\xB8", "ab" + r},  // a character cut at the end
      {"\xE4\xB8"
       "a",
       r + "a"},                            // and in the middle
      {"\xF0\x9F\x98", r},                  // a cut four-byte character
      {"\x80\x80", r + r},                  // lone continuation bytes
      {"\xC0\xAF", r + r},                  // overlong: never a valid start
      {"\xED\xA0\x80", r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\xFF", r},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_valid_utf8(c.in), c.out);
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.in)));
  }
  // The three escaped bytes are U+3000, the ideographic space.
  EXPECT_EQ(trim_unicode_space(" \xE3\x80\x80x\t"), "x");
}

TEST(Text, AsciiCaseOnlyIsIgnored) {
  EXPECT_TRUE(equal_ignoring_ascii_case("Google Chrome", "gOOGLE cHROME"));
  EXPECT_TRUE(equal_ignoring_ascii_case("", ""));
  EXPECT_FALSE(equal_ignoring_ascii_case("Finder", "Finde"));
  EXPECT_FALSE(equal_ignoring_ascii_case("[", "{"));  // 0x5B and 0x7B differ by 0x20 too
  EXPECT_FALSE(equal_ignoring_ascii_case("Ä", "ä"));  // not ASCII
}

TEST(Text, AsciiCaseHelpers) {
  struct Case {
    std::string_view in, lower;
  };
  for (const Case& c : {Case{"", ""}, Case{"Content-Type", "content-type"}, Case{"ÄBC-ü", "Äbc-ü"},
                        Case{"[@Z]", "[@z]"}, Case{"already lower 09", "already lower 09"}}) {
    EXPECT_EQ(lower_ascii(c.in), c.lower) << c.in;
  }
  EXPECT_EQ(lower_ascii_char('Q'), 'q');
  EXPECT_EQ(lower_ascii_char('@'), '@');  // one below 'A'
  EXPECT_EQ(lower_ascii_char('['), '[');  // one past 'Z'
  // A byte above 0x7F is negative where char is signed, and must come back unchanged.
  EXPECT_EQ(lower_ascii_char('\xC4'), '\xC4');

  EXPECT_TRUE(starts_with_ignoring_ascii_case("HTTPS://example.test", "https://"));
  EXPECT_TRUE(starts_with_ignoring_ascii_case("http://", "http://"));
  EXPECT_TRUE(starts_with_ignoring_ascii_case("anything", ""));
  // The text is shorter than the prefix, so it must fail without reading past its end.
  EXPECT_FALSE(starts_with_ignoring_ascii_case("http:", "http://"));
  EXPECT_FALSE(starts_with_ignoring_ascii_case("ftp://x", "http://"));
  EXPECT_FALSE(starts_with_ignoring_ascii_case("{x", "[x"));
}

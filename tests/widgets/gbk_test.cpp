/*
 * Feeds hand-written byte strings to the GBK decoder and to the quote-body decoder and compares
 * the UTF-8 that comes out. The table keeps its expected text as code points, which a helper
 * encodes, and a failing row prints its description. The second test checks how a leading
 * byte-order mark chooses the decoding.
 */
#include <gtest/gtest.h>

#include <string>

#include "runtime/text.hpp"
#include "widgets/gbk.hpp"

using namespace bv;

namespace {

std::string utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

struct GbkCase {
  const char* what;
  std::string bytes;
  std::u32string text;
};

// Expected code points from the WHATWG gb18030 decoder's steps and its two
// indexes.
const GbkCase kCases[] = {
    {"ascii passes", "abc 123", U"abc 123"},
    {"two-byte hanzi", "\xC4\xE3\xBA\xC3\xD6\xD0\xB9\xFA", U"\u4F60\u597D\u4E2D\u56FD"},
    {"index name", "\xC9\xCF\xD6\xA4\xD6\xB8\xCA\xFD", U"\u4E0A\u8BC1\u6307\u6570"},
    {"first pointers", "\x81\x40\x81\x41", U"\u4E02\u4E04"},
    {"ideographic space and yuan sign", "\xA1\xA1\xA3\xA4", U"\u3000\uFFE5"},
    {"single 0x80 is the euro sign", "\x80", U"\u20AC"},
    {"A8BC is m with acute", "\xA8\xBC", U"\u1E3F"},
    {"vertical comma out of private use", "\xA6\xD9", U"\uFE10"},
    {"FE51 stays private use", "\xFE\x51", U"\uE816"},
    {"four-byte first BMP pointer", std::string("\x81\x30\x81\x30", 4), U"\u0080"},
    {"four-byte pointer 7457", "\x81\x35\xF4\x37", U"\uE7C7"},
    {"four-byte last BMP pointer", "\x84\x31\xA4\x39", U"\uFFFF"},
    {"four-byte first supplementary", "\x90\x30\x81\x30", U"\U00010000"},
    {"four-byte last supplementary", "\xE3\x32\x9A\x35", U"\U0010FFFF"},
    {"pointer past the BMP ranges", "\x84\x31\xA5\x30", U"\uFFFD"},
    {"pointer past U+10FFFF", "\xE3\x32\x9A\x36", U"\uFFFD"},
    {"0xFF is refused",
     "a\xFF"
     "b",
     U"a\uFFFDb"},
    {"lead byte at the end", "a\x81", U"a\uFFFD"},
    {"two bytes of four at the end", "\x81\x30", U"\uFFFD"},
    {"three bytes of four at the end", "\x81\x30\x81", U"\uFFFD"},
    {"ASCII trail is read again", "\x81\x7F", U"\uFFFD\x7F"},
    {"space trail is read again", "\xA1 x", U"\uFFFD x"},
    {"trail 0xFF is consumed",
     "\xA1\xFF"
     "x",
     U"\uFFFDx"},
    {"bad third byte re-reads two", "\x81\x30\x41", U"\uFFFD0A"},
    {"bad fourth byte re-reads three", "\x81\x30\x81\x41", U"\uFFFD0\u4E04"},
};

TEST(GbkDecoder, ByteTable) {
  for (const auto& c : kCases) EXPECT_EQ(gbk_to_utf8(c.bytes), utf8(c.text)) << c.what;
}

TEST(GbkDecoder, QuoteBodyMarks) {
  EXPECT_EQ(decode_quote_body("\xEF\xBB\xBF\xE4\xB8\xAD"), "中");
  // The mark is dropped and fixes the encoding as UTF-8, so the stray FF after it becomes U+FFFD.
  EXPECT_EQ(decode_quote_body("\xEF\xBB\xBF\xFF"), utf8(U"\uFFFD"));
  // The length is passed because of the zero byte; without it the string would end after FF FE 41.
  // Read low byte first, 41 00 is A and 2D 4E is U+4E2D.
  EXPECT_EQ(decode_quote_body(std::string("\xFF\xFE\x41\x00\x2D\x4E", 6)), "A中");
  // High byte first here; D83D DE00 is a surrogate pair that joins into U+1F600.
  EXPECT_EQ(decode_quote_body(std::string("\xFE\xFF\x4E\x2D\xD8\x3D\xDE\x00", 8)), utf8(U"\u4E2D\U0001F600"));
  // The lone low surrogate DC00 gives one U+FFFD and the odd last byte gives another.
  EXPECT_EQ(decode_quote_body(std::string("\xFE\xFF\xDC\x00\x00", 5)), utf8(U"\uFFFD\uFFFD"));
  // With no mark the bytes are read as GBK.
  EXPECT_EQ(decode_quote_body("\xD6\xD0"), "中");
}

}  // namespace

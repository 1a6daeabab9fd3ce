/*
 * Checks that wanted keys are read from binary plists, XML plists and .strings tables, and that
 * broken input gives nothing or only what came before the damage. The format readers take text in
 * memory and return the pairs they found. The file tests go through read_plist_values instead,
 * with a fake plutil that counts its own runs, to show when the converter is asked.
 */
#include "apps/plist.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <string>

#include "apps/platform_tools.hpp"
#include "fixtures.hpp"

namespace bv::apps {
namespace {

using test::TempDir;

const WantedKeys kBundleKeys{"CFBundleDisplayName", "CFBundleName", "CFBundleExecutable"};

// libplist's binary writer, so our reader is checked against a file we did
// not write ourselves.
std::string to_binary(plist_t root) {
  // Takes ownership of root: freeing it also frees each value put into it, so callers must not use
  // the tree afterwards.
  char* out = nullptr;
  uint32_t len = 0;
  plist_to_bin(root, &out, &len);
  // The length is passed because the binary form contains zero bytes, at which a plain C string
  // would end.
  std::string s(out, len);
  plist_to_bin_free(out);
  plist_free(root);
  return s;
}

std::string sample_binary() {
  plist_t d = plist_new_dict();
  plist_dict_set_item(d, "CFBundleDisplayName", plist_new_string("备忘录 Notes"));  // written as UTF-16
  plist_dict_set_item(d, "CFBundleName", plist_new_string("Notes"));
  // Wanted key, wrong type: the reader has to leave it out rather than return 7 as text.
  plist_dict_set_item(d, "CFBundleExecutable", plist_new_uint(7));
  plist_dict_set_item(d, "Other", plist_new_string("x"));
  return to_binary(d);
}

TEST(AppsPlistBinary, ReadsAsciiAndUtf16StringsAndSkipsOtherTypes) {
  const PlistValues v = read_binary_plist_values(sample_binary(), kBundleKeys);
  EXPECT_EQ(v, (PlistValues{{"CFBundleDisplayName", "备忘录 Notes"}, {"CFBundleName", "Notes"}}));
}

TEST(AppsPlistBinary, LargeDictionaryWithWideReferences) {
  plist_t d = plist_new_dict();
  // The 401 distinct keys alone exceed the 256 objects a one-byte reference can address, so the
  // writer has to use wider ones.
  for (int i = 0; i < 400; ++i) plist_dict_set_item(d, ("k" + std::to_string(i)).c_str(), plist_new_string("v"));
  plist_dict_set_item(d, "CFBundleName", plist_new_string("Wide"));
  const PlistValues v = read_binary_plist_values(to_binary(d), kBundleKeys);
  EXPECT_EQ(v, (PlistValues{{"CFBundleName", "Wide"}}));
}

TEST(AppsPlistBinary, OnlyTheTopDictionaryCounts) {
  plist_t inner = plist_new_dict();
  plist_dict_set_item(inner, "CFBundleName", plist_new_string("Inner"));
  plist_t d = plist_new_dict();
  plist_dict_set_item(d, "Nested", inner);
  EXPECT_TRUE(read_binary_plist_values(to_binary(d), kBundleKeys).empty());
  plist_t arr = plist_new_array();
  plist_array_append_item(arr, plist_new_string("CFBundleName"));
  EXPECT_TRUE(read_binary_plist_values(to_binary(arr), kBundleKeys).empty());
}

// Breaks the trailer or an object of a valid file; none of these may give a
// value or read out of bounds.
TEST(AppsPlistBinary, MalformedInputsGiveNothing) {
  const std::string good = sample_binary();
  // The trailer is the last 32 bytes: offset size at n - 26, reference size at n - 25, then three
  // big-endian 8-byte numbers, the object count at n - 24, the top object at n - 16 and the table
  // offset at n - 8.
  const std::size_t n = good.size();
  auto with = [&](std::size_t at, const std::string& bytes) {
    std::string s = good;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  const std::string eight_ff(8, '\xFF');
  // 8 + 31 gives 39 bytes, one short of the 8-byte magic plus the 32-byte trailer. Byte 8 is the
  // first after the magic, where the top dictionary starts, so writing there changes its type or
  // its count.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"magic only", "bplist00"},
      {"shorter than 40 bytes", good.substr(0, 8) + std::string(31, '\0')},
      {"wrong magic", with(0, "bplist01")},
      {"offset size 3", with(n - 26, "\x03")},
      {"reference size 0", with(n - 25, std::string(1, '\0'))},
      {"top object past the count", with(n - 16, std::string(7, '\0') + "\x7F")},
      {"object count overflows", with(n - 24, eight_ff)},
      {"table offset below 8", with(n - 8, std::string(7, '\0') + "\x04")},
      {"table past the trailer", with(n - 8, std::string(6, '\0') + "\x7F\xFF")},
      {"truncated", good.substr(0, n - 5)},
      {"top object is a string marker", with(8, "\x5F")},
      {"huge extended count", with(8, "\xDF\x13" + eight_ff)},
      {"bad count marker", with(8, "\xDF\x20")},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(read_binary_plist_values(c.bytes, kBundleKeys).empty()) << c.what;
  }
  // Every single-byte change of the sample keeps the reader inside the file.
  for (std::size_t i = 0; i < n; ++i) {
    std::string s = good;
    // XOR with a non-zero mask changes each byte for certain. The result is not compared, since a
    // changed letter inside a string still leaves a valid file.
    s[i] = static_cast<char>(s[i] ^ 0xA5);
    (void)read_binary_plist_values(s, kBundleKeys);
  }
}

TEST(AppsPlistUtf16, Decoding) {
  EXPECT_EQ(decode_utf16_text("", true), std::optional<std::string>(""));
  EXPECT_EQ(decode_utf16_text(std::string("A\0", 2), true), std::optional<std::string>("A"));
  EXPECT_EQ(decode_utf16_text(std::string("\0A", 2), false), std::optional<std::string>("A"));
  // Little-endian pair D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, four bytes in UTF-8.
  EXPECT_EQ(decode_utf16_text(std::string("\x3D\xD8\x00\xDE", 4), true),
            std::optional<std::string>("\xF0\x9F\x98\x80"));
  // Three bytes are no whole number of 16-bit units; the next two inputs are a high and a low
  // surrogate without a partner.
  EXPECT_EQ(decode_utf16_text("abc", true), std::nullopt);
  EXPECT_EQ(decode_utf16_text("\x3D\xD8", true), std::nullopt);
  EXPECT_EQ(decode_utf16_text(std::string("\x00\xDE", 2), true), std::nullopt);
}

TEST(AppsPlistXml, Cases) {
  // A key is used up by the next element whatever its type, so in the integer case the string Late
  // has no key left to belong to. In the entity case 0x4E2D and 20013 are the same number, hence
  // the same character twice, while an unknown entity and a bare ampersand stay as written.
  const WantedKeys two{"CFBundleName", "CFBundleDisplayName"};
  struct Case {
    const char* what;
    std::string xml;
    PlistValues want;
  } cases[] = {
      {"plain",
       test::xml_plist({{"CFBundleName", "Safari"}, {"CFBundleDisplayName", "Web"}}),
       {{"CFBundleName", "Safari"}, {"CFBundleDisplayName", "Web"}}},
      {"integer consumes its key",
       "<plist><dict><key>CFBundleName</key><integer>3</integer><string>Late</string></dict></plist>",
       {}},
      {"nested dictionary gets nothing",
       "<plist><dict><key>CFBundleName</key><dict><key>CFBundleName</key><string>In</string></dict>"
       "<key>CFBundleDisplayName</key><string>Out</string></dict></plist>",
       {{"CFBundleDisplayName", "Out"}}},
      {"array below top level ignored",
       "<plist><dict><key>X</key><array><string>a</string></array><key>CFBundleName</key><string>N</string></dict>"
       "</plist>",
       {{"CFBundleName", "N"}}},
      {"first value wins",
       "<plist><dict><key>CFBundleName</key><string>One</string><key>CFBundleName</key><string>Two</string>"
       "</dict></plist>",
       {{"CFBundleName", "One"}}},
      {"empty element consumes its key",
       "<plist><dict><key>CFBundleName</key><true/><string>No</string></dict></plist>",
       {}},
      {"entities",
       "<plist><dict><key>CFBundleName</key><string>A &amp; B &foo; C & D &#x4E2D;&#20013;</string></dict>"
       "</plist>",
       {{"CFBundleName", "A & B &foo; C & D 中中"}}},
      {"comments and CDATA skipped",
       "\xEF\xBB\xBF<?xml version=\"1.0\"?><!-- <key>CFBundleName</key><string>C</string> --><plist><dict>"
       "<![CDATA[<key>CFBundleName</key>]]><key>CFBundleName</key><string>Real</string></dict></plist>",
       {{"CFBundleName", "Real"}}},
      {"truncated string", "<plist><dict><key>CFBundleName</key><string>Open", {}},
      {"unterminated comment", "<plist><dict><!-- <key>CFBundleName</key><string>x</string>", {}},
      {"invalid UTF-8", "<plist><dict><key>CFBundleName</key><string>\xFF</string></dict></plist>", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(read_xml_plist_values(c.xml, two), c.want) << c.what;
}

TEST(AppsPlistXml, StopsWhenAllWantedKeysAreFilled) {
  // The text after the only wanted value is broken; a reader that went on
  // would still find nothing more, but must not need it.
  const std::string xml = "<plist><dict><key>CFBundleName</key><string>Done</string><key>CFBundleName</key><string>";
  EXPECT_EQ(read_xml_plist_values(xml, WantedKeys{"CFBundleName"}), (PlistValues{{"CFBundleName", "Done"}}));
}

TEST(AppsPlistText, DecodeXmlText) {
  // A reference that names no character stays as it was written: D800 is a surrogate, 110000 is
  // past the last code point 10FFFF, and the empty one has no digits. A bare ampersand must not
  // swallow the entity that follows it.
  const std::pair<const char*, const char*> cases[] = {
      {"&lt;&gt;&amp;&quot;&apos;", "<>&\"'"},
      {"&#65;&#x42;&#X43;", "ABC"},
      {"&#xD800;", "&#xD800;"},
      {"&#x110000;", "&#x110000;"},
      {"a & b", "a & b"},
      {"&nbsp;x", "&nbsp;x"},
      {"&&amp;", "&&"},
      {"&#;", "&#;"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decode_xml_text(in), out) << in;
}

TEST(AppsPlistText, CleanPlistText) {
  // Outer blanks go, U+3000 included. Text that is then empty, looks like a build placeholder or
  // holds a control character (tab, U+0085) or U+FFFD is rejected, while a lone dollar sign is
  // kept.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"  Safari \n", "Safari"},
      {" \t ", std::nullopt},
      {"$(PRODUCT_NAME)", std::nullopt},
      {"${X}", std::nullopt},
      {"$", "$"},
      {"a\tb", std::nullopt},
      {"a\xEF\xBF\xBD", std::nullopt},
      {"\xE3\x80\x80中文\xE3\x80\x80", "中文"},
      {"x\xC2\x85y", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_plist_text(in), out) << in;
}

TEST(AppsPlistStrings, Cases) {
  const WantedKeys two{"CFBundleName", "CFBundleDisplayName"};
  struct Case {
    const char* what;
    std::string text;
    PlistValues want;
  } cases[] = {
      {"mixed tokens and comments",
       "/* header */\n// line\nCFBundleName = \"微信\";\n\"CFBundleDisplayName\" = Bare",
       {{"CFBundleName", "微信"}, {"CFBundleDisplayName", "Bare"}}},
      {"escapes",
       "CFBundleName = \"a\\n\\t\\\"q\\\\ \\U4E2D\\ud83d\\ude00\";",
       {{"CFBundleName", "a\n\t\"q\\ 中\xF0\x9F\x98\x80"}}},
      {"lone surrogate and short escape dropped", "CFBundleName = \"x\\ud83dy\\u12z\";", {{"CFBundleName", "xyz"}}},
      {"pair without '=' skipped", "CFBundleName; CFBundleName = \"Two\";", {{"CFBundleName", "Two"}}},
      {"unterminated quote ends the read", "CFBundleName = \"Open", {}},
      {"unterminated comment", "CFBundleName = \"A\"; /* never closed", {{"CFBundleName", "A"}}},
      {"first wins", "CFBundleName = A; CFBundleName = B;", {{"CFBundleName", "A"}}},
      {"BOM and ideographic space are filler",
       "\xEF\xBB\xBF\xE3\x80\x80"
       "CFBundleName=\"V\"",
       {{"CFBundleName", "V"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(read_strings_table_values(c.text, two), c.want) << c.what;
}

// Members depend on their order: counter is built from dir, and tools_ comes last so that the
// override ends before dir is destroyed.
class AppsPlistFile : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path counter = dir / "runs";
  // The count line runs ahead of body, so a run is recorded even when body exits with an error.
  void use_plutil(const std::string& body) {
    test::write_script(dir / "plutil", "echo run >> '" + counter.string() + "'\n" + body);
    PlatformTools t = default_platform_tools();
    t.plutil = dir / "plutil";
    tools_.emplace(std::move(t));
  }
  // One line per run; the counter does not exist until the first one, and its absence has to count
  // as zero.
  std::size_t runs() {
    const std::string s = test::read_file(counter);
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
  }
  std::optional<ScopedPlatformTools> tools_;
};

TEST_F(AppsPlistFile, BinaryFileIsReadWithoutTheConverter) {
  use_plutil("exit 1\n");
  test::write_file(dir / "Info.plist", sample_binary());
  EXPECT_EQ(read_plist_values(dir / "Info.plist", kBundleKeys).size(), 2u);
  EXPECT_EQ(runs(), 0u);
}

TEST_F(AppsPlistFile, ShortBinaryFileGoesThroughTheConverterOnce) {
  // Answers only to the expected arguments. The XML serves as printf's format inside single
  // quotes, so it must contain no percent sign, backslash or single quote.
  use_plutil("[ \"$1 $2 $3 $4\" = '-convert xml1 -o -' ] || exit 9\nprintf '" +
             test::xml_plist({{"CFBundleName", "Conv"}}) + "'\n");
  // 14 bytes with the right magic: recognised as binary but too short for the built-in reader.
  test::write_file(dir / "Info.plist", "bplist00 short");
  EXPECT_EQ(read_plist_values(dir / "Info.plist", kBundleKeys), (PlistValues{{"CFBundleName", "Conv"}}));
  EXPECT_EQ(runs(), 1u);
}

TEST_F(AppsPlistFile, FailingOrMissingConverterGivesNothing) {
  // The output is well formed, so only the exit status 3 can make the reader discard it.
  use_plutil("echo '<plist><dict><key>CFBundleName</key><string>X</string></dict></plist>'\nexit 3\n");
  test::write_file(dir / "Info.plist", "bplist00 short");
  EXPECT_TRUE(read_plist_values(dir / "Info.plist", kBundleKeys).empty());
  tools_.reset();
  PlatformTools none = default_platform_tools();
  none.plutil.reset();
  ScopedPlatformTools scoped(none);
  EXPECT_TRUE(read_plist_values(dir / "Info.plist", kBundleKeys).empty());
  EXPECT_TRUE(read_plist_values(dir / "missing.plist", kBundleKeys).empty());
}

TEST_F(AppsPlistFile, XmlFile) {
  test::write_file(dir / "Info.plist", test::xml_plist({{"CFBundleExecutable", "Run"}}));
  EXPECT_EQ(read_plist_values(dir / "Info.plist", kBundleKeys), (PlistValues{{"CFBundleExecutable", "Run"}}));
}

}  // namespace
}  // namespace bv::apps

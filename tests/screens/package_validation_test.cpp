/*
 * Pins the package rules outside the node tree: top-level fields, version, tags, size, data
 * sources and their headers, along with the limits on bytes and on the number of messages. Most
 * rules sit in a table whose entries each edit a fresh copy of one valid package and list the
 * messages expected from validate_screen_package. The later tests also use parse_screen_package,
 * which starts from raw bytes and so adds checks for length, UTF-8 and JSON syntax.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "json/write.hpp"
#include "screens/package.hpp"
#include "support/json_parse.hpp"

using namespace bv;
using namespace bv::screens;
using json::Json;
using test::parse;

namespace {

// Must stay valid by itself, because the table's expected messages assume that nothing but the
// edit is wrong.
Json base_package() {
  return parse(R"({"format":"brimvale.screen/1","id":"my-pack","name":"My","author":"Me","version":"1.0.0",
    "size":{"widthM":0.5,"heightM":0.3},"sources":{"w":{"type":"weather"}},"root":{"type":"text","text":"hi"}})");
}

// A valid package gives an empty list. That alone does not prove acceptance, so the table test
// also looks at which alternative the result holds.
std::vector<std::string> messages_of(const PackageResult& r) {
  if (auto* m = std::get_if<std::vector<std::string>>(&r)) return *m;
  return {};
}

struct Case {
  std::string what;
  // Changes the document in place; it gets a new copy of the base package for each case, so edits
  // don't add up.
  std::function<void(Json&)> edit;
  std::vector<std::string> expected;  // empty: the package is valid
};

// The extra text lands just before the closing brace and so must begin with a comma, as in
// ,"headers":[]. The interval of 60 is the smallest one accepted.
Json http_source(std::string_view extra = "") {
  return parse(std::string(R"({"type":"http","url":"https://api.example.com/x","intervalSecs":60)") +
               std::string(extra) + "}");
}

const std::vector<Case>& cases() {
  // Built once, on the first call, and handed out by reference; the edits capture nothing, so the
  // table holds no state between runs.
  static const std::vector<Case> table = {
      {"base", [](Json&) {}, {}},
      {"unknown keys, wrong format, no root",
       [](Json& d) {
         // "zeta" is added before "alpha" and must be reported first: unknown fields follow the
         // document's order, not the alphabet. The messages for format and root come after them.
         d["zeta"] = 1;
         d["alpha"] = 2;
         d["format"] = "other";
         d.erase("root");
       },
       {"未知字段「zeta」", "未知字段「alpha」", "format 必须是「brimvale.screen/1」", "缺少 root 节点"}},
      {"format not a string", [](Json& d) { d["format"] = 1; }, {"format 必须是「brimvale.screen/1」"}},
      {"missing id", [](Json& d) { d.erase("id"); }, {"缺少 id", "id「」无效：只能使用 3~40 位小写字母、数字或 -"}},
      {"id not a string",
       [](Json& d) { d["id"] = 5; },
       {"id 必须是字符串", "id「」无效：只能使用 3~40 位小写字母、数字或 -"}},
      {"id of 41 letters",
       [](Json& d) { d["id"] = std::string(41, 'a'); },
       {"id 不能超过 40 个字符", "id「" + std::string(41, 'a') + "」无效：只能使用 3~40 位小写字母、数字或 -"}},
      {"id of two letters", [](Json& d) { d["id"] = "ab"; }, {"id「ab」无效：只能使用 3~40 位小写字母、数字或 -"}},
      {"id with capitals",
       [](Json& d) { d["id"] = "My-Pack"; },
       {"id「My-Pack」无效：只能使用 3~40 位小写字母、数字或 -"}},
      {"name of 24 Chinese characters",
       [](Json& d) {
         std::string n;
         // Each of these characters takes three bytes in UTF-8, so the name is 72 bytes long. It
         // passes because the limit counts characters.
         for (int i = 0; i < 24; ++i) n += "屏";
         d["name"] = n;
       },
       {}},
      {"name of 25 Chinese characters",
       [](Json& d) {
         std::string n;
         // One character more than the 24 allowed.
         for (int i = 0; i < 25; ++i) n += "屏";
         d["name"] = n;
       },
       {"name 不能超过 24 个字符"}},
      {"name of spaces", [](Json& d) { d["name"] = "   "; }, {"name 不能为空"}},
      {"name with ideographic spaces only", [](Json& d) { d["name"] = "\u3000\u3000"; }, {"name 不能为空"}},
      {"missing author", [](Json& d) { d.erase("author"); }, {"缺少 author"}},
      {"empty description", [](Json& d) { d["description"] = ""; }, {}},
      {"description with a tab", [](Json& d) { d["description"] = "a\tb"; }, {"description 不能包含控制字符"}},
      {"description too long with a tab",
       [](Json& d) { d["description"] = std::string(120, 'x') + "\t"; },
       {"description 不能超过 120 个字符"}},
      {"description not a string", [](Json& d) { d["description"] = 3; }, {"description 必须是字符串"}},
      {"version with pre-release", [](Json& d) { d["version"] = "1.0.0-alpha.1"; }, {}},
      {"version with build", [](Json& d) { d["version"] = "1.0.0+build.007"; }, {}},
      {"version 0.0.0", [](Json& d) { d["version"] = "0.0.0"; }, {}},
      {"version 1.0", [](Json& d) { d["version"] = "1.0"; }, {"version「1.0」不是有效的语义化版本（如 1.0.0）"}},
      {"version 1.0.0.0",
       [](Json& d) { d["version"] = "1.0.0.0"; },
       {"version「1.0.0.0」不是有效的语义化版本（如 1.0.0）"}},
      {"version 01.0.0",
       [](Json& d) { d["version"] = "01.0.0"; },
       {"version「01.0.0」不是有效的语义化版本（如 1.0.0）"}},
      {"version 1.0.0-01",
       [](Json& d) { d["version"] = "1.0.0-01"; },
       {"version「1.0.0-01」不是有效的语义化版本（如 1.0.0）"}},
      {"version ending in -",
       [](Json& d) { d["version"] = "1.0.0-"; },
       {"version「1.0.0-」不是有效的语义化版本（如 1.0.0）"}},
      {"version ending in +",
       [](Json& d) { d["version"] = "1.0.0+"; },
       {"version「1.0.0+」不是有效的语义化版本（如 1.0.0）"}},
      {"version v1.0.0",
       [](Json& d) { d["version"] = "v1.0.0"; },
       {"version「v1.0.0」不是有效的语义化版本（如 1.0.0）"}},
      {"missing version", [](Json& d) { d.erase("version"); }, {"缺少 version"}},
      {"seven tags",
       [](Json& d) {
         d["tags"] = Json::array({"a", "b", "c", "d", "e", "f", "g"});
       },
       {"tags 最多 6 个"}},
      {"bad tags",
       [](Json& d) {
         // Too long, not a string and blank: each bad tag adds the same message, so it appears
         // three times, while "ok" adds none.
         d["tags"] = Json::array({std::string(17, 't'), 5, " ", "ok"});
       },
       {"每个 tag 必须是 1~16 个字符的字符串", "每个 tag 必须是 1~16 个字符的字符串",
        "每个 tag 必须是 1~16 个字符的字符串"}},
      {"tags not an array", [](Json& d) { d["tags"] = "x"; }, {"tags 必须是字符串数组"}},
      {"size at the bounds", [](Json& d) { d["size"] = parse(R"({"widthM":2.0,"heightM":0.1})"); }, {}},
      {"size as integers", [](Json& d) { d["size"] = parse(R"({"widthM":1,"heightM":1})"); }, {}},
      {"width 2.01", [](Json& d) { d["size"]["widthM"] = 2.01; }, {"size.widthM 需在 0.2 ~ 2 米之间"}},
      {"size with depth",
       [](Json& d) { d["size"] = parse(R"({"depthM":1,"widthM":9,"heightM":"x"})"); },
       {"size 中有未知字段「depthM」", "size.widthM 需在 0.2 ~ 2 米之间", "size.heightM 需在 0.1 ~ 1.5 米之间"}},
      {"missing size", [](Json& d) { d.erase("size"); }, {"缺少 size（{ widthM, heightM }）"}},
      {"size not an object", [](Json& d) { d["size"] = 1; }, {"缺少 size（{ widthM, heightM }）"}},
      {"sources not an object", [](Json& d) { d["sources"] = Json::array(); }, {"sources 必须是对象"}},
      {"five sources",
       [](Json& d) {
         // Having too many sources does not end the checks: the fifth one is still looked at and
         // its bad type reported.
         d["sources"] = parse(R"({"a":{"type":"clock"},"b":{"type":"clock"},"c":{"type":"clock"},
                                 "d":{"type":"clock"},"e":{"type":"bogus"}})");
       },
       {"数据源最多 4 个，当前 5 个",
        "数据源「e」的类型「bogus」无效（system / todos / codex / clock / agents / weather / stocks / pomodoro / "
        "countdown / retro_clock / news / world_time / http）"}},
      {"bad source names",
       [](Json& d) {
         // "item" is refused because list nodes use that name for the current entry. A digit or
         // underscore may not come first, but both are fine later, as in "a_1".
         d["sources"] =
             parse(R"({"item":{"type":"clock"},"1a":{"type":"clock"},"_a":{"type":"clock"},"a_1":{"type":"clock"}})");
       },
       {"数据源名「item」无效：需以字母开头，只含字母、数字或 _（最多 24 位，不能叫 item）",
        "数据源名「1a」无效：需以字母开头，只含字母、数字或 _（最多 24 位，不能叫 item）",
        "数据源名「_a」无效：需以字母开头，只含字母、数字或 _（最多 24 位，不能叫 item）"}},
      {"source name of 25 bytes",
       [](Json& d) {
         // The longest name allowed has 24 characters, so 25 letters fail on length alone.
         d["sources"] = Json::object({{std::string(25, 'a'), parse(R"({"type":"clock"})")}});
       },
       {"数据源名「" + std::string(25, 'a') + "」无效：需以字母开头，只含字母、数字或 _（最多 24 位，不能叫 item）"}},
      {"source not an object", [](Json& d) { d["sources"]["w"] = 1; }, {"数据源「w」必须是对象"}},
      {"source without type",
       [](Json& d) { d["sources"]["w"] = Json::object(); },
       {"数据源「w」的类型「」无效（system / todos / codex / clock / agents / weather / stocks / pomodoro / "
        "countdown / retro_clock / news / world_time / http）"}},
      {"clock source with intervalSecs",
       [](Json& d) { d["sources"]["w"] = parse(R"({"type":"clock","intervalSecs":60})"); },
       {"数据源「w」有未知字段「intervalSecs」"}},
      {"http source", [](Json& d) { d["sources"]["w"] = http_source(); }, {}},
      {"http source 86400",
       [](Json& d) {
         d["sources"]["w"] = http_source();
         // The upper bound itself is accepted.
         d["sources"]["w"]["intervalSecs"] = 86400u;
       },
       {}},
      {"http to localhost with a port",
       [](Json& d) {
         d["sources"]["w"] = http_source();
         // Plain http is allowed to the local machine, and a port does not change that.
         d["sources"]["w"]["url"] = "http://localhost:3000/data";
       },
       {}},
      {"http to a LAN address",
       [](Json& d) {
         d["sources"]["w"] = http_source();
         // A private network address is not the local machine, so plain http to it is refused.
         d["sources"]["w"]["url"] = "http://192.168.1.5/data";
       },
       {"数据源「w」的 url 无效：只允许 https://，或 http://127.0.0.1 / http://localhost"}},
      {"http without url and interval, extra key",
       [](Json& d) { d["sources"]["w"] = parse(R"({"type":"http","method":"POST"})"); },
       {"数据源「w」有未知字段「method」",
        "数据源「w」的 url 无效：只允许 https://，或 http://127.0.0.1 / http://localhost",
        "数据源「w」的 intervalSecs 需为 60 ~ 86400 的整数"}},
      {"interval 59",
       [](Json& d) {
         d["sources"]["w"] = http_source();
         // One below the smallest interval.
         d["sources"]["w"]["intervalSecs"] = 59u;
       },
       {"数据源「w」的 intervalSecs 需为 60 ~ 86400 的整数"}},
      {"interval 86401",
       [](Json& d) {
         d["sources"]["w"] = http_source();
         d["sources"]["w"]["intervalSecs"] = 86401u;
       },
       {"数据源「w」的 intervalSecs 需为 60 ~ 86400 的整数"}},
      {"interval 60.0",
       [](Json& d) {
         d["sources"]["w"] = http_source();
         // Equal in value to the accepted 60, but stored as a floating-point number; the rule asks
         // for an integer.
         d["sources"]["w"]["intervalSecs"] = 60.0;
       },
       {"数据源「w」的 intervalSecs 需为 60 ~ 86400 的整数"}},
      {"interval as text",
       [](Json& d) {
         d["sources"]["w"] = http_source();
         // Text is not converted to a number.
         d["sources"]["w"]["intervalSecs"] = "60";
       },
       {"数据源「w」的 intervalSecs 需为 60 ~ 86400 的整数"}},
      {"allowed headers",
       [](Json& d) {
         // Letter case does not matter in header names: all three spellings match the allowed
         // list.
         d["sources"]["w"] =
             http_source(R"(,"headers":{"authorization":"Bearer x","Accept":"application/json","USER-AGENT":"me"})");
       },
       {}},
      {"bad headers",
       [](Json& d) {
         // Inside the raw string, \n is a JSON escape, so the parsed Accept value holds a real
         // line break. Cookie fails on its name, User-Agent on its type.
         d["sources"]["w"] = http_source(R"(,"headers":{"Cookie":"a","Accept":"a\nb","User-Agent":5})");
         // Added after parsing, so it comes last in the object and its message is the last
         // expected; 1025 bytes is one over the limit.
         d["sources"]["w"]["headers"]["Authorization"] = std::string(1025, 'x');
       },
       {"数据源「w」的请求头「Cookie」不被允许（只允许 Accept、User-Agent、Authorization）",
        "数据源「w」的请求头「Accept」必须是不含换行的字符串（≤ 1024 字节）",
        "数据源「w」的请求头「User-Agent」必须是不含换行的字符串（≤ 1024 字节）",
        "数据源「w」的请求头「Authorization」必须是不含换行的字符串（≤ 1024 字节）"}},
      {"header value of 1024 bytes",
       [](Json& d) {
         d["sources"]["w"] = http_source();
         // Exactly the limit, so it passes.
         d["sources"]["w"]["headers"] = Json::object({{"Accept", std::string(1024, 'x')}});
       },
       {}},
      {"headers not an object",
       [](Json& d) { d["sources"]["w"] = http_source(R"(,"headers":[])"); },
       {"数据源「w」的 headers 必须是对象"}},
  };
  return table;
}

TEST(ScreenPackageValidation, CaseTable) {
  for (const Case& c : cases()) {
    Json doc = base_package();
    c.edit(doc);
    PackageResult r = validate_screen_package(doc);
    // Compares the whole list, so an additional message or a different order fails the case.
    EXPECT_EQ(messages_of(r), c.expected) << c.what;
    // Catches a rejection that carries no messages, which the comparison above would take for a
    // valid package.
    EXPECT_EQ(std::holds_alternative<ScreenPackage>(r), c.expected.empty()) << c.what;
  }
}

TEST(ScreenPackageValidation, TopLevelNotAnObject) {
  EXPECT_EQ(messages_of(validate_screen_package(parse("[1,2]"))), std::vector<std::string>{"屏幕包必须是 JSON 对象"});
  EXPECT_EQ(messages_of(parse_screen_package("\"x\"")), std::vector<std::string>{"屏幕包必须是 JSON 对象"});
}

TEST(ScreenPackageValidation, ManyProblemsKeepTheFirst32) {
  Json doc = base_package();
  // Adding 100 gives every key three digits, k100 to k139. Of these 40 unknown fields the first 32
  // are kept, which ends at k131.
  for (int i = 0; i < 40; ++i) doc["k" + std::to_string(100 + i)] = i;
  auto m = messages_of(validate_screen_package(doc));
  ASSERT_EQ(m.size(), 32u);
  EXPECT_EQ(m.front(), "未知字段「k100」");
  EXPECT_EQ(m.back(), "未知字段「k131」");
}

TEST(ScreenPackageValidation, RawBytesChecks) {
  // Spaces alone are not JSON either, so the message shows that the length is checked before any
  // parsing.
  std::string big(65537, ' ');
  EXPECT_EQ(messages_of(parse_screen_package(big)), std::vector<std::string>{"屏幕包大小 65537 字节，超过上限 64 KB"});
  // Apart from the byte 0xFF the text is well-formed JSON; the UTF-8 check comes first and gives
  // its own message.
  EXPECT_EQ(messages_of(parse_screen_package("{\"a\":\"\xff\"}")),
            std::vector<std::string>{"屏幕包不是有效的 UTF-8 文本"});
  auto m = messages_of(parse_screen_package("{\"a\":}"));
  ASSERT_EQ(m.size(), 1u);
  // Only the start is compared, because what follows the prefix is the parser's detail.
  EXPECT_TRUE(m[0].starts_with("屏幕包不是有效的 JSON：")) << m[0];
  // Exactly the limit in bytes is looked at.
  std::string doc = json::write(base_package());
  // Trailing spaces are legal JSON whitespace and bring the text to exactly 65536 bytes. The base
  // package must stay shorter than that, or the unsigned subtraction would wrap.
  doc += std::string(65536 - doc.size(), ' ');
  EXPECT_TRUE(std::holds_alternative<ScreenPackage>(parse_screen_package(doc)));
}

TEST(ScreenPackageValidation, CompactSizeOfAParsedValue) {
  Json doc = base_package();
  // The description is also far over its 120 characters, yet the size message is the only one: an
  // oversized package gets no further checks.
  doc["description"] = std::string(70000, 'x');
  // An already parsed value has no raw length, so the size reported is that of its compact text.
  std::size_t n = json::write(doc).size();
  EXPECT_EQ(messages_of(validate_screen_package(doc)),
            std::vector<std::string>{"屏幕包大小 " + std::to_string(n) + " 字节，超过上限 64 KB"});
}

TEST(ScreenPackageValidation, RecordOfAValidPackage) {
  Json doc = base_package();
  doc["description"] = "d";
  // A tag of spaces alone is refused, but spaces around a word are kept as they are, not trimmed.
  doc["tags"] = Json::array({" spaced "});
  doc["sources"] = parse(R"({"clock":{"type":"clock"},
    "feed":{"type":"http","url":"https://x.example/a","intervalSecs":300,"headers":{"accept":"a/b","User-Agent":"u"}}})");
  auto r = validate_screen_package(doc);
  // The streamed message is evaluated only when the assertion fails. On a valid result the list is
  // empty and front() would be undefined.
  ASSERT_TRUE(std::holds_alternative<ScreenPackage>(r)) << messages_of(r).front();
  const auto& p = std::get<ScreenPackage>(r);
  EXPECT_EQ(p.id, "my-pack");
  EXPECT_EQ(p.description, "d");
  EXPECT_EQ(p.tags, std::vector<std::string>{" spaced "});
  // Sources keep the document's order, so the index identifies them below.
  ASSERT_EQ(p.sources.size(), 2u);
  EXPECT_EQ(p.sources[0].kind, DataSourceKind::clock);
  EXPECT_EQ(p.sources[1].name, "feed");
  EXPECT_EQ(p.sources[1].intervalSecs, 300u);
  using H = std::vector<std::pair<std::string, std::string>>;
  // Headers keep their order and the spelling used in the package: "accept" is matched without
  // regard to case but not rewritten.
  EXPECT_EQ(p.sources[1].headers, (H{{"accept", "a/b"}, {"User-Agent", "u"}}));
  EXPECT_DOUBLE_EQ(p.widthM, 0.5);
  // The record also carries the full document, equal in value to the input.
  EXPECT_TRUE(json::equal_values(p.document, doc));
}

}  // namespace

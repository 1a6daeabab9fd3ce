/*
 * Covers the file of Authorization values kept per package and source: reading and writing it,
 * checking and applying a requested change, and dropping values whose source has moved to another
 * origin. A change is first checked against the package's http source names and then applied to a
 * SecretsTable in memory; saving is a separate call. The file tests use a temporary folder of
 * their own, the others work on tables alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.hpp"
#include "screens/secrets.hpp"
#include "support/json_parse.hpp"
#include "support/temp_dir.hpp"

using namespace bv;
using namespace bv::screens;
using json::Json;
using test::parse_keeping_duplicates;

namespace {

TEST(ScreenSecrets, MissingFileIsEmpty) {
  test::TempDir dir;
  auto t = load_custom_secrets(dir.path());
  // No file is a normal state and gives an empty table, not an error.
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->empty());
}

TEST(ScreenSecrets, FileRoundTripBytesAndMode) {
  test::TempDir dir;
  // Packages and names are listed out of order on purpose: the file must come out sorted, and a
  // quote inside a value must be escaped.
  SecretsTable table = {{"zeta", {{"b", "B"}, {"a", "A \"q\""}}}, {"alpha", {{"x", "X"}}}};
  auto path = dir.path() / "secrets.json";
  ASSERT_TRUE(save_secrets(path, table));
  EXPECT_EQ(test::read_file(path),
            "{\n  \"alpha\": {\n    \"x\": \"X\"\n  },\n  \"zeta\": {\n    \"a\": \"A \\\"q\\\"\",\n    \"b\": \"B\"\n "
            " }\n}\n");
  EXPECT_EQ(test::mode_of(path), 0600u);
  EXPECT_TRUE(test::temp_files(dir.path()).empty());
  auto back = load_custom_secrets(dir.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, table);

  // Saving an empty table writes an empty object over the old content; the file is not removed.
  ASSERT_TRUE(save_secrets(path, {}));
  EXPECT_EQ(test::read_file(path), "{}\n");
}

TEST(ScreenSecrets, BrokenFilesNameThePathOnly) {
  test::TempDir dir;
  auto path = dir.path() / "secrets.json";
  // In turn: a value that is no string, a root that is no object, a package that is no object, and
  // text cut off in the middle. The whole error chain is searched because an inner cause could
  // quote file content, and with it a secret.
  for (std::string text : {R"({"p":{"s":5}})", "[]", R"({"p":"Bearer leaked"})", "{\"p\":{\"s\":\"Bearer leaked\""}) {
    test::write_file(path, text);
    auto t = load_custom_secrets(dir.path());
    ASSERT_FALSE(t) << text;
    EXPECT_EQ(t.error().message, "无法读取 " + path.string());
    EXPECT_EQ(t.error().chain().find("leaked"), std::string::npos) << t.error().chain();
  }
  // A repeated key: the later value wins.
  test::write_file(path, R"({"p":{"s":"one","s":"two"}})");
  auto t = load_custom_secrets(dir.path());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->at("p").at("s"), "two");
}

TEST(ScreenSecrets, ChangeChecks) {
  const std::vector<std::string> http = {"feed", "api"};
  struct Case {
    std::string body;
    std::optional<std::string> refusal;
  };
  const std::string bad_value = "数据源「feed」的 Authorization 必须是不含换行的字符串（≤ 1024 字节）或 null";
  // Null is accepted as a value, and an empty change passes. A tab is refused just like a line
  // break. The limit of 1024 bytes is inclusive: 1024 characters of x pass and 1025 do not.
  const std::vector<Case> cases = {
      {"{}", std::nullopt},
      {R"({"feed":"Bearer x","api":null})", std::nullopt},
      {R"({"weather":"x"})", "「weather」不是该屏幕包的 http 数据源"},
      {R"({"feed":"a\tb"})", bad_value},
      {R"({"feed":"a\nb"})", bad_value},
      {R"({"feed":5})", bad_value},
      {R"({"feed":{}})", bad_value},
      {R"({"feed":")" + std::string(1024, 'x') + R"("})", std::nullopt},
      {R"({"feed":")" + std::string(1025, 'x') + R"("})", bad_value},
      // The first failing entry decides.
      {R"({"feed":5,"nope":"x"})", bad_value},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_secrets_change(parse_keeping_duplicates(c.body), http), c.refusal) << c.body;
}

TEST(ScreenSecrets, ApplyChange) {
  SecretsTable table = {{"p", {{"feed", "old"}, {"api", "keep"}}}};
  // Values are stored without surrounding blanks. One that is blank after trimming removes the
  // entry, as the next call shows.
  apply_secrets_change(table, "p", parse_keeping_duplicates(R"({"feed":"  Bearer new  "})"));
  EXPECT_EQ(table.at("p").at("feed"), "Bearer new");
  apply_secrets_change(table, "p", parse_keeping_duplicates(R"({"feed":"   "})"));
  EXPECT_FALSE(table.at("p").contains("feed"));
  // The feed entry is already gone, so removing api empties the package, and its key must leave
  // the table as well.
  apply_secrets_change(table, "p", parse_keeping_duplicates(R"({"api":null})"));
  EXPECT_FALSE(table.contains("p"));
  // An empty change must not leave an empty entry for an unknown package.
  apply_secrets_change(table, "q", parse_keeping_duplicates("{}"));
  EXPECT_FALSE(table.contains("q"));
  apply_secrets_change(table, "q", parse_keeping_duplicates(R"({"a":"1","b":"2"})"));
  EXPECT_EQ(secret_names(table, "q"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(find_secret(table, "q", "b"), "2");
  EXPECT_EQ(find_secret(table, "q", "c"), std::nullopt);
}

DataSourceDecl http(std::string name, std::string url) {
  DataSourceDecl d(std::move(name), DataSourceKind::http);
  d.url = std::move(url);
  d.intervalSecs = 60;
  return d;
}

TEST(ScreenSecrets, ValuesStayWithTheOriginOfTheirSource) {
  struct Case {
    std::string what;
    DataSourceDecl now;
    bool kept;
  };
  // A value is kept while name, kind, scheme, host and port stay the same. Hosts compare without
  // regard to case, and a written :443 equals the default of https, while path and query do not
  // matter.
  const std::vector<Case> cases = {
      {"another path and query", http("feed", "https://api.example.com/v2?x=1"), true},
      {"host in capitals, default port written", http("feed", "https://API.example.com:443/v1"), true},
      {"another host", http("feed", "https://other.example.com/v1"), false},
      {"another port", http("feed", "https://api.example.com:8443/v1"), false},
      {"another scheme", http("feed", "http://api.example.com/v1"), false},
      {"another kind", DataSourceDecl("feed", DataSourceKind::clock), false},
      {"renamed", http("feed2", "https://api.example.com/v1"), false},
  };
  const std::vector<DataSourceDecl> before = {http("feed", "https://api.example.com/v1"),
                                              http("stay", "http://localhost:3000/x")};
  for (const Case& c : cases) {
    // The table is rebuilt for each case because the call edits it. The stay source changes only
    // its path, and package q has a source of the same name, so both show that nothing else is
    // dropped.
    SecretsTable table = {{"p", {{"feed", "Bearer f"}, {"stay", "Bearer s"}}}, {"q", {{"feed", "Bearer q"}}}};
    const std::vector<DataSourceDecl> after = {c.now, http("stay", "http://localhost:3000/y")};
    EXPECT_EQ(drop_secrets_of_moved_sources(table, "p", &before, after), !c.kept) << c.what;
    EXPECT_EQ(table.at("p").contains("feed"), c.kept) << c.what;
    EXPECT_EQ(table.at("p").at("stay"), "Bearer s") << c.what;
    EXPECT_EQ(table.at("q").at("feed"), "Bearer q") << c.what;
  }
  // Nothing known about the replaced package: no value can be vouched for.
  SecretsTable table = {{"p", {{"feed", "Bearer f"}}}};
  EXPECT_TRUE(drop_secrets_of_moved_sources(table, "p", nullptr, before));
  EXPECT_FALSE(table.contains("p"));
  // The result tells whether something was dropped, so a second call on the emptied table returns
  // false.
  EXPECT_FALSE(drop_secrets_of_moved_sources(table, "p", nullptr, before));
}

}  // namespace

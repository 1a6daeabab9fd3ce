/*
 * Pins the validation of a package's node tree: which fields each node type takes, their ranges,
 * the binding and filter syntax, and the limits on depth and number of nodes. Each test puts a
 * root node into an otherwise valid package, runs validate_screen_package and compares the full
 * list of messages, order included. An empty list means that the package was accepted. Because the
 * frame around the root is valid, a message that appears comes from the tree.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "screens/package.hpp"
#include "support/json_parse.hpp"

using namespace bv;
using namespace bv::screens;
using json::Json;
using test::parse;

namespace {

// Messages for a package with sources `w` (weather) and `n` (news) and this root.
std::vector<std::string> root_messages(const Json& root) {
  // Bindings in the tests may use "w" and "n" alone; other names, such as "x" or "item", count as
  // undeclared.
  Json doc = parse(R"({"format":"brimvale.screen/1","id":"tree-test","name":"T","author":"A","version":"1.0.0",
    "size":{"widthM":0.5,"heightM":0.3},"sources":{"w":{"type":"weather"},"n":{"type":"news"}}})");
  doc["root"] = root;
  auto r = validate_screen_package(doc);
  // The result holds either messages or a package, so the empty list returned below stands for a
  // valid tree.
  if (auto* m = std::get_if<std::vector<std::string>>(&r)) return *m;
  return {};
}

// Takes JSON text, so the text itself must parse; a root that is built up in code goes to
// root_messages directly.
std::vector<std::string> text_root_messages(std::string_view root) { return root_messages(parse(root)); }

Json text_node(std::string_view text) {
  Json n = Json::object();
  n["type"] = "text";
  n["text"] = std::string(text);
  return n;
}

struct Case {
  std::string root;
  // Exact messages in the order the validator gives them; empty for a node that is accepted.
  std::vector<std::string> expected;
};

using V = std::vector<std::string>;

TEST(ScreenNodes, CaseTable) {
  // Several rows hold less obvious rules. A text size of 12.0 is refused although it equals 12. A
  // bar value must be one single binding, while a metric value may mix a binding with text. A lone
  // "}}" is plain text, but "{{" needs its partner. "truncate:+20" is accepted, and a filter
  // without parameters refuses even an empty one, as in "upper:". Checking goes on after a
  // problem, so one node can give several messages.
  const std::vector<Case> table = {
      {R"({"type":"column","children":[{"type":"row","children":[{"type":"text","text":"x"}]}]})", {}},
      {R"({"type":"row","text":"x"})", {"root：row 节点不支持字段「text」"}},
      {R"({"type":"spacer","flex":1,"visibleIf":"{{w.ok}}"})", {}},
      {R"({"type":"divider","flex":12,"visibleIf":" {{ w.ok }} "})", {}},
      {R"({"type":"divider","flex":13})", {"root.flex：需为 0 ~ 12 之间的数值"}},
      {R"({"type":"text"})", {"root：缺少 text"}},
      {R"({"type":"text","text":"a","size":12.0})", {"root.size：只能是 10 / 12 / 24"}},
      {R"({"type":"text","text":"a","size":24,"tone":"g100","maxLines":4})", {}},
      {R"({"type":"text","text":"a","size":11,"tone":"g50","maxLines":5})",
       {"root.size：只能是 10 / 12 / 24", "root.tone：只能是 g100 / g72 / g48 / g24",
        "root.maxLines：需为 1 ~ 4 的整数"}},
      {R"({"type":"row","gap":64,"children":[{"type":"column","gap":4.5}]})", {}},
      {R"({"type":"row","gap":65,"align":"middle","children":{}})",
       {"root.gap：需为 0 ~ 64 之间的数值", "root.align：只能是 start / center / end", "root.children：必须是数组"}},
      {R"({"type":"row","gap":-1})", {"root.gap：需为 0 ~ 64 之间的数值"}},
      {R"({"type":"bar","value":1})", {}},
      {R"({"type":"bar","value":1.5})", {"root.value：需为 0 ~ 1 之间的数值"}},
      {R"({"type":"bar","value":"{{w.p}}%"})", {"root.value：必须是单个绑定，如 {{source.path}}"}},
      {R"({"type":"metric","value":"{{w.p}}%"})", {}},
      {R"({"type":"metric","value":3.5,"label":"L","unit":"{{w.u}}"})", {}},
      {R"({"type":"metric"})", {"root：metric 节点缺少 value"}},
      {R"({"type":"bar"})", {"root：bar 节点缺少 value"}},
      {R"({"type":"bar","value":"{{w.p}}","segments":41})", {"root.segments：需为 1 ~ 40 的整数"}},
      {R"({"type":"spark","values":[]})", {}},
      {R"({"type":"spark","values":[1,"2"]})", {"root.values：最多 60 个数值"}},
      {R"({"type":"spark","values":"{{w.hourly}}"})", {}},
      {R"({"type":"spark"})", {"root：spark 节点缺少 values"}},
      {R"({"type":"icon","icon":"globe"})", {}},
      {R"({"type":"icon","icon":"Globe"})", {"root.icon：「Globe」不是内置图标"}},
      {R"({"type":"icon","icon":"rocket"})", {"root.icon：「rocket」不是内置图标"}},
      {R"({"type":"icon"})", {"root：icon 节点缺少 icon"}},
      {R"({"type":"list","items":"{{n.items}}","itemText":"{{item.title | truncate:24}}"})", {}},
      {R"({"type":"list"})", {"root：缺少 items", "root：缺少 itemText"}},
      {R"({"type":"text","text":"{{item.title}}"})", {"root.text：绑定引用了未声明的数据源「item」"}},
      {R"({"type":"list","items":"{{item.x}}","itemText":"a"})", {"root.items：绑定引用了未声明的数据源「item」"}},
      {R"({"type":"text","text":"{{w.a}} {{w.b}}"})", {}},
      {R"({"type":"text","text":"{{w.a"})", {"root.text：「{{」缺少对应的「}}」"}},
      {R"({"type":"text","text":"{{w.a {{w.b}}"})", {"root.text：绑定不能嵌套"}},
      {R"({"type":"text","text":"just }} here"})", {}},
      {R"({"type":"text","text":"{{ w..a | round }}"})",
       {"root.text：绑定「 w..a | round 」的路径无效（只支持 a.b.0.c 形式）"}},
      {R"({"type":"text","text":"{{w.A-b_9.0}}"})", {}},
      {R"({"type":"text","text":"{{x.a}}"})", {"root.text：绑定引用了未声明的数据源「x」"}},
      {R"({"type":"text","text":"{{w.a|round}}{{w.a|fixed}}{{w.a|fixed:2}}{{w.a|truncate:+20}}{{w.a|percent|bytes|upper|countdown}}"})",
       {}},
      {R"({"type":"text","text":"{{w.a|fixed:7}}{{w.a|fixed:}}{{w.a|truncate:0}}{{w.a|truncate:-5}}"})",
       {"root.text：过滤器 fixed 的参数需为 0 ~ 6 的整数", "root.text：过滤器 fixed 的参数需为 0 ~ 6 的整数",
        "root.text：过滤器 truncate 的参数需为 1 ~ 200 的整数",
        "root.text：过滤器 truncate 的参数需为 1 ~ 200 的整数"}},
      {R"({"type":"text","text":"{{w.a|round:1}}{{w.a|upper:}}"})",
       {"root.text：过滤器 round 不接受参数", "root.text：过滤器 upper 不接受参数"}},
      {R"({"type":"text","text":"{{w.a|Round}}{{w.a|}}"})",
       {"root.text：未知过滤器「Round」（round / fixed / percent / bytes / upper / truncate / countdown）",
        "root.text：未知过滤器「」（round / fixed / percent / bytes / upper / truncate / countdown）"}},
      {R"({"type":"text","text":"{{x.a|bogus}}"})",
       {"root.text：绑定引用了未声明的数据源「x」",
        "root.text：未知过滤器「bogus」（round / fixed / percent / bytes / upper / truncate / countdown）"}},
      {R"({"type":"text","text":"a","visibleIf":"{{w.a}}{{w.b}}"})",
       {"root.visibleIf：必须是单个绑定，如 {{source.path}}"}},
      {R"({"type":"text","text":"a","visibleIf":"{{}}"})",
       {"root.visibleIf：绑定「」的路径无效（只支持 a.b.0.c 形式）"}},
      {R"({"type":"text","text":5})", {"root.text：必须是字符串"}},
      {R"({"type":"row","children":[1,{"type":"box"},{}]})",
       {"root.children[0]：节点必须是对象",
        "root.children[1]：未知节点类型「box」（row / column / spacer / text / metric / bar / spark / icon / list / "
        "divider）",
        "root.children[2]：未知节点类型「」（row / column / spacer / text / metric / bar / spark / icon / list / "
        "divider）"}},
  };
  // The root text is printed on failure, since the rows have no names.
  for (const Case& c : table) EXPECT_EQ(text_root_messages(c.root), c.expected) << c.root;
}

TEST(ScreenNodes, BindingTextOf401Characters) {
  // "{{w.y}}" is 7 characters, so 393 more make exactly 400, which is allowed; 394 make 401.
  EXPECT_EQ(root_messages(text_node("{{w.y}}" + std::string(393, 'a'))), V{});
  // The binding of an undeclared source is not looked at once the text is too long.
  EXPECT_EQ(root_messages(text_node("{{x.y}}" + std::string(394, 'a'))), V{"root.text：不能超过 400 个字符"});
}

TEST(ScreenNodes, SparkOf61Numbers) {
  Json node = parse(R"({"type":"spark"})");
  node["values"] = Json::array();
  // Fills the array to exactly 60 entries, the largest number accepted; the single entry added
  // afterwards tips it over.
  for (int i = 0; i < 60; ++i) node["values"].push_back(i);
  EXPECT_EQ(root_messages(node), V{});
  node["values"].push_back(0.5);
  EXPECT_EQ(root_messages(node), V{"root.values：最多 60 个数值"});
}

// Builds from the inside out: each pass wraps the chain so far in a new column. The loop starts at
// 1 because the innermost column is already one level, so levels = 6 gives six columns, counting
// the root.
Json nested_columns(int levels) {
  Json node = parse(R"({"type":"column"})");
  for (int i = 1; i < levels; ++i) {
    Json parent = parse(R"({"type":"column"})");
    parent["children"] = Json::array({node});
    node = std::move(parent);
  }
  return node;
}

TEST(ScreenNodes, NestingDeeperThanSixLevels) {
  EXPECT_EQ(root_messages(nested_columns(6)), V{});
  std::string path = "root";
  // The root is level 1, so six steps down lead to the seventh level, the first one refused.
  for (int i = 0; i < 6; ++i) path += ".children[0]";
  EXPECT_EQ(root_messages(nested_columns(7)), V{path + "：节点嵌套超过 6 层"});
  // Deeper chains still say it once: nothing below the seventh level is looked at.
  EXPECT_EQ(root_messages(nested_columns(20)), V{path + "：节点嵌套超过 6 层"});
}

TEST(ScreenNodes, NodeCountLimit) {
  Json root = parse(R"({"type":"column","children":[]})");
  // The root counts too: 1 + 63 children = 64 nodes, the most allowed.
  for (int i = 0; i < 63; ++i) root["children"].push_back(text_node("x"));
  EXPECT_EQ(root_messages(root), V{});
  root["children"].push_back(text_node("x"));
  // This child has no text and sits at index 64, beyond the limit. Its message must still appear,
  // so going over the count does not stop the checks of later nodes.
  root["children"].push_back(parse(R"({"type":"text"})"));
  // The limit is reported once, although the tree is now two nodes over it. The parentheses keep
  // the macro from taking the comma inside the braces as the end of its argument.
  EXPECT_EQ(root_messages(root), (V{"节点总数超过 64 个", "root.children[64]：缺少 text"}));
}

TEST(ScreenNodes, ItemOnlyInItemText) {
  // The same list node uses "item" in two fields. It is known in itemText, which is filled in per
  // entry, but not in visibleIf, which belongs to the list as a whole.
  EXPECT_EQ(
      text_root_messages(R"({"type":"list","items":"{{n.items}}","itemText":"{{item.a}}","visibleIf":"{{item.b}}"})"),
      V{"root.visibleIf：绑定引用了未声明的数据源「item」"});
}

}  // namespace

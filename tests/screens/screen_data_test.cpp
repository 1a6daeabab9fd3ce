/*
 * Checks the data side of custom screens: what a package gives as its template, when a stored
 * value counts as changed, and which http sources a refresh pass starts. The plan tests build
 * packs with http_pack, flatten them with refresh_work_list and hand the list to
 * RefreshSchedule::plan together with a time in milliseconds. The schedule remembers start times
 * between calls, so the plan calls within one test depend on their order. Time is an argument, so
 * nothing here sleeps.
 */
#include <gtest/gtest.h>

#include <variant>

#include "json/write.hpp"
#include "screens/builtin_packs.hpp"
#include "screens/refresh_plan.hpp"
#include "screens/screen_data.hpp"
#include "support/json_parse.hpp"

using namespace bv;
using namespace bv::screens;
using json::Json;
using test::parse;

namespace {

TEST(ScreenData, TemplateRepeatsTheRootThenTheSize) {
  ScreenPackage p;
  p.document = parse(R"({"id":"x","root":{"type":"text","text":"{{c.hh}}","size":12}})");
  p.widthM = 0.9;
  p.heightM = 0.3;
  EXPECT_EQ(json::write(screen_template_json(p)),
            R"({"root":{"type":"text","text":"{{c.hh}}","size":12},"size":{"widthM":0.9,"heightM":0.3}})");
  // A document without a root still gives both keys, with root written as null.
  p.document = parse(R"({"id":"x"})");
  EXPECT_EQ(json::write(screen_template_json(p)), R"({"root":null,"size":{"widthM":0.9,"heightM":0.3}})");
}

TEST(ScreenData, ValueEquality) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // Member order in an object is ignored but element order in an array is not. An integer never
  // equals a float of the same value, also when nested. The pair of null members under different
  // names catches a comparison that takes a missing key for null.
  const std::vector<Case> cases = {
      {R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})", true},
      {"1", "1.0", false},
      {R"({"a":1})", R"({"a":1.0})", false},
      {"[1,2]", "[2,1]", false},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {R"({"a":null})", R"({"b":null})", false},
      {"-1", "-1", true},
      {"\"x\"", "\"x\"", true},
      {"true", "1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_json_value(parse(c.a), parse(c.b)), c.same) << c.a << " vs " << c.b;
}

TEST(ScreenData, StoreTellsOnlyChanges) {
  CustomData data;
  SourceKey key{"pkg", "feed"};
  EXPECT_TRUE(store_custom_value(data, key, parse(R"({"a":1,"b":2})")));
  EXPECT_FALSE(store_custom_value(data, key, parse(R"({"b":2,"a":1})")));
  // Only 1 against 1.0 differs here, and that is enough to count as a change. The new value
  // replaces the old one whole, so the written text below has the new member order too.
  EXPECT_TRUE(store_custom_value(data, key, parse(R"({"b":2,"a":1.0})")));
  EXPECT_EQ(json::write(data.at(key)), R"({"b":2,"a":1.0})");
  store_custom_value(data, {"other", "x"}, Json(1));
  prune_custom_data(data, {key});
  EXPECT_EQ(data.size(), 1u);
  EXPECT_TRUE(data.contains(key));
}

ScreenPack http_pack(std::string id, std::vector<std::pair<std::string, std::uint64_t>> sources) {
  ScreenPack pack;
  pack.package.id = std::move(id);
  // Every pack starts with a clock source, so the expected name lists also prove that sources
  // other than http stay out of the work list.
  DataSourceDecl clock;
  clock.name = "clock";
  clock.kind = DataSourceKind::clock;
  pack.package.sources.push_back(clock);
  for (auto& [name, interval] : sources) {
    DataSourceDecl d;
    d.name = name;
    d.kind = DataSourceKind::http;
    d.url = "https://example.com/" + name;
    d.intervalSecs = interval;
    pack.package.sources.push_back(d);
  }
  return pack;
}

std::vector<std::string> due_names(const RefreshPass& pass) {
  std::vector<std::string> out;
  for (const auto& w : pass.due) out.push_back(w.package_id + "/" + w.source.name);
  return out;
}

using Names = std::vector<std::string>;

TEST(RefreshPlan, WorkListOfReferencedInstalledPackages) {
  CustomPacks packs;
  packs.valid["b-pack"] = http_pack("b-pack", {{"z", 60}, {"a", 300}});
  packs.valid["a-pack"] = http_pack("a-pack", {{"q", 60}});
  packs.valid["unused"] = http_pack("unused", {{"u", 60}});
  auto work = refresh_work_list({"a-pack", "b-pack", "missing"}, packs);
  std::vector<std::string> names;
  for (const auto& w : work) names.push_back(w.package_id + "/" + w.source.name);
  // Sources keep their declared order, z before a. The unknown id is skipped, and the installed
  // but unreferenced pack adds nothing.
  EXPECT_EQ(names, (Names{"a-pack/q", "b-pack/z", "b-pack/a"}));
}

TEST(RefreshPlan, EachSourceOncePerInterval) {
  CustomPacks packs;
  packs.valid["pkg"] = http_pack("pkg", {{"fast", 60}, {"slow", 300}});
  auto work = refresh_work_list({"pkg"}, packs);
  RefreshSchedule schedule;

  auto first = schedule.plan(work, 1000);
  EXPECT_EQ(due_names(first), (Names{"pkg/fast", "pkg/slow"}));
  EXPECT_EQ(first.wait_ms, 60000);

  // A wake-up in between starts nothing and sleeps to the next due time.
  auto early = schedule.plan(work, 21000);
  EXPECT_TRUE(early.due.empty());
  // The fast source started at 1000 and is due at 61000, so 61000 - 21000 = 40000 ms remain.
  EXPECT_EQ(early.wait_ms, 40000);

  auto second = schedule.plan(work, 61000);
  EXPECT_EQ(due_names(second), (Names{"pkg/fast"}));
  EXPECT_EQ(second.wait_ms, 60000);

  // The counters start with the passes above. The loop runs at 121000, 181000, 241000 and 301000:
  // four more fast starts make 6, and slow comes due once, at 1000 + 300000.
  int fast = 2, slow = 1;
  for (std::int64_t t = 121000; t <= 301000; t += 60000) {
    auto pass = schedule.plan(work, t);
    for (const auto& w : pass.due) (w.source.name == "fast" ? fast : slow)++;
  }
  EXPECT_EQ(fast, 6);
  EXPECT_EQ(slow, 2);
  EXPECT_EQ(schedule.started_at({"pkg", "slow"}), 301000);
}

TEST(RefreshPlan, NoWorkWaitsForChangesOnly) {
  RefreshSchedule schedule;
  auto pass = schedule.plan({}, 5000);
  EXPECT_TRUE(pass.due.empty());
  EXPECT_EQ(pass.wait_ms, std::nullopt);
}

TEST(RefreshPlan, ASourceThatLeavesIsNewWhenItComesBack) {
  CustomPacks packs;
  packs.valid["pkg"] = http_pack("pkg", {{"feed", 600}});
  auto work = refresh_work_list({"pkg"}, packs);
  RefreshSchedule schedule;
  EXPECT_EQ(schedule.plan(work, 0).due.size(), 1u);
  EXPECT_EQ(schedule.plan(work, 1000).due.size(), 0u);
  (void)schedule.plan({}, 2000);
  // A pass without the source forgets its start time, so it is due at 3000 although its 600 s have
  // not passed.
  EXPECT_EQ(schedule.started_at({"pkg", "feed"}), std::nullopt);
  EXPECT_EQ(schedule.plan(work, 3000).due.size(), 1u);
}

TEST(RefreshPlan, WaitIsAtMostADay) {
  CustomPacks packs;
  packs.valid["pkg"] = http_pack("pkg", {{"daily", 86400}});
  auto work = refresh_work_list({"pkg"}, packs);
  RefreshSchedule schedule;
  EXPECT_EQ(schedule.plan(work, 0).wait_ms, 86400000);
  EXPECT_EQ(schedule.plan(work, 400).wait_ms, 86400000 - 400);
}

}  // namespace

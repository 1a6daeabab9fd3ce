// The custom-screen refresher against a fake JSON service on 127.0.0.1: one
// fetch per source and interval at a clock the test moves, custom.data only
// on change, the cache pruned when a screen goes; and the loop itself woken
// by a change of the screens.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <thread>

#include "json/write.hpp"
#include "runtime/task.hpp"
#include "server/tasks/custom_screens_refresh.hpp"
#include "support/events.hpp"
#include "support/http_test_server.hpp"
#include "support/live_server.hpp"

using namespace bv;
using bv::test::HttpTestServer;
using bv::test::ScriptedReply;
using json::Json;

namespace {

ScriptedReply json_reply(std::string body) {
  ScriptedReply r;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

std::string package_at(const std::string& fast_url, const std::string& slow_url) {
  return R"({"format":"brimvale.screen/1","id":"live-feed","name":"Live","author":"Me","version":"1.0.0",)"
         R"("size":{"widthM":0.5,"heightM":0.3},"sources":{"fast":{"type":"http","url":")" +
         fast_url + R"(","intervalSecs":60},"slow":{"type":"http","url":")" + slow_url +
         R"(","intervalSecs":300}},"root":{"type":"text","text":"{{fast.v}} {{slow.v}}"}})";
}

std::string package_with(const HttpTestServer& fake) { return package_at(fake.url("/fast"), fake.url("/slow")); }

const std::string kScreens =
    R"([{"id":"a","kind":"custom","customId":"live-feed","yawDeg":-40,"pitchDeg":0,"distanceM":2,"widthM":0.5,"heightM":0.3},)"
    R"({"id":"b","kind":"custom","customId":"live-feed","yawDeg":40,"pitchDeg":0,"distanceM":2,"widthM":0.5,"heightM":0.3}])";

std::size_t count_path(const HttpTestServer& fake, const std::string& path) {
  std::size_t n = 0;
  for (const auto& r : fake.requests()) n += r.target == path;
  return n;
}

std::vector<test::Published> custom_data(BroadcastReceiver<ServerMessage>& rx) {
  std::vector<test::Published> out;
  for (auto& e : test::drain_events(rx))
    if (e.type == "custom.data") out.push_back(std::move(e));
  return out;
}

bool http_feed_active(AppState& app) {
  std::lock_guard lock(app.active_feeds.mu);
  return app.active_feeds.value.contains("http");
}

class Refresher : public ::testing::Test {
 protected:
  ManualClock clock{1'000'000};
  test::Server s{nullptr, true, {}, clock};
  HttpTestServer fake;
  screens::RefreshSchedule schedule;
  // Fetches run inline, so each pass is finished when it returns.
  SourceFetchLauncher inline_fetch = [this](screens::RefreshWork w) {
    run_custom_source_fetch(*s.app, w.package_id, w.source);
  };
  screens::RefreshPass pass() { return custom_screens_refresh_pass(*s.app, schedule, inline_fetch); }
};

TEST_F(Refresher, NothingShownFetchesNothing) {
  ASSERT_EQ(s.call("POST", "/api/custom-screens", {}, package_with(fake)).status, 200);
  auto p = pass();
  EXPECT_TRUE(p.due.empty());
  EXPECT_EQ(p.wait_ms, std::nullopt);
  EXPECT_FALSE(http_feed_active(*s.app));
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Refresher, EachSourceOncePerIntervalAndDataOnlyOnChange) {
  fake.route("/fast", json_reply(R"({"v":1,"w":2})"));
  fake.route("/slow", json_reply(R"({"v":"s"})"));
  ASSERT_EQ(s.call("POST", "/api/custom-screens", {}, package_with(fake)).status, 200);
  ASSERT_EQ(s.put_json("/api/screens", kScreens).status, 200);
  auto rx = s.app->events->subscribe();

  auto first = pass();
  EXPECT_EQ(first.wait_ms, 60000);
  EXPECT_TRUE(http_feed_active(*s.app));
  EXPECT_EQ(count_path(fake, "/fast"), 1u);
  EXPECT_EQ(count_path(fake, "/slow"), 1u);
  auto sent = custom_data(rx);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(json::write(sent[0].message),
            R"({"type":"custom.data","customId":"live-feed","source":"fast","data":{"v":1,"w":2}})");

  // The snapshot now carries the value.
  Json state = json::parse(s.call("GET", "/api/state").body, json::DupKeys::Keep).value;
  EXPECT_EQ(json::write(state["customScreens"]["live-feed"]["data"]), R"({"fast":{"v":1,"w":2},"slow":{"v":"s"}})");

  // Woken early: nothing is due.
  clock.advance(30000);
  EXPECT_EQ(pass().wait_ms, 30000);
  EXPECT_EQ(count_path(fake, "/fast"), 1u);

  // The same document in another key order sends nothing.
  fake.route("/fast", json_reply(R"({"w":2,"v":1})"));
  clock.advance(30000);
  (void)pass();
  EXPECT_EQ(count_path(fake, "/fast"), 2u);
  EXPECT_EQ(count_path(fake, "/slow"), 1u);
  EXPECT_TRUE(custom_data(rx).empty());

  // 1.0 is not 1.
  fake.route("/fast", json_reply(R"({"w":2,"v":1.0})"));
  clock.advance(60000);
  (void)pass();
  sent = custom_data(rx);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::write(sent[0].message["data"]), R"({"w":2,"v":1.0})");

  // A failing source keeps its value and says nothing.
  ScriptedReply failing;
  failing.status = 500;
  fake.route("/fast", failing);
  clock.advance(60000);
  (void)pass();
  EXPECT_TRUE(custom_data(rx).empty());
  {
    std::lock_guard lock(s.app->custom_data.mu);
    EXPECT_EQ(json::write(s.app->custom_data.value.at({"live-feed", "fast"})), R"({"w":2,"v":1.0})");
  }

  // 300 s after the first pass the slow source is due again.
  clock.advance(120000);
  (void)pass();
  EXPECT_EQ(count_path(fake, "/slow"), 2u);
  EXPECT_EQ(count_path(fake, "/fast"), 5u);

  // Without the screens the cache empties and the feed is no longer active.
  ASSERT_EQ(s.put_json("/api/screens", "[]").status, 200);
  auto last = pass();
  EXPECT_EQ(last.wait_ms, std::nullopt);
  EXPECT_FALSE(http_feed_active(*s.app));
  std::lock_guard lock(s.app->custom_data.mu);
  EXPECT_TRUE(s.app->custom_data.value.empty());
}

TEST_F(Refresher, ValueOfAPackageNoLongerShownIsDropped) {
  fake.route("/fast", json_reply("1"));
  ASSERT_EQ(s.call("POST", "/api/custom-screens", {}, package_with(fake)).status, 200);
  screens::DataSourceDecl source;
  source.name = "fast";
  source.kind = DataSourceKind::http;
  source.url = fake.url("/fast");
  source.intervalSecs = 60;
  auto rx = s.app->events->subscribe();
  run_custom_source_fetch(*s.app, "live-feed", source);
  EXPECT_EQ(count_path(fake, "/fast"), 1u);
  EXPECT_TRUE(custom_data(rx).empty());
  std::lock_guard lock(s.app->custom_data.mu);
  EXPECT_TRUE(s.app->custom_data.value.empty());
}

// Jobs queued for the old addresses run only after an import moved one
// source to another host and values were saved for the new package.
TEST_F(Refresher, AQueuedFetchSendsAValueOnlyToTheOriginItWasSavedFor) {
  fake.route("/fast", json_reply("1"));
  fake.route("/slow", json_reply("2"));
  HttpTestServer new_host;
  new_host.route("/fast", json_reply("3"));
  ASSERT_EQ(s.call("POST", "/api/custom-screens", {}, package_with(fake)).status, 200);
  ASSERT_EQ(s.put_json("/api/screens", kScreens).status, 200);
  std::vector<screens::RefreshWork> queued;
  (void)custom_screens_refresh_pass(*s.app, schedule, [&](screens::RefreshWork w) { queued.push_back(std::move(w)); });
  ASSERT_EQ(queued.size(), 2u);

  ASSERT_EQ(s.call("POST", "/api/custom-screens", {}, package_at(new_host.url("/fast"), fake.url("/slow"))).status,
            200);
  ASSERT_EQ(
      s.put_json("/api/custom-screens/live-feed/secrets", R"({"fast":"Bearer for-new-host","slow":"Bearer slow"})")
          .status,
      200);
  for (const screens::RefreshWork& w : queued) run_custom_source_fetch(*s.app, w.package_id, w.source);

  struct Case {
    std::string path;
    std::optional<std::string> authorization;
  };
  const std::vector<Case> cases = {
      {"/fast", std::nullopt},   // moved away: the new host's value stays with it
      {"/slow", "Bearer slow"},  // still on this origin
  };
  const auto seen = fake.requests();
  ASSERT_EQ(seen.size(), cases.size());
  for (const Case& c : cases) {
    bool found = false;
    for (const auto& r : seen) {
      if (r.target != c.path) continue;
      found = true;
      EXPECT_EQ(r.header("Authorization"), c.authorization) << c.path;
    }
    EXPECT_TRUE(found) << c.path;
  }
  EXPECT_TRUE(new_host.requests().empty());
}

TEST_F(Refresher, LoopFetchesAtOnceAndWakesOnScreenChanges) {
  fake.route("/fast", json_reply("1"));
  fake.route("/slow", json_reply("2"));
  TaskHandle loop = spawn_task(s.io.get_executor(), custom_screens_refresh_loop(s.app), "refresh_test");
  ASSERT_EQ(s.call("POST", "/api/custom-screens", {}, package_with(fake)).status, 200);
  ASSERT_EQ(s.put_json("/api/screens", kScreens).status, 200);
  // Both sources are fetched soon after the change, by the loop's own pass.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fake.requests().size() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(count_path(fake, "/fast"), 1u);
  EXPECT_EQ(count_path(fake, "/slow"), 1u);
  loop.abort();
  // Ended before the fixture stops the loop, so nothing waits on the signal.
  boost::asio::co_spawn(s.io, loop.join(), boost::asio::use_future).get();
}

}  // namespace

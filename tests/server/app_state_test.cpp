/*
 * Tests the shared AppState without a network: how it is built, how changes are published and how
 * the snapshot text is made. Changes go through functions that update the store or the live data
 * and then send messages on app->events, which the tests read through a subscribed receiver. The
 * live data, icon cache, packs and system sample each have their own mutex, and tests that touch
 * them directly take it in a small block. Time comes from a ManualClock, so expiry and dates are
 * driven by hand.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include "json/json.hpp"
#include "json/write.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/oneshot.hpp"
#include "server/commands/todo_commands.hpp"
#include "server/http/api_error.hpp"
#include "server/sessions/pairing.hpp"
#include "server/state/app_state.hpp"
#include "server/state/live_updates.hpp"
#include "server/state/snapshot.hpp"
#include "server/state/views.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

using namespace bv;
using bv::test::TempDir;
using json::Json;

namespace {

// Half a minute before midnight, so a small step crosses both a minute and a day.
constexpr std::int64_t kNow = 1'767'225'570'000;  // 2025-12-31 23:59:30 UTC

using bv::test::ScopedEnv;

class ServerCore : public ::testing::Test {
 protected:
  TempDir dir;
  ManualClock clock{kNow};
  ScopedEnv tz{"TZ", "UTC"};
  std::shared_ptr<AppState> app;

  void SetUp() override {
    // Makes the C library take up the TZ value set by the member above, which the local time text
    // in the snapshot relies on.
    tzset();
    app = build(ServerStartConfig{});
  }
  void TearDown() override { tzset(); }

  // Folder, host name and port are overwritten whatever the caller passes, so a second build in
  // the same test opens the same data folder. A failure is recorded but not fatal, and the result
  // is then null.
  std::shared_ptr<AppState> build(ServerStartConfig c) {
    c.data_dir = dir.path() / "data";
    c.host_name = "desk";
    c.port = 28999;
    auto r = build_app_state(std::move(c), clock);
    EXPECT_TRUE(r) << (r ? "" : r.error().chain());
    return r ? *r : nullptr;
  }

  // The snapshot text clients get, checked against one built afresh.
  Json snapshot() {
    // The two texts are made one after the other and compared byte for byte, so nothing may change
    // the state in between. Call this only when no other thread is writing.
    const std::string reused = current_snapshot_text(*app).text;
    EXPECT_EQ(reused, write_dock_snapshot(snapshot_locked(*app)));
    return json::parse(reused, json::DupKeys::Keep).value;
  }

  // Every message waiting on `rx`, by type.
  static std::vector<std::string> drain(BroadcastReceiver<ServerMessage>& rx) {
    std::vector<std::string> types;
    for (;;) {
      auto r = rx.try_recv();
      // Stops at the first result that is not a value, which includes a report of lost messages,
      // so a receiver that has fallen behind gives a short list. Reading also empties the queue
      // for the next check.
      if (r.kind != Received<ServerMessage>::Kind::Value) break;
      types.push_back(r.value->type());
    }
    return types;
  }
};

std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> k;
  for (auto it = obj.begin(); it != obj.end(); ++it) k.push_back(it.key());
  return k;
}

TEST_F(ServerCore, ConstructionStartsAtRevisionOne) {
  ASSERT_TRUE(app);
  EXPECT_EQ(app->live.value.revision, 1u);
  EXPECT_EQ(app->live.value.server_ts, kNow);
  EXPECT_EQ(app->events->receiver_count(), 0u);
  // Building saves the initial state at once, in a folder that only its owner may enter.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "data" / "state.json"));
  EXPECT_EQ(test::mode_of(dir.path() / "data"), 0700u);
}

TEST_F(ServerCore, CodexProbeAndHomeDirectory) {
  {
    ScopedEnv path("PATH", dir.path().c_str());  // no `codex`
    ScopedEnv home("HOME", nullptr);
    auto a = build({});
    EXPECT_FALSE(a->codex_available);
    // Without HOME the home folder is an empty path, and building still succeeds.
    EXPECT_EQ(a->home_dir, std::filesystem::path());
    EXPECT_EQ(a->live.value.codex_active_model, "");
  }
  {
    // A folder or a file that cannot run does not count.
    std::filesystem::create_directories(dir / "other" / "codex");
    std::filesystem::create_directory(dir / "plain");
    test::write_file(dir / "plain" / "codex", "#!/bin/sh\n");
    // The first folder holds a directory named codex and the second a file without the execute
    // bit, so the search has to check both the type and the permission.
    std::string path = (dir / "other").string() + ":" + (dir / "plain").string();
    ScopedEnv p("PATH", path.c_str());
    EXPECT_FALSE(build({})->codex_available);
  }
  {
    std::filesystem::create_directory(dir / "bin");
    test::write_file(dir / "bin" / "codex", "#!/bin/sh\n");
    ::chmod((dir / "bin" / "codex").c_str(), 0755);
    std::string path = (dir / "bin").string() + ":/usr/bin:/bin";
    ScopedEnv p("PATH", path.c_str());
    EXPECT_TRUE(build({})->codex_available);
  }
  ServerStartConfig mock;
  // Simulation reports codex as available although PATH has none, and the override replaces the
  // home folder from the environment.
  mock.simulate_codex = true;
  mock.home_override = "/home/x";
  ScopedEnv path("PATH", dir.path().c_str());
  auto a = build(mock);
  EXPECT_TRUE(a->codex_available);
  EXPECT_EQ(a->live.value.codex_active_model, "mock");
  EXPECT_EQ(a->home_dir, std::filesystem::path("/home/x"));
}

TEST_F(ServerCore, ManifestAddressFromTheEnvironment) {
  const std::string fallback = BRIMVALE_DEFAULT_OTA_URL_FOR_TESTS;
  {
    ScopedEnv e("BRIMVALE_OTA_URL", "   ");
    // A value of blanks only counts as not set.
    EXPECT_EQ(manifest_url_from_env(), fallback);
  }
  {
    ScopedEnv e("BRIMVALE_OTA_URL", "  http://127.0.0.1:9/m.json \n");
    EXPECT_EQ(manifest_url_from_env(), "http://127.0.0.1:9/m.json");
  }
  {
    // Plain http is accepted for the loopback address above but not for another host. The default
    // is used then, and a message on stderr says so.
    ScopedEnv e("BRIMVALE_OTA_URL", "http://example.org/m.json");
    testing::internal::CaptureStderr();
    EXPECT_EQ(manifest_url_from_env(), fallback);
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
  }
}

TEST_F(ServerCore, SnapshotKeysAndOrder) {
  Json s = snapshot();
  // The lists are compared in order, so moving a key fails the test just like adding or removing
  // one.
  EXPECT_EQ(keys_of(s),
            (std::vector<std::string>{"version", "revision", "updatedAt", "connection", "layout", "screens", "profile",
                                      "todos", "codex", "deck", "topRail", "system", "customScreens", "overhead"}));
  EXPECT_EQ(keys_of(s["connection"]), (std::vector<std::string>{"serverName", "lanUrls", "pairedCount", "glassesOnline",
                                                                "relayConnected", "activeApp", "activeAppDisplay"}));
  EXPECT_EQ(keys_of(s["codex"]), (std::vector<std::string>{"available", "activeModel", "summary", "tasks"}));
  EXPECT_EQ(keys_of(s["codex"]["summary"]), (std::vector<std::string>{"running", "waitingApproval", "doneToday"}));
  EXPECT_EQ(keys_of(s["topRail"]),
            (std::vector<std::string>{"timeText", "pendingTodos", "runningAgents", "activeApp", "statusText"}));
  EXPECT_EQ(keys_of(s["system"]), (std::vector<std::string>{"sampledAt", "cpuPercent", "cpuCores", "memUsedBytes",
                                                            "memTotalBytes", "swapUsedBytes", "loadAvg1", "uptimeSecs",
                                                            "battery", "netRxBps", "netTxBps", "cpuHistory"}));
  EXPECT_EQ(s["version"], 1);
  EXPECT_EQ(s["revision"], 1);
  EXPECT_EQ(s["updatedAt"], kNow);
  EXPECT_EQ(s["connection"]["serverName"], "desk");
  ASSERT_EQ(s["connection"]["lanUrls"].size(), 1u);
  EXPECT_EQ(s["connection"]["lanUrls"][0].get<std::string>().rfind("ws://", 0), 0u);
  EXPECT_NE(s["connection"]["lanUrls"][0].get<std::string>().find(":28999/ws/glasses"), std::string::npos);
  EXPECT_EQ(json::write(s["profile"]), R"({"id":"default-work","name":"默认工作舱"})");
  // The time text is the clock's 23:59:30 in UTC without its seconds.
  EXPECT_EQ(s["topRail"]["timeText"], "23:59");
  EXPECT_EQ(s["topRail"]["pendingTodos"], 4);
  EXPECT_EQ(s["topRail"]["statusText"], "LAN · READY");
  EXPECT_EQ(s["todos"].size(), 4u);
  EXPECT_EQ(s["deck"]["pages"].size(), 2u);
  EXPECT_EQ(json::write(s["customScreens"]), "{}");

  ServerStartConfig relay;
  relay.relay_url = "https://relay.example";
  app = build(relay);
  // The relayUrl key exists only when a relay is configured; in the first list it is left out, not
  // null.
  EXPECT_EQ(keys_of(snapshot()["connection"]),
            (std::vector<std::string>{"serverName", "lanUrls", "pairedCount", "glassesOnline", "relayUrl",
                                      "relayConnected", "activeApp", "activeAppDisplay"}));
}

TEST_F(ServerCore, EveryChangePublishesOneSnapshotWithTheNextRevision) {
  auto rx = app->events->subscribe();
  clock.set(kNow + 1000);
  // Three calls follow but two snapshots are expected: setting the active app to what it already
  // is publishes nothing and leaves the revision alone.
  ASSERT_TRUE(create_todo_and_broadcast(*app, {"写周报", {}, {}, {}}).ok());
  clock.set(kNow + 2000);
  set_active_app(*app, "Code", "Visual Studio Code");
  set_active_app(*app, "Code", "Visual Studio Code");
  std::vector<Json> got;
  for (;;) {
    auto r = rx.try_recv();
    if (r.kind != Received<ServerMessage>::Kind::Value) break;
    EXPECT_EQ(r.value->type(), "dock.snapshot");
    got.push_back(json::parse(r.value->text(), json::DupKeys::Keep).value);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["type"], "dock.snapshot");
  EXPECT_EQ(got[0]["payload"]["revision"], 2);
  EXPECT_EQ(got[0]["payload"]["updatedAt"], kNow + 1000);
  EXPECT_EQ(got[0]["payload"]["topRail"]["pendingTodos"], 5);
  EXPECT_EQ(got[1]["payload"]["revision"], 3);
  EXPECT_EQ(got[1]["payload"]["connection"]["activeAppDisplay"], "Visual Studio Code");
  EXPECT_EQ(got[1]["payload"]["topRail"]["activeApp"], "Visual Studio Code");

  // A blank title is refused and nothing is published.
  auto refused = create_todo_and_broadcast(*app, {"  ", {}, {}, {}});
  ASSERT_FALSE(refused.ok());
  // The title is blank after trimming, so the change is refused before anything is stored or sent.
  EXPECT_EQ(refused.error(), (ApiError{400, "待办标题不能为空"}));
  EXPECT_TRUE(drain(rx).empty());

  // With nobody listening a change still advances the revision.
  { auto gone = std::move(rx); }
  // The receiver was moved into a block and destroyed there, so this change has no listener, yet
  // the revision goes from 3 to 4.
  set_active_app(*app, "Term", "Terminal");
  EXPECT_EQ(snapshot()["revision"], 4);
}

TEST_F(ServerCore, LaggingReceiverLearnsHowManyItLost) {
  auto rx = app->events->subscribe();
  // The changes make revisions 2 to 131. The receiver lost two of the 130 messages, so 128 are
  // held: revisions 2 and 3 are gone and the next value is revision 4. The comma in the searched
  // text keeps 4 from matching 40.
  for (int k = 0; k < 130; ++k) set_active_app(*app, "a", std::to_string(k));
  auto first = rx.try_recv();
  ASSERT_EQ(first.kind, Received<ServerMessage>::Kind::Lagged);
  EXPECT_EQ(first.lost, 2u);
  auto next = rx.try_recv();
  ASSERT_EQ(next.kind, Received<ServerMessage>::Kind::Value);
  EXPECT_NE(next.value->text().find("\"revision\":4,"), std::string::npos);
}

TEST_F(ServerCore, CodexCountsAndDoneToday) {
  auto task = [&](const char* id, CodexTaskStatus st, std::int64_t updated) {
    CodexTask t;
    t.id = id;
    t.status = st;
    // Every task starts a day before its last update, so the count of tasks done today can only be
    // right if it uses updatedAt. Task c was updated a second ago and counts, d was updated
    // yesterday and does not, and e failed.
    t.startedAt = updated - 86'400'000;
    t.updatedAt = updated;
    return t;
  };
  {
    std::lock_guard lock(app->live.mu);
    app->live.value.codex_tasks = {
        task("a", CodexTaskStatus::running, kNow), task("b", CodexTaskStatus::waiting_approval, kNow),
        task("c", CodexTaskStatus::done, kNow - 1000), task("d", CodexTaskStatus::done, kNow - 86'400'000),
        task("e", CodexTaskStatus::failed, kNow)};
  }
  Json s = snapshot();
  EXPECT_EQ(json::write(s["codex"]["summary"]), R"({"running":1,"waitingApproval":1,"doneToday":1})");
  EXPECT_EQ(s["topRail"]["runningAgents"], 1);
  EXPECT_EQ(keys_of(s["codex"]["tasks"][0]),
            (std::vector<std::string>{"id", "title", "prompt", "status", "cwd", "source", "progressText", "lastOutput",
                                      "logs", "startedAt", "updatedAt"}));
  EXPECT_EQ(json::write(s["codex"]["tasks"][0]["logs"]), "[]");
}

TEST_F(ServerCore, CodexCancelAndUpdateRules) {
  // The sender is stored beside the task as its cancel handle; the receiver stands for the code
  // that runs the task.
  auto [sender, receiver] = make_oneshot<Unit>();
  {
    std::lock_guard lock(app->live.mu);
    CodexTask t;
    t.id = "t1";
    t.status = CodexTaskStatus::running;
    app->live.value.codex_tasks.push_back(t);
    app->live.value.codex_cancel_senders.emplace("t1", std::move(sender));
  }
  auto rx = app->events->subscribe();
  EXPECT_TRUE(update_codex_task(*app, "t1", CodexTaskStatus::running, "进行中", std::string(2000, 'x')));
  // Each accepted update sends the task's event first and the snapshot after it.
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"codex.event", "dock.snapshot"}));
  std::string long_cn;
  for (int k = 0; k < 2000; ++k) long_cn += "字";
  // With the line of x above, 42 lines are logged in all. The log keeps the last 40, so the x line
  // and "1" drop out and "2" is at the front.
  for (int k = 1; k <= 41; ++k)
    ASSERT_TRUE(update_codex_task(*app, "t1", CodexTaskStatus::running, "p", k == 41 ? long_cn : std::to_string(k)));
  {
    std::lock_guard lock(app->live.mu);
    const CodexTask& t = app->live.value.codex_tasks[0];
    ASSERT_EQ(t.logs.size(), 40u);
    EXPECT_EQ(t.logs.front(), "2");
    // The cut counts characters, not bytes: 1024 of the 2000 characters remain at 3 bytes each,
    // 3072 bytes, and none is split.
    EXPECT_EQ(t.lastOutput.size(), 1024u * 3);
    EXPECT_EQ(t.logs.back(), t.lastOutput);
  }
  // Clears the 82 messages of the loop, two for each update, so the next check sees only its own.
  drain(rx);
  // Without a log line: status and progress change, logs stay.
  clock.set(kNow + 5);
  EXPECT_TRUE(update_codex_task(*app, "t1", CodexTaskStatus::waiting_approval, "等待批准", std::nullopt));
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"codex.event", "dock.snapshot"}));

  EXPECT_EQ(cancel_codex_task(*app, "nope").error(), (ApiError{404, "Codex 任务不存在"}));
  clock.set(kNow + 10);
  auto cancelled = cancel_codex_task(*app, "t1");
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(cancelled.value().status, CodexTaskStatus::cancelled);
  EXPECT_EQ(cancelled.value().progressText, "Codex 任务已取消");
  EXPECT_EQ(cancelled.value().updatedAt, kNow + 10);
  // Cancelling sends a value through the stored handle, which is how the running side hears of it.
  EXPECT_EQ(receiver.try_take(), std::optional<Unit>(Unit{}));
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"codex.event", "dock.snapshot"}));

  clock.set(kNow + 20);
  EXPECT_EQ(cancel_codex_task(*app, "t1").error(), (ApiError{409, "Codex 任务已结束"}));
  // A late update from the runner must not revive a cancelled task. It returns false, and
  // updatedAt stays at kNow + 10 although the clock has moved on to kNow + 20.
  EXPECT_FALSE(update_codex_task(*app, "t1", CodexTaskStatus::done, "x", std::nullopt));
  std::lock_guard lock(app->live.mu);
  EXPECT_EQ(app->live.value.codex_tasks[0].updatedAt, kNow + 10);
  EXPECT_EQ(app->live.value.codex_tasks[0].status, CodexTaskStatus::cancelled);
}

TEST_F(ServerCore, FinishedCodexTaskReleasesItsHandleWithoutCancelling) {
  auto [sender, receiver] = make_oneshot<Unit>();
  {
    std::lock_guard lock(app->live.mu);
    CodexTask t;
    t.id = "t2";
    app->live.value.codex_tasks.push_back(t);
    app->live.value.codex_cancel_senders.emplace("t2", std::move(sender));
  }
  EXPECT_TRUE(update_codex_task(*app, "t2", CodexTaskStatus::done, "完成", std::nullopt));
  // Finishing drops the sender without sending, so the receiver is closed but holds no value. That
  // is how a normal end differs from a cancel.
  EXPECT_TRUE(receiver.is_closed());
  EXPECT_FALSE(receiver.try_take());
  EXPECT_EQ(cancel_codex_task(*app, "t2").error().status, 409);
}

TEST_F(ServerCore, RelayPresenceCountsSessionsPerRoom) {
  auto rx = app->events->subscribe();
  relay_mark_online(*app, "room", true);
  relay_mark_online(*app, "room", true);
  // Two sessions hold the room, but only the first changes what clients see, so only one snapshot
  // goes out.
  EXPECT_EQ(drain(rx).size(), 1u);
  // Marking glasses offline in a room that was never marked is no change and publishes nothing.
  relay_mark_glasses_online(*app, "other", false);
  EXPECT_TRUE(drain(rx).empty());
  relay_mark_online(*app, "room", false);
  EXPECT_TRUE(drain(rx).empty());  // the second session still holds the room
  EXPECT_EQ(snapshot()["connection"]["relayConnected"], true);
  relay_mark_online(*app, "room", false);
  EXPECT_EQ(drain(rx).size(), 1u);
  EXPECT_EQ(snapshot()["connection"]["relayConnected"], false);

  // A replacement link starts before the old one is dropped: the room stays marked.
  auto old_link = std::make_unique<RelayPresenceGuard>(app, "r2");
  old_link->set_glasses_online(true);
  auto new_link = std::make_unique<RelayPresenceGuard>(app, "r2");
  // The new guard still holds the room, so the relay stays connected, but the glasses mark of the
  // old link must not carry over to the new one.
  old_link.reset();
  Json s = snapshot();
  EXPECT_EQ(s["connection"]["relayConnected"], true);
  EXPECT_EQ(s["connection"]["glassesOnline"], 0);
  new_link->set_glasses_online(true);
  EXPECT_EQ(snapshot()["connection"]["glassesOnline"], 1);
  new_link.reset();
  EXPECT_EQ(snapshot()["connection"]["relayConnected"], false);
}

TEST_F(ServerCore, PairingCodes) {
  // Small numbers are padded with zeros to six digits; the draw stays below 1,000,000, so it
  // always fits.
  EXPECT_EQ(format_pair_code(42), "000042");
  EXPECT_EQ(format_pair_code(999999), "999999");
  for (int k = 0; k < 2000; ++k) ASSERT_LT(draw_pair_number(), 1'000'000u);

  auto panel = create_pair_code(*app, std::nullopt);
  ASSERT_TRUE(panel.ok());
  EXPECT_EQ(panel.value().code.size(), 6u);
  EXPECT_EQ(panel.value().expiresAt, kNow + 300'000);

  WaitingSession w{"Glasses", Channel<ServerMessage>(), SessionId{1, 2}};
  // The same session asks twice, and its second code replaces the first. With the panel's code the
  // table then holds 2 entries, not 3.
  ASSERT_TRUE(create_pair_code(*app, w).ok());
  auto second = create_pair_code(*app, w);
  ASSERT_TRUE(second.ok());
  {
    std::lock_guard lock(app->live.mu);
    auto& table = app->live.value.pending_pairings;
    EXPECT_EQ(table.size(), 2u);
    EXPECT_TRUE(table.contains(second.value().code));
    // Removal goes by session id, so the panel's code, which belongs to no session, stays.
    remove_session_pair_codes(table, SessionId{1, 2});
    EXPECT_EQ(table.size(), 1u);
    EXPECT_TRUE(table.contains(panel.value().code));
  }
  // Expired codes disappear at the next issue, without any timer.
  clock.advance(300'000);
  // The clock now stands exactly at expiresAt, kNow + 300000, and that moment already counts as
  // expired. Only the code just issued is left.
  ASSERT_TRUE(create_pair_code(*app, std::nullopt).ok());
  std::lock_guard lock(app->live.mu);
  EXPECT_EQ(app->live.value.pending_pairings.size(), 1u);
  EXPECT_FALSE(app->live.value.pending_pairings.contains(panel.value().code));
}

TEST_F(ServerCore, FullPairingTableAnswers503UntilACodeExpires) {
  {
    std::lock_guard lock(app->live.mu);
    auto& table = app->live.value.pending_pairings;
    table.reserve(kMaxPendingPairings);
    // Fills the table up to its limit. Codes 000000 to 000099 expire after 1000 ms, the rest after
    // 300000.
    for (std::uint32_t n = 0; n < kMaxPendingPairings; ++n)
      table.emplace(format_pair_code(n), PendingPairing{std::nullopt, kNow + (n < 100 ? 1000 : 300'000)});
  }
  // A full table must give an error, not an endless search for a free code.
  EXPECT_EQ(create_pair_code(*app, std::nullopt).error(), (ApiError{503, "暂时无法生成配对码"}));
  clock.advance(1000);
  auto issued = create_pair_code(*app, std::nullopt);
  ASSERT_TRUE(issued.ok());
  // Only the hundred short-lived codes have been freed, so the new one has to be among them.
  EXPECT_LT(std::stoi(issued.value().code), 100);
}

TEST_F(ServerCore, CustomDataFanOutAndSnapshotEntries) {
  ScreenPackage pack;
  pack.id = "weather-board";
  // Two sources of the same kind show that one state change is sent once for each matching source.
  pack.sources = {
      {"now", DataSourceKind::weather}, {"later", DataSourceKind::weather}, {"list", DataSourceKind::todos}};
  pack.widthM = 1.0;
  pack.heightM = 0.5;
  ScreenPackage empty;
  empty.id = "blank";
  {
    std::lock_guard lock(app->custom_packs.mu);
    app->custom_packs.value.valid.emplace(pack.id, ScreenPack{pack});
    app->custom_packs.value.valid.emplace(empty.id, ScreenPack{empty});
  }
  auto rx = app->events->subscribe();
  broadcast_state_change(*app, DataSourceKind::weather, Json{{"tempC", 3}});
  EXPECT_TRUE(drain(rx).empty());  // no custom screen in the layout yet

  ASSERT_TRUE(app->store->mutate_state([](PersistentState& s) {
    // The layout names one pack twice, one without sources and one that is not installed. Data
    // still goes out once per source, not once per screen, and the missing pack neither breaks the
    // broadcast nor appears in the snapshot.
    for (const char* id : {"weather-board", "weather-board", "blank", "removed"}) {
      Screen sc;
      sc.id = std::string("c-") + id;
      sc.kind = ScreenKind::custom;
      sc.customId = id;
      s.screens.push_back(sc);
    }
    s.todos[0].done = true;
  }));
  broadcast_state_change(*app, DataSourceKind::weather, Json{{"tempC", 3}});
  std::vector<Json> events;
  for (;;) {
    auto r = rx.try_recv();
    if (r.kind != Received<ServerMessage>::Kind::Value) break;
    events.push_back(json::parse(r.value->text(), json::DupKeys::Keep).value);
  }
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(json::write(events[0]),
            R"({"type":"custom.data","customId":"weather-board","source":"now","data":{"tempC":3}})");
  EXPECT_EQ(events[1]["source"], "later");

  Json custom = snapshot()["customScreens"];
  // Packages come in the order of their ids, not of the layout, where weather-board was first.
  // Inside a package the sources keep their declared order.
  EXPECT_EQ(keys_of(custom), (std::vector<std::string>{"blank", "weather-board"}));
  EXPECT_EQ(json::write(custom["blank"]),
            R"({"template":{"root":null,"size":{"widthM":0.0,"heightM":0.0}},"data":{}})");
  EXPECT_EQ(keys_of(custom["weather-board"]["data"]), (std::vector<std::string>{"now", "later", "list"}));
  // No forecast yet: the placeholder.
  EXPECT_EQ(custom["weather-board"]["data"]["now"]["reason"], "暂无数据");
  // The temperature broadcast above was only passed on to listeners. The snapshot reads the stored
  // forecast, and there is none.
  EXPECT_EQ(custom["weather-board"]["data"]["now"]["stale"], true);
  const Json& list = custom["weather-board"]["data"]["list"];
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[3]["id"], "todo-1");  // done items last, the rest in order
  EXPECT_EQ(list[0]["id"], "todo-2");
}

TEST_F(ServerCore, SmallViewsAndErrorReplies) {
  // An empty cache still gives a complete message with icons as an empty object; size and levels
  // do not depend on the cache.
  EXPECT_EQ(json::write(build_icons_message(*app)), R"({"version":"","size":32,"levels":16,"icons":{}})");
  {
    std::lock_guard lock(app->app_icon_cache.mu);
    // The icons are stored as b then a and written sorted by name. The third field of each entry
    // is not sent.
    app->app_icon_cache.value = {"v7", {{"b", {"h2", "d2", ""}}, {"a", {"h1", "d1", ""}}}};
  }
  EXPECT_EQ(
      json::write(build_icons_message(*app)),
      R"({"version":"v7","size":32,"levels":16,"icons":{"a":{"hash":"h1","data":"d1"},"b":{"hash":"h2","data":"d2"}}})");
  EXPECT_EQ(snapshot()["deck"]["iconVersion"], "v7");
  EXPECT_EQ(json::write(retro_clock_json(RetroClockConfig{})),
            R"({"style":"hybrid","showSeconds":true,"hour24":true,"motion":"sweep"})");

  Response e = json_error_response({503, "a \"q\"\n 中"});
  EXPECT_EQ(e.status, 503);
  // Quotes and line breaks are escaped while the Chinese character stays as it is.
  EXPECT_EQ(e.body, R"({"ok":false,"message":"a \"q\"\n 中"})");
  ASSERT_EQ(e.headers.size(), 1u);
  EXPECT_EQ(e.header("Content-Type"), "application/json");
  EXPECT_EQ(json_error_response({404, ""}).body, R"({"ok":false,"message":""})");

  testing::internal::CaptureStderr();
  ApiError ie = internal_error(Error("保存失败", Error("No space left on device")));
  // The cause goes to stderr only; the reply carries a general text, so clients do not see details
  // of the local disk.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Brimvale 操作失败：保存失败: No space left on device\n");
  EXPECT_EQ(ie, (ApiError{500, "无法保存或读取本地数据"}));

  Response v = validation_error_response(409, "冲突", {"a", "b"});
  EXPECT_EQ(v.status, 409);
  EXPECT_EQ(v.body, R"({"ok":false,"message":"冲突","errors":["a","b"]})");
}

// The board is serialised once per stored state; whatever changes, the text
// stays what a fresh build gives.
TEST_F(ServerCore, ReusedSnapshotTextFollowsEveryKindOfChange) {
  ScreenPackage pack;
  pack.id = "board";
  pack.sources = {{"list", DataSourceKind::todos}, {"sys", DataSourceKind::system}};
  pack.widthM = 1.0;
  pack.heightM = 0.5;
  {
    std::lock_guard lock(app->custom_packs.mu);
    app->custom_packs.value.valid.emplace(pack.id, ScreenPack{pack});
  }
  // The steps run in this order on one state, and the totals at the end depend on it: four initial
  // to-dos plus one, with one then done, leave 4 pending out of 5.
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"first run", [] {}},
      {"a new to-do",
       [&] {
         ASSERT_TRUE(create_todo_and_broadcast(*app, TodoCreate{"buy tea", {}, {}, {}}));
       }},
      {"a custom screen in the layout",
       [&] {
         ASSERT_TRUE(app->store->mutate_state([](PersistentState& s) {
           Screen sc;
           sc.id = "c-board";
           sc.kind = ScreenKind::custom;
           sc.customId = "board";
           s.screens.push_back(sc);
         }));
       }},
      {"a to-do done",
       [&] {
         const std::string id = app->store->read([](const PersistentState& s) { return s.todos[0].id; });
         ASSERT_TRUE(toggle_todo_and_broadcast(*app, id, true));
       }},
      {"new icons",
       [&] {
         // This changes the icon version without raising the revision, so reused text cannot rely
         // on the revision alone to notice a change.
         std::lock_guard lock(app->app_icon_cache.mu);
         app->app_icon_cache.value.version = "0123456789ab";
       }},
      {"live fields and time",
       [&] {
         // Moves the clock to 00:00:31 of the next day, so the time text changes as well as the
         // live fields.
         clock.advance(61'000);
         std::lock_guard lock(app->live.mu);
         app->live.value.active_app_display = "Editor";
         app->live.value.revision += 1;
       }},
      {"system sample",
       [&] {
         // Set directly, again without a new revision, so the sample has to be read afresh for
         // every text.
         std::lock_guard lock(app->system_stats.mu);
         app->system_stats.value.cpuPercent = 42.5;
       }},
  };
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    step();
    snapshot();
    snapshot();  // the second from the reused board
  }
  const Json s = snapshot();
  EXPECT_EQ(s["deck"]["iconVersion"], "0123456789ab");
  EXPECT_EQ(s["topRail"]["pendingTodos"], 4);
  EXPECT_EQ(s["todos"].size(), 5u);
  EXPECT_EQ(s["customScreens"]["board"]["data"]["list"].size(), 5u);
  EXPECT_EQ(s["system"]["cpuPercent"], 42.5);

  // A failed save installs nothing, and the text keeps the saved board.
  std::filesystem::remove_all(dir.path() / "data");
  // With the data folder gone the save fails. The new to-do must not stay in memory either, so the
  // count is still 5.
  EXPECT_FALSE(create_todo_and_broadcast(*app, TodoCreate{"lost", {}, {}, {}}));
  EXPECT_EQ(snapshot()["todos"].size(), 5u);
}

// Writers change the board before they raise the revision: a reader that
// sees revision r sees at least the to-dos of every change up to r.
TEST_F(ServerCore, SnapshotTextNeverShowsARevisionNewerThanItsBoard) {
  const Json first = snapshot();
  const std::uint64_t rev0 = first["revision"].get<std::uint64_t>();
  const std::size_t todos0 = first["todos"].size();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Each creation adds one to-do and one revision, so the two grow together from the starting
    // values.
    for (int i = 0; i < 60; ++i)
      ASSERT_TRUE(create_todo_and_broadcast(*app, TodoCreate{"t" + std::to_string(i), {}, {}, {}}));
    done = true;
  });
  std::size_t looked = 0;
  // Runs until the writer is done but looks at least once, even if the writer finishes first. It
  // uses current_snapshot_text directly, because snapshot() compares two builds and the writer
  // could change the state between them.
  while (!done || looked == 0) {
    const Json s = json::parse(current_snapshot_text(*app).text, json::DupKeys::Keep).value;
    const std::uint64_t rev = s["revision"].get<std::uint64_t>();
    // If the first revision is 1 with 4 to-dos, a text at revision 11 must show at least 14. More
    // is allowed, since a to-do may be stored before its revision is raised.
    ASSERT_GE(s["todos"].size(), todos0 + (rev - rev0)) << "revision " << rev;
    ++looked;
  }
  writer.join();
  // The writer has been joined, so the comparison inside snapshot() holds again and the count is
  // exact.
  EXPECT_EQ(snapshot()["todos"].size(), todos0 + 60);
}

}  // namespace

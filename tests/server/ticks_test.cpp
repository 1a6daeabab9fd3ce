/*
 * Drives the timed background work and checks what it saves and what it publishes. Most tests put
 * timers into the store, move a manual clock, run one persist tick pass by hand and then drain a
 * receiver that subscribed beforehand. Saving comes before publishing, so a pass whose save fails
 * must leave the state as it was and send nothing, and a later pass tries again. The remaining
 * tests run the tasks themselves on an io_context, where the test thread has to keep running the
 * loop for anything to happen.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include "json/json.hpp"
#include "runtime/broadcast.hpp"

#include "server/state/snapshot.hpp"
#include "server/tasks/ticks.hpp"
#include "support/events.hpp"
#include "support/temp_dir.hpp"

using namespace bv;
using bv::test::TempDir;
using json::Json;

namespace {

// The manual clock starts here and the timer ends are offsets from it, so whether one is due does
// not depend on real time.
constexpr std::int64_t kNow = 1'767'225'570'000;

class PersistTick : public ::testing::Test {
 protected:
  TempDir dir;
  // Declared before app, so it is destroyed after the fixture lets go of the state that reads it.
  ManualClock clock{kNow};
  std::shared_ptr<AppState> app;
  // Optional because there is nothing to subscribe to until SetUp has built the app.
  std::optional<BroadcastReceiver<ServerMessage>> rx;

  void SetUp() override {
    ServerStartConfig c;
    c.data_dir = dir.path() / "data";
    app = build_app_state(c, clock).value();
    // A custom screen that shows both timers, so the widget data is published.
    ScreenPackage pack;
    pack.id = "timers";
    // The keys p and c come back as the source field of the custom.data messages.
    pack.sources = {{"p", DataSourceKind::pomodoro}, {"c", DataSourceKind::countdown}};
    app->custom_packs.value.valid.emplace(pack.id, ScreenPack{pack});
    ASSERT_TRUE(app->store->mutate_state([](PersistentState& s) {
      Screen sc;
      sc.id = "t";
      sc.kind = ScreenKind::custom;
      // customId has to equal the id of the pack above, as that is what ties the screen to its two
      // data sources.
      sc.customId = "timers";
      s.screens.push_back(sc);
    }));
    // Subscribed last, so nothing from the set-up can turn up in a test's first sent().
    rx.emplace(app->events->subscribe());
  }

  // Draining empties the receiver, so each call returns only what was published since the one
  // before.
  std::vector<Json> sent() { return test::drain_messages(*rx); }
  std::filesystem::file_time_type mtime() {
    return std::filesystem::last_write_time(dir.path() / "data" / "state.json");
  }
};

TEST_F(PersistTick, IdleTickWritesAndSendsNothing) {
  ASSERT_TRUE(app->store->mutate_state([](PersistentState& s) {
    s.countdown.items[0].status = CountdownStatus::running;  // a target countdown never wakes the tick
    s.pomodoro.status = PomodoroStatus::paused;
    // The end lies 1 ms in the past, but the timer is paused. A pass that looked at the end alone
    // would finish it.
    s.pomodoro.endsAtMs = kNow - 1;
  }));
  const auto before = mtime();
  const std::string text = test::read_file(dir.path() / "data" / "state.json");
  persist_tick_pass(*app);
  EXPECT_TRUE(sent().empty());
  // The time stamp catches a rewrite with identical content, which comparing the text would miss.
  EXPECT_EQ(mtime(), before);
  EXPECT_EQ(test::read_file(dir.path() / "data" / "state.json"), text);
}

TEST_F(PersistTick, EndsArePublishedOnceAfterASuccessfulSave) {
  ASSERT_TRUE(app->store->mutate_state([](PersistentState& s) {
    s.pomodoro.status = PomodoroStatus::running;
    s.pomodoro.endsAtMs = kNow + 2000;
    for (int k = 0; k < 2; ++k) {
      CountdownItem t;
      t.id = "t" + std::to_string(k);
      t.title = "泡茶" + std::to_string(k);
      t.mode = CountdownMode::timer;
      t.status = CountdownStatus::running;
      t.durationSecs = 2;
      t.endsAtMs = kNow + 2000;
      s.countdown.items.push_back(t);
    }
  }));
  // One second before the common end at kNow + 2000, nothing is due.
  clock.set(kNow + 1000);
  persist_tick_pass(*app);
  EXPECT_TRUE(sent().empty());

  // Saving fails (a directory stands where the file goes): the ends are
  // neither stored nor announced.
  clock.set(kNow + 2000);
  const auto file = dir.path() / "data" / "state.json";
  std::filesystem::remove(file);
  // A file cannot be renamed over a directory, so the save fails without any change of
  // permissions.
  std::filesystem::create_directories(file / "blocker");
  persist_tick_pass(*app);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(app->store->snapshot_state().pomodoro.status, PomodoroStatus::running);
  std::filesystem::remove_all(file);

  // The clock still stands exactly at the end, so an end counts as reached when now equals
  // endsAtMs. The failed pass left the timers running, which is why this one can finish them.
  persist_tick_pass(*app);
  std::vector<Json> msgs = sent();
  // The pomodoro gives one data message and one toast. The two countdowns share one data message
  // and then give a toast each, in list order: 2 + 1 + 2 = 5.
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs[0]["type"], "custom.data");
  EXPECT_EQ(msgs[0]["source"], "p");
  EXPECT_EQ(msgs[1]["type"], "dock.toast");
  EXPECT_EQ(msgs[1]["level"], "ok");
  EXPECT_EQ(msgs[1]["durationMs"], 2400);
  EXPECT_EQ(msgs[2]["type"], "custom.data");
  EXPECT_EQ(msgs[2]["source"], "c");
  EXPECT_EQ(msgs[3]["text"], "倒计时结束：泡茶0");
  EXPECT_EQ(msgs[4]["text"], "倒计时结束：泡茶1");
  PersistentState s = app->store->snapshot_state();
  EXPECT_EQ(s.pomodoro.status, PomodoroStatus::idle);
  EXPECT_EQ(s.pomodoro.phase, PomodoroPhase::short_break);
  // With the end cleared and the status idle, the next pass finds nothing to finish again.
  EXPECT_FALSE(s.pomodoro.endsAtMs);
  EXPECT_EQ(s.countdown.items[2].status, CountdownStatus::done);
  EXPECT_EQ(s.countdown.updatedAt, kNow + 2000);

  clock.set(kNow + 3000);
  persist_tick_pass(*app);
  EXPECT_TRUE(sent().empty());
}

// The task ticks on the app's clock: an hour on it passes at once.
TEST_F(PersistTick, TheTaskEndsATimerWhenTheAppClockReachesIt) {
  ASSERT_TRUE(app->store->mutate_state([](PersistentState& s) {
    s.pomodoro.status = PomodoroStatus::running;
    s.pomodoro.endsAtMs = kNow + 1500;
  }));
  auto pool = std::make_shared<BlockingPool>(1);
  boost::asio::io_context io;
  // A period of one hour cannot pass in real time here, so the tick has to come from the manual
  // clock.
  TaskHandle tick = spawn_task(io.get_executor(), persist_tick_task(app, pool, std::chrono::hours(1)), "persist_tick");
  // Lets the task start and reach its wait before the clock is moved.
  io.run_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(sent().empty());
  // 3,600,000 ms is exactly one period and well past the end at 1500 ms.
  clock.advance(3'600'000);
  std::vector<Json> msgs;
  // The loop is run in slices of 5 ms until both messages are in, the data message and the toast,
  // and gives up after about 2.5 seconds.
  for (int k = 0; k < 500 && msgs.size() < 2; ++k) {
    io.run_for(std::chrono::milliseconds(5));
    for (Json& m : sent()) msgs.push_back(std::move(m));
  }
  EXPECT_EQ(app->store->snapshot_state().pomodoro.status, PomodoroStatus::idle);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1]["type"], "dock.toast");
  tick.abort();
  // run() returns once no work is left, so the aborted task has to unwind for the test to get past
  // this line.
  io.run();
  EXPECT_TRUE(tick.finished());
}

TEST_F(PersistTick, RunningWithoutAnEndSavesEveryTickAndSendsNothing) {
  ASSERT_TRUE(app->store->mutate_state([](PersistentState& s) {
    s.pomodoro.status = PomodoroStatus::running;
    s.pomodoro.endsAtMs.reset();
  }));
  // With the file gone, its return proves a save without relying on the resolution of time stamps.
  std::filesystem::remove(dir.path() / "data" / "state.json");
  persist_tick_pass(*app);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "data" / "state.json"));
  EXPECT_TRUE(sent().empty());
}

}  // namespace

namespace {

TEST(BackgroundTicks, StatisticsEveryPeriodAfterTheFirstAndBatteryAtOnce) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "ps" / "BAT0");
  test::write_file(dir.path() / "ps" / "BAT0" / "type", "Battery\n");
  test::write_file(dir.path() / "ps" / "BAT0" / "capacity", "71\n");
  ServerStartConfig c;
  c.data_dir = dir.path() / "data";
  c.power_supply_root = dir.path() / "ps";
  std::shared_ptr<AppState> app = build_app_state(c).value();
  auto pool = std::make_shared<BlockingPool>(1);
  BroadcastReceiver<ServerMessage> rx = app->events->subscribe();

  boost::asio::io_context io;
  TaskHandle stats =
      spawn_task(io.get_executor(), system_stats_tick(app, pool, std::chrono::milliseconds(40)), "stats");
  TaskHandle battery = spawn_task(io.get_executor(), battery_sample(app, pool, std::chrono::hours(1)), "battery");
  // 20 ms is half a statistics period, so no message may have arrived yet.
  io.run_for(std::chrono::milliseconds(20));
  // The statistics tick consumes its first tick; the battery is read at once.
  EXPECT_EQ(rx.try_recv().kind, Received<ServerMessage>::Kind::Empty);
  {
    // The battery task writes this value too, so it is read under its lock.
    std::lock_guard lock(app->battery_info.mu);
    EXPECT_EQ(app->battery_info.value, (BatteryInfo{71, false}));
  }
  io.run_for(std::chrono::milliseconds(150));
  int ticks = 0;
  for (auto r = rx.try_recv(); r.kind == Received<ServerMessage>::Kind::Value; r = rx.try_recv()) {
    EXPECT_EQ(r.value->type(), "system.tick");
    ++ticks;
  }
  // About 170 ms have run in all, which gives ticks near 40, 80, 120 and 160 ms. The bounds around
  // 4 allow for uneven scheduling.
  EXPECT_GE(ticks, 2);
  EXPECT_LE(ticks, 5);
  stats.abort();
  battery.abort();
  // Gives both aborted tasks a turn to unwind while the loop and the app still exist.
  io.run_for(std::chrono::milliseconds(20));
}

}  // namespace

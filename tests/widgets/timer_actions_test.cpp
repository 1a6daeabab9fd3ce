/*
 * Drives the pomodoro, countdown and pomodoro settings actions against a state file in a temporary
 * directory, with a clock that moves only when a test advances it. A typical test builds a state
 * with the helper functions, installs it with open(), sends a word through pomodoro() or
 * countdown(), then compares the answer, the store's snapshot and the file read back by saved().
 * Phases and timers whose deadline has passed are settled before the word is judged, and that is
 * stored even if the word is refused. A failed save leaves the old state in place. The overhead
 * settings check needs no store.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>

#include "json/json.hpp"
#include "widgets/countdown.hpp"
#include "widgets/timer_actions.hpp"

using namespace bv;
namespace fs = std::filesystem;

namespace {

// Milliseconds, like the deadlines: a run of 1500 seconds started now ends at kNow + 1'500'000.
// Deadlines and stamps can be compared exactly because the fixture's clock stands still at this
// value until a test advances it.
constexpr std::int64_t kNow = 1'767'225'570'000;

// Tail of the refusal message. The tests put the opening text and the word, exactly as it was
// sent, in front of it, which is why it begins with the closing bracket.
const char* const kBadPomodoroWord = "」（start / pause / toggle / reset / skip）";
const char* const kBadCountdownWord = "」（start / pause / toggle / reset / select / quick_start）";

class TimerActions : public ::testing::Test {
 protected:
  // Also called by hand in the failed save tests: break_storage() has deleted the directory there,
  // and the next pass needs a new one. TearDown removes the last directory made; the earlier ones
  // are gone by then.
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and dir_ can
    // be set only after the call.
    std::string tmpl = (fs::temp_directory_path() / "brimvale-timers-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // With an error code, remove_all reports trouble through ec instead of throwing out of the
    // teardown. A directory that is already gone is no error.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A store whose file does not exist yet: every action must write it.
  void open(PersistentState s) { store_ = std::make_unique<StateStore>(dir_ / "state.json", std::move(s)); }

  // What the file holds: the action saved exactly what it installed.
  PersistentState saved() {
    std::ifstream in(dir_ / "state.json", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    json::ParseResult p = json::parse(text.str(), json::DupKeys::Collapse);
    // EXPECT rather than ASSERT, because gtest's fatal checks return without a value and so do not
    // compile in a function that returns one.
    EXPECT_TRUE(p.ok());
    Result<PersistentState> s = read_persistent_state(p.value, kNow);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().chain());
    // After a read error the caller gets a default state, so its own comparisons still run on top
    // of the failure already recorded.
    return s.ok() ? *s : PersistentState{};
  }

  // Makes every further save fail.
  void break_storage() { fs::remove_all(dir_); }

  ApiResult<PomodoroActionDone> pomodoro(std::string_view word) { return apply_pomodoro_action(*store_, clock_, word); }
  ApiResult<json::Json> countdown(std::optional<std::string> id, std::string_view word,
                                  std::optional<std::uint64_t> secs = std::nullopt,
                                  std::optional<std::string> title = std::nullopt) {
    return apply_countdown_action(*store_, clock_, id, word, secs, title);
  }

  fs::path dir_;
  ManualClock clock_{kNow};
  std::unique_ptr<StateStore> store_;
};

PersistentState with_pomodoro(PomodoroState p) {
  PersistentState s;
  s.pomodoro = std::move(p);
  return s;
}

// The time left in a running phase follows from endsAtMs; remainingSecs stays at the figure the
// run began with. The stamp of 1 differs from kNow, so a test can tell whether an action wrote
// updatedAt.
PomodoroState running_focus(std::int64_t ends_at) {
  PomodoroState p;
  p.status = PomodoroStatus::running;
  p.remainingSecs = 1500;
  p.endsAtMs = ends_at;
  p.updatedAt = 1;
  return p;
}

// For a running timer, pass ends too: remaining is only the stored figure, while the live time
// comes from the deadline.
CountdownItem timer(std::string id, CountdownStatus status, std::uint64_t duration, std::uint64_t remaining,
                    std::optional<std::int64_t> ends = std::nullopt) {
  return CountdownItem{std::move(id), "T " + id, CountdownMode::timer, std::nullopt, duration, remaining, ends, status};
}

// The date lies one day after kNow, 86'400'000 ms. Such an item has no duration, remainder or
// deadline, and its status is running even though it cannot be started or paused.
CountdownItem target(std::string id) {
  return CountdownItem{std::move(id),           "元旦", CountdownMode::target, kNow + 86'400'000, 0, 0, std::nullopt,
                       CountdownStatus::running};
}

// As in running_focus(), the old stamp of 1 shows whether an action touched updatedAt.
PersistentState with_countdowns(std::vector<CountdownItem> items, std::string active) {
  PersistentState s;
  s.countdown.items = std::move(items);
  s.countdown.activeId = std::move(active);
  s.countdown.updatedAt = 1;
  return s;
}

// ---------------------------------------------------------------------------
// Pomodoro

TEST_F(TimerActions, PomodoroStartRunsTheFullPhaseWhenNothingIsLeft) {
  PomodoroState p;
  p.remainingSecs = 0;
  open(with_pomodoro(p));
  auto r = pomodoro("start");
  ASSERT_TRUE(r.ok());
  // Should the snapshot be returned by value, binding a reference to its member keeps the whole
  // temporary alive until the end of the scope.
  const PomodoroState& stored = store_->snapshot_state().pomodoro;
  EXPECT_EQ(stored.status, PomodoroStatus::running);
  // A remainder of 0 means the phase begins afresh: 25 minutes are 1500 seconds, so the deadline
  // is 1'500'000 ms from now.
  EXPECT_EQ(stored.remainingSecs, 1500u);
  EXPECT_EQ(stored.endsAtMs, kNow + 1'500'000);
  EXPECT_EQ(stored.updatedAt, kNow);
  EXPECT_EQ(saved().pomodoro, stored);
  EXPECT_EQ(r.value().view, pomodoro_view_json(stored, kNow));
  EXPECT_FALSE(r.value().toast);
}

TEST_F(TimerActions, PomodoroStartWhileRunningChangesNothingButStillSaves) {
  const PomodoroState p = running_focus(kNow + 60'000);
  open(with_pomodoro(p));
  auto r = pomodoro("start");
  ASSERT_TRUE(r.ok());
  // Full equality covers the stamp as well, which stays at 1: a start during a run is accepted but
  // is no change.
  EXPECT_EQ(store_->snapshot_state().pomodoro, p);
  EXPECT_EQ(saved().pomodoro, p);
  // The view counts from the deadline, 60'000 ms away, and not from the stored 1500 seconds.
  EXPECT_EQ(r.value().view["remainingSecs"], 60u);
}

TEST_F(TimerActions, PomodoroPauseRoundsUpAndStartResumesExactly) {
  open(with_pomodoro(running_focus(kNow + 10'200)));
  ASSERT_TRUE(pomodoro("pause").ok());
  PomodoroState p = store_->snapshot_state().pomodoro;
  EXPECT_EQ(p.status, PomodoroStatus::paused);
  // 10'200 ms are left, which is rounded up to 11 whole seconds. The deadline is then cleared, so
  // a paused phase keeps its time in remainingSecs alone.
  EXPECT_EQ(p.remainingSecs, 11u);
  EXPECT_FALSE(p.endsAtMs);
  EXPECT_EQ(p.updatedAt, kNow);

  clock_.advance(5000);
  ASSERT_TRUE(pomodoro("start").ok());
  p = store_->snapshot_state().pomodoro;
  // The pause lasted 5 seconds and costs nothing: the new deadline is the current time, kNow +
  // 5000, plus the 11 seconds kept by the pause.
  EXPECT_EQ(p.endsAtMs, kNow + 5000 + 11'000);
  EXPECT_EQ(saved().pomodoro, p);
}

TEST_F(TimerActions, PomodoroToggleAlternatesPauseAndStart) {
  PomodoroState p;
  p.remainingSecs = 700;
  open(with_pomodoro(p));
  // Each row is the state right after one toggle, and the clock moves on 100 seconds between rows.
  // The first run keeps 700 stored while it counts down; the pause stores the 600 that are left;
  // the last start comes 200 seconds after kNow and runs for those 600.
  struct Step {
    PomodoroStatus status;
    std::uint64_t remaining;
    std::optional<std::int64_t> ends;
  } steps[] = {
      {PomodoroStatus::running, 700, kNow + 700'000},
      {PomodoroStatus::paused, 700 - 100, std::nullopt},
      {PomodoroStatus::running, 600, kNow + 200'000 + 600'000},
  };
  for (const Step& s : steps) {
    ASSERT_TRUE(pomodoro("toggle").ok());
    const PomodoroState now = store_->snapshot_state().pomodoro;
    EXPECT_EQ(now.status, s.status);
    EXPECT_EQ(now.remainingSecs, s.remaining);
    EXPECT_EQ(now.endsAtMs, s.ends);
    clock_.advance(100'000);
  }
}

TEST_F(TimerActions, PomodoroPauseWhenNotRunningAndResetKeepTheCycle) {
  PomodoroState p;
  p.phase = PomodoroPhase::short_break;
  p.status = PomodoroStatus::paused;
  p.remainingSecs = 12;
  p.cycleIndex = 3;
  p.completedCycles = 9;
  p.updatedAt = 1;
  open(with_pomodoro(p));
  ASSERT_TRUE(pomodoro("pause").ok());
  // A pause outside a run leaves the whole state equal, old stamp included.
  EXPECT_EQ(store_->snapshot_state().pomodoro, p);

  ASSERT_TRUE(pomodoro("reset").ok());
  // Built from the old state so that the phase, cycleIndex and completedCycles are required to
  // survive. A reset refills the current phase, here a short break of 5 minutes or 300 seconds,
  // instead of going back to focus.
  PomodoroState want = p;
  want.status = PomodoroStatus::idle;
  want.remainingSecs = 300;
  want.updatedAt = kNow;
  EXPECT_EQ(store_->snapshot_state().pomodoro, want);
  EXPECT_EQ(saved().pomodoro, want);
}

TEST_F(TimerActions, PomodoroSkipOfTheLastFocusGoesToTheLongBreakWithAnInfoToast) {
  PomodoroState p = running_focus(kNow + 60'000);
  // Index 4 is the last focus before the long break. Its deadline is still ahead, so the phase is
  // ended by the skip and not by the catch-up.
  p.cycleIndex = 4;
  p.completedCycles = 3;
  open(with_pomodoro(p));
  auto r = pomodoro("skip");
  ASSERT_TRUE(r.ok());
  const PomodoroState stored = store_->snapshot_state().pomodoro;
  EXPECT_EQ(stored.phase, PomodoroPhase::long_break);
  EXPECT_EQ(stored.status, PomodoroStatus::idle);
  EXPECT_EQ(stored.remainingSecs, 900u);
  // A skipped focus is not counted as completed, even though the toast speaks of completion. The
  // 900 seconds stored above are the 15 minutes it names.
  EXPECT_EQ(stored.completedCycles, 3u);
  EXPECT_EQ(r.value().toast, (Toast{"info", "番茄钟专注完成，开始长休 15 分钟", 2400}));
  EXPECT_EQ(r.value().view["phase"], "long_break");
}

TEST_F(TimerActions, PomodoroActionsFirstEndAnExpiredPhaseWithItsCompletionCounted) {
  // The expected state after two steps: the overdue focus is counted and gives way to an idle
  // short break, then the word acts on that break. Start and toggle run its 300 seconds, pause
  // finds nothing running, and skip moves on to the next focus. cycleIndex rises only when the
  // break is left, so it is 2 in the skip row alone.
  struct Case {
    const char* word;
    PomodoroPhase phase;
    PomodoroStatus status;
    std::uint32_t cycle_index;
    std::optional<std::int64_t> ends;
  } cases[] = {
      // The break that follows starts at once.
      {"start", PomodoroPhase::short_break, PomodoroStatus::running, 1, kNow + 300'000},
      {"toggle", PomodoroPhase::short_break, PomodoroStatus::running, 1, kNow + 300'000},
      {"pause", PomodoroPhase::short_break, PomodoroStatus::idle, 1, std::nullopt},
      // Skip skips the break after the expired focus, without a second count.
      {"skip", PomodoroPhase::focus, PomodoroStatus::idle, 2, std::nullopt},
  };
  for (const Case& c : cases) {
    open(with_pomodoro(running_focus(kNow - 1)));
    auto r = pomodoro(c.word);
    ASSERT_TRUE(r.ok()) << c.word;
    const PomodoroState p = store_->snapshot_state().pomodoro;
    EXPECT_EQ(p.completedCycles, 1u) << c.word;
    EXPECT_EQ(p.phase, c.phase) << c.word;
    EXPECT_EQ(p.status, c.status) << c.word;
    EXPECT_EQ(p.cycleIndex, c.cycle_index) << c.word;
    EXPECT_EQ(p.endsAtMs, c.ends) << c.word;
    EXPECT_EQ(saved().pomodoro, p) << c.word;
  }
}

TEST_F(TimerActions, PomodoroUnknownWordIsRefusedButTheCatchUpIsSaved) {
  // Words must match exactly: case counts, a leading space is not trimmed, and an empty word is as
  // unknown as any other.
  for (const char* word : {"Start", "stop", "", " start", "SKIP"}) {
    // A deadline equal to the current time already counts as expired, so the focus has ended by
    // the time the word is refused.
    open(with_pomodoro(running_focus(kNow)));
    auto r = pomodoro(word);
    ASSERT_FALSE(r.ok()) << word;
    EXPECT_EQ(r.error(), (ApiError{400, std::string("不支持的番茄钟动作「") + word + kBadPomodoroWord}));
    const PomodoroState p = store_->snapshot_state().pomodoro;
    EXPECT_EQ(p.phase, PomodoroPhase::short_break) << word;
    EXPECT_EQ(p.completedCycles, 1u) << word;
    EXPECT_EQ(saved().pomodoro, p) << word;
  }
}

TEST_F(TimerActions, PomodoroFailedSaveAnswers500AndLeavesTheStateAsItWas) {
  // A valid start, a valid skip and an unknown word, to show that all three end the same way once
  // the save fails.
  for (const char* word : {"start", "skip", "bogus"}) {
    open(with_pomodoro(running_focus(kNow - 1)));
    // Taken with the overdue focus still running. The comparison below therefore shows that the
    // catch-up is not kept in memory either when it could not be written.
    const PersistentState before = store_->snapshot_state();
    break_storage();
    testing::internal::CaptureStderr();
    auto r = pomodoro(word);
    // Ends the capture before the first ASSERT. A failing ASSERT leaves the function at once, and
    // the capture would otherwise stay open.
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.ok()) << word;
    // The save failure takes the place of a refusal.
    EXPECT_EQ(r.error(), (ApiError{500, "无法保存或读取本地数据"})) << word;
    EXPECT_EQ(store_->snapshot_state(), before) << word;
    // rfind with position 0 can match only at the start, so this checks the prefix; the count
    // after it checks that a single line was logged.
    EXPECT_EQ(err.rfind("Brimvale 操作失败：", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // Makes a new directory, since this pass deleted the old one.
    SetUp();
  }
}

// ---------------------------------------------------------------------------
// Countdown

TEST_F(TimerActions, CountdownWordsOnATimer) {
  // The status, remaining and ends columns describe the stored item after the word. A start uses
  // the stored remainder, or the full duration when it is 0: 42 gives kNow + 42'000, and 0 gives
  // 600 seconds. A pause works from the deadline instead: 10'200 ms left become 11 seconds,
  // whatever was stored.
  struct Case {
    const char* name;
    CountdownItem before;
    const char* word;
    CountdownStatus status;
    std::uint64_t remaining;
    std::optional<std::int64_t> ends;
  } cases[] = {
      {"start idle", timer("t", CountdownStatus::idle, 600, 200), "start", CountdownStatus::running, 200,
       kNow + 200'000},
      {"start idle at 0", timer("t", CountdownStatus::idle, 600, 0), "start", CountdownStatus::running, 600,
       kNow + 600'000},
      {"start paused", timer("t", CountdownStatus::paused, 600, 42), "start", CountdownStatus::running, 42,
       kNow + 42'000},
      // Restarts from the stored remainingSecs, not from the live time.
      {"start running", timer("t", CountdownStatus::running, 600, 600, kNow + 5000), "start", CountdownStatus::running,
       600, kNow + 600'000},
      {"start done", timer("t", CountdownStatus::done, 600, 0), "start", CountdownStatus::running, 600, kNow + 600'000},
      {"pause running", timer("t", CountdownStatus::running, 600, 600, kNow + 10'200), "pause", CountdownStatus::paused,
       11, std::nullopt},
      {"pause idle", timer("t", CountdownStatus::idle, 600, 200), "pause", CountdownStatus::idle, 200, std::nullopt},
      {"reset paused", timer("t", CountdownStatus::paused, 600, 42), "reset", CountdownStatus::idle, 600, std::nullopt},
      {"toggle running", timer("t", CountdownStatus::running, 600, 600, kNow + 30'000), "toggle",
       CountdownStatus::paused, 30, std::nullopt},
      {"toggle done", timer("t", CountdownStatus::done, 600, 0), "toggle", CountdownStatus::running, 600,
       kNow + 600'000},
  };
  for (const Case& c : cases) {
    // The target item starts out active, so the checks below show two things: acting on "t" makes
    // it the active item, and its neighbour is left alone.
    open(with_countdowns({target("ny"), c.before}, "ny"));
    auto r = countdown("t", c.word);
    ASSERT_TRUE(r.ok()) << c.name;
    const CountdownConfig cfg = store_->snapshot_state().countdown;
    const CountdownItem& item = cfg.items[1];
    EXPECT_EQ(item.status, c.status) << c.name;
    EXPECT_EQ(item.remainingSecs, c.remaining) << c.name;
    EXPECT_EQ(item.endsAtMs, c.ends) << c.name;
    EXPECT_EQ(item.durationSecs, 600u) << c.name;
    EXPECT_EQ(cfg.activeId, "t") << c.name;
    EXPECT_EQ(cfg.updatedAt, kNow) << c.name;
    EXPECT_EQ(cfg.items[0], target("ny")) << c.name;
    EXPECT_EQ(saved().countdown, cfg) << c.name;
    // The answer is the computed view of the configuration just installed, taken at the same time.
    EXPECT_EQ(r.value(), countdown_compute(cfg, kNow)) << c.name;
  }
}

TEST_F(TimerActions, CountdownWithoutIdActsOnTheActiveItem) {
  // A missing id and an empty one mean the same for this word. The active item is the second one,
  // so an action that simply took the first would be caught.
  for (std::optional<std::string> id : {std::optional<std::string>(), std::optional<std::string>("")}) {
    open(with_countdowns({timer("a", CountdownStatus::idle, 60, 60), timer("b", CountdownStatus::idle, 90, 90)}, "b"));
    ASSERT_TRUE(countdown(id, "start").ok());
    const CountdownConfig cfg = store_->snapshot_state().countdown;
    EXPECT_EQ(cfg.items[0].status, CountdownStatus::idle);
    EXPECT_EQ(cfg.items[1].status, CountdownStatus::running);
    EXPECT_EQ(cfg.activeId, "b");
  }
}

TEST_F(TimerActions, CountdownSelectChoosesAnyKindOfItem) {
  open(with_countdowns({timer("a", CountdownStatus::idle, 60, 60), target("ny")}, "a"));
  // Select is the word a target item does accept; start and reset are refused for it.
  auto r = countdown("ny", "select");
  ASSERT_TRUE(r.ok());
  const CountdownConfig cfg = store_->snapshot_state().countdown;
  EXPECT_EQ(cfg.activeId, "ny");
  EXPECT_EQ(cfg.updatedAt, kNow);
  EXPECT_EQ(r.value()["activeTitle"], "元旦");
}

TEST_F(TimerActions, CountdownRefusals) {
  // The rows fix the order of the checks: the item must exist, then it must not be a target, and
  // only then is the word looked up. So "launch" gives three different messages, depending on the
  // id. As with the pomodoro, case and trailing spaces matter.
  struct Case {
    std::optional<std::string> id;
    const char* word;
    std::string message;
  } cases[] = {
      {"nope", "select", "倒计时项不存在"},
      {"nope", "start", "倒计时项不存在"},
      // The missing item is reported before the unknown word.
      {"nope", "launch", "倒计时项不存在"},
      {"ny", "start", "目标日期倒计时不支持启停操作"},
      {"ny", "reset", "目标日期倒计时不支持启停操作"},
      {"ny", "launch", "目标日期倒计时不支持启停操作"},
      {"t", "launch", std::string("不支持的倒计时动作「launch") + kBadCountdownWord},
      {"t", "Start", std::string("不支持的倒计时动作「Start") + kBadCountdownWord},
      {std::nullopt, "quick_start ", std::string("不支持的倒计时动作「quick_start ") + kBadCountdownWord},
  };
  for (const Case& c : cases) {
    open(with_countdowns({target("ny"), timer("t", CountdownStatus::idle, 60, 60)}, "t"));
    const PersistentState before = store_->snapshot_state();
    auto r = countdown(c.id, c.word);
    ASSERT_FALSE(r.ok()) << c.word;
    EXPECT_EQ(r.error(), (ApiError{400, c.message})) << c.word;
    // Nothing changes, not even the stamp, and the file is still written.
    EXPECT_EQ(store_->snapshot_state(), before) << c.word;
    EXPECT_EQ(saved().countdown, before.countdown) << c.word;
  }
}

TEST_F(TimerActions, CountdownRefusalStillStoresTimersThatRanOut) {
  // The timer ran out one millisecond ago but is still stored as running, so there is something to
  // settle before the unknown id is refused.
  open(with_countdowns({timer("due", CountdownStatus::running, 60, 60, kNow - 1)}, "due"));
  auto r = countdown("nope", "select");
  ASSERT_FALSE(r.ok());
  const CountdownConfig cfg = store_->snapshot_state().countdown;
  EXPECT_EQ(cfg.items[0].status, CountdownStatus::done);
  EXPECT_EQ(cfg.items[0].remainingSecs, 0u);
  EXPECT_FALSE(cfg.items[0].endsAtMs);
  // The stamp moves although the action was refused, because settling the timer changed the
  // configuration.
  EXPECT_EQ(cfg.updatedAt, kNow);
  EXPECT_EQ(saved().countdown, cfg);
}

TEST_F(TimerActions, CountdownActionOnATimerThatRanOutRestartsIt) {
  open(with_countdowns({timer("due", CountdownStatus::running, 60, 60, kNow - 1)}, "due"));
  // The overdue timer is first settled as done, and toggle then starts it for its full 60 seconds.
  // Were the word applied first, toggle would find a running timer and pause it.
  ASSERT_TRUE(countdown(std::nullopt, "toggle").ok());
  const CountdownItem item = store_->snapshot_state().countdown.items[0];
  EXPECT_EQ(item.status, CountdownStatus::running);
  EXPECT_EQ(item.endsAtMs, kNow + 60'000);
}

TEST_F(TimerActions, QuickStartDurationsAndTitles) {
  // The default title uses the largest unit that divides the time evenly: 7200 is 2 hours, 3660 is
  // no whole hour but 61 minutes, and 90 is given in seconds. Without a length, 900 seconds are
  // used. A given title is trimmed, including wide and no-break spaces, and one that is blank
  // after that falls back to the default. 10 and 604'800 are the accepted limits.
  struct Case {
    std::optional<std::uint64_t> secs;
    std::optional<std::string> title;
    std::string want_title;
    std::uint64_t want_secs;
  } cases[] = {
      {std::nullopt, std::nullopt, "计时 15 分钟", 900},
      {7200, std::nullopt, "计时 2 小时", 7200},
      {90, std::nullopt, "计时 90 秒", 90},
      {3660, std::nullopt, "计时 61 分钟", 3660},
      {10, std::nullopt, "计时 10 秒", 10},
      {604'800, std::nullopt, "计时 168 小时", 604'800},
      {60, " \t泡茶\u3000\n", "泡茶", 60},
      {60, " \u00a0 ", "计时 1 分钟", 60},
  };
  for (const Case& c : cases) {
    open(with_countdowns({}, ""));
    auto r = countdown(std::nullopt, "quick_start", c.secs, c.title);
    ASSERT_TRUE(r.ok()) << c.want_title;
    const CountdownConfig cfg = store_->snapshot_state().countdown;
    ASSERT_EQ(cfg.items.size(), 1u);
    // With no id sent, the item gets the id "cd-quick". It starts with its full length as
    // remainder and is running at once.
    CountdownItem want{"cd-quick",
                       c.want_title,
                       CountdownMode::timer,
                       std::nullopt,
                       c.want_secs,
                       c.want_secs,
                       deadline_after(kNow, c.want_secs),
                       CountdownStatus::running};
    EXPECT_EQ(cfg.items[0], want);
    EXPECT_EQ(cfg.activeId, "cd-quick");
    EXPECT_EQ(cfg.updatedAt, kNow);
    EXPECT_EQ(r.value()["activeTitle"], c.want_title);
    EXPECT_EQ(saved().countdown, cfg);
  }
}

TEST_F(TimerActions, QuickStartOutsideTenSecondsToSevenDaysIsRefused) {
  // 9 and 604'801 lie just outside the limits. The largest value must be refused by the range
  // check, before it is turned into milliseconds.
  for (std::uint64_t secs : {std::uint64_t{0}, std::uint64_t{5}, std::uint64_t{9}, std::uint64_t{604'801},
                             std::numeric_limits<std::uint64_t>::max()}) {
    open(with_countdowns({timer("t", CountdownStatus::idle, 60, 60)}, "t"));
    const PersistentState before = store_->snapshot_state();
    auto r = countdown(std::nullopt, "quick_start", secs);
    ASSERT_FALSE(r.ok()) << secs;
    EXPECT_EQ(r.error(), (ApiError{400, "快速计时时长需在 10 秒 ~ 7 天之间"}));
    EXPECT_EQ(store_->snapshot_state(), before);
  }
}

TEST_F(TimerActions, QuickStartReusesAnItemInPlaceEvenATargetOne) {
  open(with_countdowns(
      {timer("a", CountdownStatus::idle, 60, 60), target("ny"), timer("b", CountdownStatus::idle, 9, 9)}, "a"));
  ASSERT_TRUE(countdown("ny", "quick_start", 120, "冲刺").ok());
  const CountdownConfig cfg = store_->snapshot_state().countdown;
  ASSERT_EQ(cfg.items.size(), 3u);
  const CountdownItem& item = cfg.items[1];
  // Only the id and the place in the list survive. The title, mode and times are replaced, and the
  // target date is cleared, since a timer has none.
  EXPECT_EQ(item, (CountdownItem{"ny", "冲刺", CountdownMode::timer, std::nullopt, 120, 120, kNow + 120'000,
                                 CountdownStatus::running}));
  EXPECT_EQ(cfg.activeId, "ny");
}

TEST_F(TimerActions, QuickStartWithANewIdOnAFullListDropsTheLastItem) {
  std::vector<CountdownItem> six;
  for (int i = 1; i <= 6; ++i) six.push_back(timer("c" + std::to_string(i), CountdownStatus::idle, 60, 60));
  open(with_countdowns(six, "c1"));
  ASSERT_TRUE(countdown("c7", "quick_start").ok());
  const CountdownConfig cfg = store_->snapshot_state().countdown;
  std::vector<std::string> ids;
  for (const CountdownItem& i : cfg.items) ids.push_back(i.id);
  // The new item goes to the front and the list holds six at most, so c6 falls off the end.
  EXPECT_EQ(ids, (std::vector<std::string>{"c7", "c1", "c2", "c3", "c4", "c5"}));

  // Five items leave room for a sixth.
  six.pop_back();
  open(with_countdowns(six, "c1"));
  ASSERT_TRUE(countdown("c7", "quick_start").ok());
  EXPECT_EQ(store_->snapshot_state().countdown.items.size(), 6u);
}

TEST_F(TimerActions, QuickStartTakesAnEmptyIdAsSent) {
  open(with_countdowns({timer("cd-quick", CountdownStatus::idle, 60, 60)}, "cd-quick"));
  // Unlike start, which reads an empty id as the active item, quick_start uses it as an id of its
  // own. It matches no item, so a second one is added in front of "cd-quick", which is neither
  // reused nor replaced.
  ASSERT_TRUE(countdown("", "quick_start").ok());
  const CountdownConfig cfg = store_->snapshot_state().countdown;
  ASSERT_EQ(cfg.items.size(), 2u);
  EXPECT_EQ(cfg.items[0].id, "");
  EXPECT_EQ(cfg.activeId, "");
}

TEST_F(TimerActions, CountdownStartWithAHugeStoredRemainderKeepsAFutureDeadline) {
  // remainingSecs is not checked by the settings route; "start" must not wrap
  // the deadline into the past.
  open(with_countdowns({timer("t", CountdownStatus::idle, 60, std::numeric_limits<std::uint64_t>::max())}, "t"));
  ASSERT_TRUE(countdown("t", "start").ok());
  const CountdownItem item = store_->snapshot_state().countdown.items[0];
  // The largest unsigned value in seconds does not fit into a signed millisecond time, so the
  // deadline stops at the largest one that does.
  EXPECT_EQ(item.endsAtMs, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(countdown_compute(store_->snapshot_state().countdown, kNow)["items"][0]["status"], "running");
}

TEST_F(TimerActions, CountdownFailedSaveAnswers500AndLeavesTheStateAsItWas) {
  for (const char* word : {"start", "select", "launch"}) {
    open(with_countdowns({timer("due", CountdownStatus::running, 60, 60, kNow - 1)}, "due"));
    const PersistentState before = store_->snapshot_state();
    break_storage();
    testing::internal::CaptureStderr();
    // Select is aimed at an unknown id and "launch" is an unknown word, so both would be refused
    // with 400 if the save worked. Comparing with a std::string compares the text and not the
    // pointers.
    auto r = countdown(word == std::string("select") ? "nope" : "due", word);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.ok()) << word;
    EXPECT_EQ(r.error(), (ApiError{500, "无法保存或读取本地数据"})) << word;
    EXPECT_EQ(store_->snapshot_state(), before) << word;
    EXPECT_EQ(err.rfind("Brimvale 操作失败：", 0), 0u) << err;
    SetUp();
  }
}

// ---------------------------------------------------------------------------
// Pomodoro settings

TEST_F(TimerActions, PomodoroSettingsTakeEffectAtOnceOnlyWhenIdle) {
  // A focus length of 20 minutes is 1200 seconds. The paused row holds 2000, more than the new
  // length, so that the limit applied in the view can be seen.
  struct Case {
    PomodoroStatus status;
    std::uint64_t remaining;
    std::optional<std::int64_t> ends;
  };
  for (const Case& c :
       {Case{PomodoroStatus::idle, 1500, std::nullopt}, Case{PomodoroStatus::running, 1500, kNow + 60'000},
        Case{PomodoroStatus::paused, 2000, std::nullopt}}) {
    PomodoroState p;
    p.status = c.status;
    p.remainingSecs = c.remaining;
    p.endsAtMs = c.ends;
    open(with_pomodoro(p));
    PomodoroSettingsPatch patch;
    patch.focusMins = 20;
    auto r = apply_pomodoro_settings(*store_, clock_, patch);
    ASSERT_TRUE(r.ok());
    const PomodoroState& stored = store_->snapshot_state().pomodoro;
    EXPECT_EQ(stored.focusMins, 20u);
    EXPECT_EQ(stored.updatedAt, kNow);
    EXPECT_EQ(saved().pomodoro, stored);
    EXPECT_EQ(r.value()["totalSecs"], 1200u);
    if (c.status == PomodoroStatus::idle) {
      EXPECT_EQ(stored.remainingSecs, 1200u);
    } else {
      // The run or the pause goes on; only the view is held to the new length.
      EXPECT_EQ(stored.remainingSecs, c.remaining);
      EXPECT_EQ(stored.endsAtMs, c.ends);
    }
    if (c.status == PomodoroStatus::paused) {
      EXPECT_EQ(r.value()["remainingSecs"], 1200u);
      EXPECT_EQ(r.value()["progress"], 0.0);
    }
  }
}

TEST_F(TimerActions, PomodoroSettingsCycleLengthPullsTheIndexIn) {
  // The index is held between 1 and the new cycle length: 3 with 2 cycles becomes 2, 0 becomes 1,
  // and 2 with 8 cycles stays.
  struct Case {
    std::uint32_t index_before, cycles, index_after;
  };
  for (const Case& c : {Case{3, 2, 2}, Case{0, 4, 1}, Case{2, 8, 2}}) {
    PomodoroState p;
    p.cycleIndex = c.index_before;
    open(with_pomodoro(p));
    PomodoroSettingsPatch patch;
    patch.cyclesBeforeLong = c.cycles;
    ASSERT_TRUE(apply_pomodoro_settings(*store_, clock_, patch).ok());
    EXPECT_EQ(store_->snapshot_state().pomodoro.cycleIndex, c.index_after) << c.index_before << "→" << c.cycles;
  }
}

TEST_F(TimerActions, PomodoroSettingsRefusalKeepsEarlierFieldsAndAFailedSaveWins) {
  open(with_pomodoro(PomodoroState{}));
  // The fields are applied in turn until one is refused. The 30 minutes are taken, 9 cycles exceed
  // the limit of 8, and the label after them is not reached.
  PomodoroSettingsPatch patch;
  patch.focusMins = 30;
  patch.cyclesBeforeLong = 9;
  patch.label = "never";
  auto r = apply_pomodoro_settings(*store_, clock_, patch);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (ApiError{400, "长休周期需在 2 ~ 8 轮之间"}));
  EXPECT_EQ(saved().pomodoro.focusMins, 30u);
  EXPECT_EQ(saved().pomodoro.label, "深度专注");
  // A refused patch does not set the stamp, even though its first field was stored and saved.
  EXPECT_EQ(saved().pomodoro.updatedAt, 0);

  break_storage();
  testing::internal::CaptureStderr();
  // The same patch would again be refused with 400, but the save fails too and its 500 is what the
  // caller gets.
  r = apply_pomodoro_settings(*store_, clock_, patch);
  (void)testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status, 500);
}

// ---------------------------------------------------------------------------
// Overhead settings

TEST(OverheadCheck, FirstBrokenRuleWins) {
  const std::string pitch = "头顶内容仰角阈值必须在 14..=55 度之间";
  const std::string density = "流星密度必须是 low、normal 或 shower";
  const std::string beam = "UFO 光束模式必须是 auto、always 或 hover";
  const std::string abduct = "UFO 吸附目标必须是 cow、pine、orb 或 random";
  const std::string trigger = "吸附触发时间戳不能为负数";
  // The rows start from a default configuration, which passes on its own, so a message comes from
  // what the row changes. Lambdas without captures convert to the plain function pointer.
  struct Case {
    const char* name;
    void (*change)(OverheadConfig&);
    std::string message;  // empty: accepted
  } cases[] = {
      {"defaults", [](OverheadConfig&) {}, ""},
      {"pitch 14", [](OverheadConfig& o) { o.minPitchDeg = 14; }, ""},
      {"pitch 55", [](OverheadConfig& o) { o.minPitchDeg = 55; }, ""},
      {"pitch 13.9", [](OverheadConfig& o) { o.minPitchDeg = 13.9; }, pitch},
      {"pitch 55.01", [](OverheadConfig& o) { o.minPitchDeg = 55.01; }, pitch},
      {"pitch NaN", [](OverheadConfig& o) { o.minPitchDeg = std::nan(""); }, pitch},
      {"pitch inf", [](OverheadConfig& o) { o.minPitchDeg = INFINITY; }, pitch},
      {"pitch before density",
       [](OverheadConfig& o) {
         o.minPitchDeg = 90;
         o.meteorDensity = "dense";
       },
       pitch},
      {"density Normal", [](OverheadConfig& o) { o.meteorDensity = "Normal"; }, density},
      {"density shower", [](OverheadConfig& o) { o.meteorDensity = "shower"; }, ""},
      {"beam hover", [](OverheadConfig& o) { o.ufoBeamMode = "hover"; }, ""},
      {"beam off", [](OverheadConfig& o) { o.ufoBeamMode = "off"; }, beam},
      {"target random", [](OverheadConfig& o) { o.ufoAbductTarget = "random"; }, ""},
      {"target empty", [](OverheadConfig& o) { o.ufoAbductTarget = ""; }, abduct},
      {"trigger 0", [](OverheadConfig& o) { o.beamTriggerAt = 0; }, ""},
      {"trigger -1", [](OverheadConfig& o) { o.beamTriggerAt = -1; }, trigger},
  };
  for (const Case& c : cases) {
    OverheadConfig o;
    c.change(o);
    Status s = validate_overhead_config(o);
    if (c.message.empty()) EXPECT_TRUE(s.ok()) << c.name << ": " << s.error().message;
    else EXPECT_EQ(s.ok() ? "" : s.error().message, c.message) << c.name;
  }
}

}  // namespace

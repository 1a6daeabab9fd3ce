/*
 * Checks the Pomodoro phase machine and the countdown list, both their state changes and the JSON
 * views built from them. Small builders make a state in memory, a test passes it on with an
 * explicit instant, and the result is compared by field or as one JSON string. Advancing a phase
 * and finishing due timers change the object passed in, so later steps in those tests depend on
 * what earlier calls left behind.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "json/write.hpp"
#include "widgets/countdown.hpp"

using namespace bv;

namespace {

// In milliseconds. The JSON literals below hold sums already worked out from it, for example
// 1767225816500 for kNow + 246'500, so a new value here means recomputing them.
constexpr std::int64_t kNow = 1'767'225'570'000;

PomodoroState pomodoro(PomodoroPhase phase, std::uint32_t cycle_index, std::uint32_t cycles_before_long = 4) {
  PomodoroState p;
  p.phase = phase;
  p.cycleIndex = cycle_index;
  p.cyclesBeforeLong = cycles_before_long;
  p.updatedAt = 1;
  return p;
}

// Fills CountdownItem by position, so a reordered member would shift the values. The title "T"
// turns up again in expected toasts and views. Without ends there is no deadline, and the
// remaining time comes from the stored count.
CountdownItem timer(std::string id, CountdownStatus status, std::uint64_t duration, std::uint64_t remaining,
                    std::optional<std::int64_t> ends = std::nullopt) {
  return CountdownItem{std::move(id), "T", CountdownMode::timer, std::nullopt, duration, remaining, ends, status};
}

// Duration and remaining are 0 because a target counts down to its instant alone. The view ignores
// the stored status, which is why some cases pass a misleading one.
CountdownItem target(std::string id, std::optional<std::int64_t> at,
                     CountdownStatus stored = CountdownStatus::running) {
  return CountdownItem{std::move(id), "Target", CountdownMode::target, at, 0, 0, std::nullopt, stored};
}

// ---------------------------------------------------------------------------
// Pomodoro

TEST(PomodoroPhase, LengthIsClampedMinutesTimesSixty) {
  // Lengths are held between 1 minute and a ceiling that differs by phase, then turned into
  // seconds. 0 gives 1 * 60 = 60; 500 focus minutes become 180 * 60 = 10800, a 61 minute short
  // break 60 * 60 = 3600, and a 91 minute long break 90 * 60 = 5400.
  struct Case {
    std::uint32_t focus, short_break, long_break;
    PomodoroPhase phase;
    std::uint64_t secs;
  } cases[] = {
      {25, 5, 15, PomodoroPhase::focus, 1500},        {0, 5, 15, PomodoroPhase::focus, 60},
      {500, 5, 15, PomodoroPhase::focus, 10800},      {25, 0, 15, PomodoroPhase::short_break, 60},
      {25, 61, 15, PomodoroPhase::short_break, 3600}, {25, 5, 91, PomodoroPhase::long_break, 5400},
      {25, 5, 0, PomodoroPhase::long_break, 60},
  };
  for (const Case& c : cases) {
    PomodoroState p;
    p.focusMins = c.focus;
    p.shortBreakMins = c.short_break;
    p.longBreakMins = c.long_break;
    EXPECT_EQ(pomodoro_phase_secs(p, c.phase), c.secs) << c.focus << "/" << c.short_break << "/" << c.long_break;
  }
}

// The index moves on when a break ends, not when focus ends: focus 1, short break 1, focus 2. The
// long break still carries index 4, and its end brings the index back to 1. One state runs through
// all the steps, so a wrong transition also upsets the ones after it.
TEST(PomodoroAdvance, FourFocusPhasesLeadToTheLongBreakAndBackToIndexOne) {
  PomodoroState p = pomodoro(PomodoroPhase::focus, 1);
  p.status = PomodoroStatus::running;
  p.endsAtMs = kNow;
  struct Step {
    PomodoroPhase phase;
    std::uint32_t index;
    const char* text;
  } expected[] = {
      {PomodoroPhase::short_break, 1, "番茄钟专注完成，休息 5 分钟"},
      {PomodoroPhase::focus, 2, "休息结束，准备进入下一轮专注"},
      {PomodoroPhase::short_break, 2, "番茄钟专注完成，休息 5 分钟"},
      {PomodoroPhase::focus, 3, "休息结束，准备进入下一轮专注"},
      {PomodoroPhase::short_break, 3, "番茄钟专注完成，休息 5 分钟"},
      {PomodoroPhase::focus, 4, "休息结束，准备进入下一轮专注"},
      {PomodoroPhase::long_break, 4, "番茄钟专注完成，开始长休 15 分钟"},
      {PomodoroPhase::focus, 1, "长休结束，新一轮番茄周期就绪"},
  };
  std::int64_t now = kNow;
  for (const Step& step : expected) {
    now += 1000;
    EXPECT_EQ(pomodoro_advance(p, true, now), step.text);
    EXPECT_EQ(p.phase, step.phase);
    EXPECT_EQ(p.cycleIndex, step.index);
    // The next phase waits, idle and full.
    EXPECT_EQ(p.status, PomodoroStatus::idle);
    EXPECT_EQ(p.remainingSecs, pomodoro_phase_secs(p, p.phase));
    EXPECT_FALSE(p.endsAtMs);
    EXPECT_EQ(p.updatedAt, now);
  }
  // Four of the eight advances ended a break, and those are not counted. The total also survives
  // the reset of cycleIndex to 1.
  EXPECT_EQ(p.completedCycles, 4u);
}

TEST(PomodoroAdvance, CycleLengthIsClampedToTwoThroughEight) {
  // Number of focus phases until the long break, per stored cyclesBeforeLong.
  struct Case {
    // Values below 2 act as 2 and values above 8 act as 8, so 12 leads to the long break after
    // eight focus phases. The stored setting itself is not rewritten.
    std::uint32_t stored;
    int focus_phases;
  } cases[] = {{0, 2}, {1, 2}, {2, 2}, {5, 5}, {8, 8}, {12, 8}};
  for (const Case& c : cases) {
    PomodoroState p = pomodoro(PomodoroPhase::focus, 1, c.stored);
    int focus_phases = 0;
    // The guard ends the loop if the long break never comes. The longest case needs 8 focus phases
    // and the 7 short breaks between them, 15 advances, well under 40.
    for (int guard = 0; guard < 40 && p.phase != PomodoroPhase::long_break; ++guard) {
      if (p.phase == PomodoroPhase::focus) ++focus_phases;
      (void)pomodoro_advance(p, true, kNow);
    }
    EXPECT_EQ(focus_phases, c.focus_phases) << c.stored;
    EXPECT_EQ(p.cyclesBeforeLong, c.stored);
  }
}

TEST(PomodoroAdvance, SkippedFocusIsNotCountedAndCountingSaturates) {
  // Index 4 of 4, so the long break is next. Passing false keeps completedCycles at 0 but changes
  // neither the transition nor the text.
  PomodoroState p = pomodoro(PomodoroPhase::focus, 4);
  EXPECT_EQ(pomodoro_advance(p, false, kNow), "番茄钟专注完成，开始长休 15 分钟");
  EXPECT_EQ(p.phase, PomodoroPhase::long_break);
  EXPECT_EQ(p.completedCycles, 0u);

  PomodoroState full = pomodoro(PomodoroPhase::focus, 1);
  full.completedCycles = std::numeric_limits<std::uint32_t>::max();
  (void)pomodoro_advance(full, true, kNow);
  EXPECT_EQ(full.completedCycles, std::numeric_limits<std::uint32_t>::max());

  // A skipped short break moves the index on as its natural end would.
  PomodoroState brk = pomodoro(PomodoroPhase::short_break, 2);
  (void)pomodoro_advance(brk, false, kNow);
  EXPECT_EQ(brk.phase, PomodoroPhase::focus);
  EXPECT_EQ(brk.cycleIndex, 3u);
}

TEST(PomodoroAdvance, ToastShowsStoredMinutesWhileTheLengthIsClamped) {
  PomodoroState p = pomodoro(PomodoroPhase::focus, 1);
  p.shortBreakMins = 0;
  EXPECT_EQ(pomodoro_advance(p, true, kNow), "番茄钟专注完成，休息 0 分钟");
  EXPECT_EQ(p.remainingSecs, 60u);
}

TEST(PomodoroView, RunningFocusHasEveryKeyInOrder) {
  PomodoroState p = pomodoro(PomodoroPhase::focus, 2);
  p.status = PomodoroStatus::running;
  // This stored count is not what the view shows: a running phase with a deadline counts from
  // endsAtMs. 246.5 s rounds up to 247, progress is (1500 - 247) / 1500 = 0.8353, kept to three
  // decimals, and 247 s reads 04:07.
  p.remainingSecs = 1500;
  p.endsAtMs = kNow + 246'500;  // 246.5 s left: shown as 247
  p.completedCycles = 1;
  EXPECT_EQ(json::write(pomodoro_view_json(p, kNow)),
            R"({"phase":"focus","phaseTag":"FOCUS","phaseLabel":"专注","status":"running","label":"深度专注",)"
            R"("focusMins":25,"shortBreakMins":5,"longBreakMins":15,"cyclesBeforeLong":4,"cycleIndex":2,)"
            R"("completedCycles":1,"totalSecs":1500,"remainingSecs":247,"endsAtMs":1767225816500,)"
            R"("progress":0.835,"displayTime":"04:07","updatedAt":1})");
}

TEST(PomodoroView, RemainingTimeCases) {
  struct Case {
    const char* name;
    PomodoroState p;
    std::uint64_t remaining;
    double progress;
    const char* display;
  };
  PomodoroState paused_long = pomodoro(PomodoroPhase::focus, 1);
  paused_long.status = PomodoroStatus::paused;
  paused_long.remainingSecs = 5000;  // more than the 1500 s phase after a settings change
  PomodoroState expired = pomodoro(PomodoroPhase::short_break, 1);
  expired.status = PomodoroStatus::running;
  expired.remainingSecs = 300;
  expired.endsAtMs = kNow - 1;
  PomodoroState long_focus = pomodoro(PomodoroPhase::focus, 1);
  long_focus.focusMins = 180;
  // Minutes are not folded into hours here, unlike in the countdown display: 10800 s reads 180:00.
  long_focus.remainingSecs = 10800;
  PomodoroState running_no_deadline = pomodoro(PomodoroPhase::long_break, 1);
  running_no_deadline.status = PomodoroStatus::running;
  running_no_deadline.remainingSecs = 450;
  const Case cases[] = {
      {"paused beyond the phase", paused_long, 1500, 0.0, "25:00"},
      {"deadline passed", expired, 0, 1.0, "00:00"},
      {"180 minutes", long_focus, 10800, 0.0, "180:00"},
      {"running without deadline", running_no_deadline, 450, 0.5, "07:30"},
  };
  for (const Case& c : cases) {
    json::Json v = pomodoro_view_json(c.p, kNow);
    EXPECT_EQ(v["remainingSecs"], c.remaining) << c.name;
    EXPECT_EQ(v["progress"].get<double>(), c.progress) << c.name;
    EXPECT_EQ(v["displayTime"], c.display) << c.name;
  }
}

TEST(PomodoroView, PhaseWordsTagsAndLabels) {
  struct Case {
    PomodoroPhase phase;
    const char *word, *tag, *label;
  } cases[] = {{PomodoroPhase::focus, "focus", "FOCUS", "专注"},
               {PomodoroPhase::short_break, "short_break", "BREAK", "短休"},
               {PomodoroPhase::long_break, "long_break", "LONG BREAK", "长休"}};
  for (const Case& c : cases) {
    json::Json v = pomodoro_view_json(pomodoro(c.phase, 1), kNow);
    EXPECT_EQ(v["phase"], c.word);
    EXPECT_EQ(v["phaseTag"], c.tag);
    EXPECT_EQ(v["phaseLabel"], c.label);
    EXPECT_TRUE(v["endsAtMs"].is_null());
  }
}

// ---------------------------------------------------------------------------
// Countdowns

TEST(CountdownFormat, DisplayTexts) {
  // Below a day the text is minutes and seconds, with hours in front from 3600 s on. From 86400 s
  // it switches to days, hours and minutes and drops the seconds, so 90061 s, or 86400 + 3600 + 60
  // + 1, reads 1D 01:01. The finished flag wins over the count.
  struct Case {
    std::uint64_t secs;
    bool finished;
    const char* text;
  } cases[] = {
      {0, false, "00:00"},        {5, true, "00:00"},           {1, false, "00:01"},        {754, false, "12:34"},
      {3599, false, "59:59"},     {3600, false, "01:00:00"},    {86399, false, "23:59:59"}, {86400, false, "1D 00:00"},
      {90061, false, "1D 01:01"}, {900000, false, "10D 10:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(countdown_format_remaining(c.secs, c.finished), c.text) << c.secs;
}

TEST(CountdownView, ItemRulesForRemainingStatusAndProgress) {
  // Partial seconds round up, so a running timer with 1 ms left shows 1 and reaches 0 at its
  // deadline. Remaining is capped at the duration (2000 becomes 900), and progress is the elapsed
  // share: with 1501 of 3000 left, 1499 / 3000 rounds to 0.5. An idle timer at 0 has progress 1.0
  // without being finished.
  struct Case {
    const char* name;
    // A target takes its status from its instant: running before it, done once it is reached, and
    // running with 0 left when no instant is set.
    CountdownItem item;
    std::uint64_t remaining;
    const char* status;
    bool finished;
    // Null for targets and for a timer of zero duration, since neither has a length to divide by.
    std::optional<double> progress;  // nullopt: null
    const char* display;
  } cases[] = {
      {"running, deadline now", timer("a", CountdownStatus::running, 900, 900, kNow), 0, "done", true, 1.0, "00:00"},
      {"running, 1 ms left", timer("a", CountdownStatus::running, 900, 900, kNow + 1), 1, "running", false, 0.999,
       "00:01"},
      {"running, 1500.2 s left", timer("a", CountdownStatus::running, 3000, 3000, kNow + 1'500'200), 1501, "running",
       false, 0.5, "25:01"},
      {"running without deadline", timer("a", CountdownStatus::running, 900, 300), 300, "running", false, 0.667,
       "05:00"},
      {"idle at 0", timer("a", CountdownStatus::idle, 900, 0), 0, "idle", false, 1.0, "00:00"},
      {"paused beyond duration", timer("a", CountdownStatus::paused, 900, 2000), 900, "paused", false, 0.0, "15:00"},
      {"stored done", timer("a", CountdownStatus::done, 900, 40), 0, "done", true, 1.0, "00:00"},
      {"zero duration", timer("a", CountdownStatus::idle, 0, 0), 0, "idle", false, std::nullopt, "00:00"},
      {"target without instant", target("t", std::nullopt), 0, "running", false, std::nullopt, "00:00"},
      {"target stored paused", target("t", kNow + 90'000'000, CountdownStatus::paused), 90000, "running", false,
       std::nullopt, "1D 01:00"},
      {"target reached", target("t", kNow, CountdownStatus::idle), 0, "done", true, std::nullopt, "00:00"},
  };
  for (const Case& c : cases) {
    CountdownConfig cfg;
    cfg.items = {c.item};
    json::Json e = countdown_compute(cfg, kNow)["items"][0];
    EXPECT_EQ(e["remainingSecs"], c.remaining) << c.name;
    EXPECT_EQ(countdown_remaining_secs(c.item, kNow), c.remaining) << c.name;
    EXPECT_EQ(e["status"], c.status) << c.name;
    EXPECT_EQ(e["finished"], c.finished) << c.name;
    if (c.progress) EXPECT_EQ(e["progress"].get<double>(), *c.progress) << c.name;
    else EXPECT_TRUE(e["progress"].is_null()) << c.name;
    EXPECT_EQ(e["display"], c.display) << c.name;
  }
}

TEST(CountdownView, ProgressRoundsToThousandths) {
  CountdownConfig cfg;
  cfg.items = {timer("third", CountdownStatus::paused, 3, 2), timer("two-thirds", CountdownStatus::paused, 3, 1)};
  json::Json v = countdown_compute(cfg, kNow);
  EXPECT_EQ(json::write(v["items"][0]["progress"]), "0.333");
  EXPECT_EQ(json::write(v["items"][1]["progress"]), "0.667");
}

TEST(CountdownView, EmptyListShowsPlaceholders) {
  CountdownConfig cfg;
  cfg.activeId = "gone";
  cfg.updatedAt = 42;
  EXPECT_EQ(json::write(countdown_compute(cfg, kNow)),
            R"({"activeId":"","activeTitle":"暂无倒计时","activeDisplay":"--:--","items":[],"updatedAt":42})");
}

TEST(CountdownView, WholeViewInKeyOrder) {
  CountdownConfig cfg;
  cfg.activeId = "tea";
  cfg.updatedAt = 7;
  // The active item sits second, so it has to be found by id. By its deadline tea has 120 of 300 s
  // left, hence progress 180 / 300 = 0.6.
  cfg.items = {target("ny", kNow + 3'600'000), timer("tea", CountdownStatus::running, 300, 300, kNow + 120'000)};
  cfg.items[1].title = "泡茶";
  EXPECT_EQ(json::write(countdown_compute(cfg, kNow)),
            R"({"activeId":"tea","activeTitle":"泡茶","activeDisplay":"02:00","items":[)"
            R"({"id":"ny","title":"Target","mode":"target","targetAtMs":1767229170000,"durationSecs":0,)"
            R"("remainingSecs":3600,"endsAtMs":null,"status":"running","finished":false,"progress":null,)"
            R"("display":"01:00:00"},)"
            R"({"id":"tea","title":"泡茶","mode":"timer","targetAtMs":null,"durationSecs":300,"remainingSecs":120,)"
            R"("endsAtMs":1767225690000,"status":"running","finished":false,"progress":0.6,"display":"02:00"}],)"
            R"("updatedAt":7})");
}

TEST(CountdownView, StaleActiveIdShowsTheFirstItem) {
  CountdownConfig cfg;
  // The view falls back to the first item and reports that item's id, so activeId agrees with the
  // title and display beside it.
  cfg.activeId = "missing";
  cfg.items = {timer("first", CountdownStatus::idle, 600, 600), timer("second", CountdownStatus::idle, 60, 60)};
  json::Json v = countdown_compute(cfg, kNow);
  EXPECT_EQ(v["activeId"], "first");
  EXPECT_EQ(v["activeTitle"], "T");
  EXPECT_EQ(v["activeDisplay"], "10:00");
}

TEST(CountdownFinished, DueTimersFinishInListOrderWithTheirToasts) {
  CountdownConfig cfg;
  cfg.updatedAt = 1;
  // Two timers are due: a is 5 s late, and b falls due at this very instant. The past target gives
  // no toast, later is 1 ms away, and the paused timer has no deadline.
  cfg.items = {
      timer("a", CountdownStatus::running, 60, 60, kNow - 5000),
      target("ny", kNow - 1),
      timer("b", CountdownStatus::running, 90, 90, kNow),
      timer("later", CountdownStatus::running, 90, 90, kNow + 1),
      timer("paused", CountdownStatus::paused, 90, 30),
  };
  cfg.items[0].title = "泡茶";
  cfg.items[2].title = "会议";
  // countdown_finished_toast edits cfg in place, so the items it should leave alone need a copy
  // from before the call.
  const CountdownConfig before = cfg;

  EXPECT_EQ(countdown_finished_toast(cfg, kNow), (std::vector<std::string>{"倒计时结束：泡茶", "倒计时结束：会议"}));
  EXPECT_EQ(cfg.updatedAt, kNow);
  for (std::size_t i : {0u, 2u}) {
    EXPECT_EQ(cfg.items[i].status, CountdownStatus::done);
    EXPECT_EQ(cfg.items[i].remainingSecs, 0u);
    EXPECT_FALSE(cfg.items[i].endsAtMs);
  }
  for (std::size_t i : {1u, 3u, 4u}) EXPECT_EQ(cfg.items[i], before.items[i]) << i;

  // The tick raises each text as an "ok" toast; a later pass finishes only
  // what fell due since, so no timer is announced twice.
  EXPECT_EQ(timer_done_toast("倒计时结束：泡茶"), (Toast{"ok", "倒计时结束：泡茶", 2400}));
  EXPECT_EQ(countdown_finished_toast(cfg, kNow + 1000), (std::vector<std::string>{"倒计时结束：T"}));
  EXPECT_EQ(cfg.updatedAt, kNow + 1000);
  EXPECT_TRUE(countdown_finished_toast(cfg, kNow + 2000).empty());
  // A pass that finishes nothing leaves updatedAt where it was, so an idle tick does not make the
  // config look changed.
  EXPECT_EQ(cfg.updatedAt, kNow + 1000);
}

TEST(TimerArithmetic, ExtremeInstantsNeitherWrapNorOverflow) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(secs_until(kMin, kNow), 0u);
  // The gap is 2^64 - 1 ms, too wide for a signed difference, and its remainder of 615 ms rounds
  // up, hence the + 1.
  EXPECT_EQ(secs_until(kMax, kMin), std::numeric_limits<std::uint64_t>::max() / 1000 + 1);
  // Here the multiplication by 1000 already overflows; in the next call the product fits but
  // adding kNow does not. Both results stop at kMax.
  EXPECT_EQ(deadline_after(kNow, std::numeric_limits<std::uint64_t>::max()), kMax);
  EXPECT_EQ(deadline_after(kNow, static_cast<std::uint64_t>(kMax / 1000)), kMax);
  EXPECT_EQ(deadline_after(kNow, 11), kNow + 11'000);
  // A timer stored with a huge remaining time keeps counting down instead of
  // showing a deadline in the past.
  CountdownItem huge = timer("h", CountdownStatus::running, 900, std::numeric_limits<std::uint64_t>::max(),
                             deadline_after(kNow, std::numeric_limits<std::uint64_t>::max()));
  CountdownConfig cfg;
  cfg.items = {huge};
  EXPECT_EQ(countdown_compute(cfg, kNow)["items"][0]["status"], "running");
}

}  // namespace

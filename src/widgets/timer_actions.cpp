/*
 * Changes the stored pomodoro and countdown timers on a user's word and checks overhead settings.
 * Each apply function works inside one store mutation, reads the clock there, edits the state in
 * place and returns a view built from that same state and instant. A running timer is held as an
 * absolute deadline in endsAtMs, a paused one as remainingSecs without a deadline, and the small
 * start and pause helpers switch between the two forms. The two action functions settle timers
 * that ran out before they look at the word.
 */
#include "widgets/timer_actions.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "runtime/text.hpp"

namespace bv {

namespace {

constexpr std::uint16_t kBadRequest = 400;

// Runs `act` on a copy of the state and saves the copy whatever `act`
// decided, so the catch-up it made before a refusal is kept. A failed save
// outranks the refusal.
template <class T, class F>
ApiResult<T> mutate_and_save_always(StateStore& store, F&& act) {
  // Two results are nested: the outer one fails when the save fails, the inner one carries what
  // `act` decided. To the store a refusal is thus an ordinary return value.
  Result<ApiResult<T>> saved = store.mutate_state([&](PersistentState& s) -> ApiResult<T> { return act(s); });
  if (!saved) return internal_error(saved.error());
  return std::move(saved).value();
}

// Uses hours or minutes only when they come out even: 7200 gives 2 hours, 5400 gives 90 minutes
// and 90 stays 90 seconds.
std::string quick_timer_title(std::uint64_t secs) {
  if (secs >= 3600 && secs % 3600 == 0) return "计时 " + std::to_string(secs / 3600) + " 小时";
  if (secs % 60 != 0) return "计时 " + std::to_string(secs) + " 秒";
  return "计时 " + std::to_string(secs / 60) + " 分钟";
}

void pomodoro_start(PomodoroState& p, std::int64_t now) {
  // Starting a phase that already runs changes nothing, so its deadline is not pushed back.
  if (p.status == PomodoroStatus::running) return;
  // With no seconds left the phase begins at its full length; otherwise it goes on from what
  // remained.
  if (p.remainingSecs == 0) p.remainingSecs = pomodoro_phase_secs(p, p.phase);
  p.endsAtMs = deadline_after(now, p.remainingSecs);
  p.status = PomodoroStatus::running;
  p.updatedAt = now;
}

void pomodoro_pause(PomodoroState& p, std::int64_t now) {
  // Only a running phase has a deadline to turn back into seconds. For any other status even
  // updatedAt stays as it was.
  if (p.status != PomodoroStatus::running) return;
  // Rounded up and not limited to the phase length: "start" resumes exactly.
  if (p.endsAtMs) p.remainingSecs = secs_until(*p.endsAtMs, now);
  p.endsAtMs.reset();
  p.status = PomodoroStatus::paused;
  p.updatedAt = now;
}

// Has no early return for a running item, unlike pomodoro_start, so a second start sets a new
// deadline. An item that is done or has no seconds left begins again at durationSecs.
void countdown_start(CountdownItem& item, std::int64_t now) {
  // A running timer restarts from the stored remainingSecs.
  if (item.remainingSecs == 0 || item.status == CountdownStatus::done) item.remainingSecs = item.durationSecs;
  item.endsAtMs = deadline_after(now, item.remainingSecs);
  item.status = CountdownStatus::running;
}

void countdown_pause(CountdownItem& item, std::int64_t now) {
  if (item.status != CountdownStatus::running) return;
  // Must come before the deadline and status are changed, since the remaining time is worked out
  // from the item as it runs.
  item.remainingSecs = countdown_remaining_secs(item, now);
  item.endsAtMs.reset();
  item.status = CountdownStatus::paused;
}

// The pointer leads into c.items and is good only until that vector changes; null means no item
// has the id.
CountdownItem* find_item(CountdownConfig& c, std::string_view id) {
  auto it = std::find_if(c.items.begin(), c.items.end(), [&](const CountdownItem& i) { return i.id == id; });
  return it == c.items.end() ? nullptr : &*it;
}

// Starts the item with the target id, or a new one at the front of the list. The length is checked
// before the first write, so a refusal leaves the list alone.
std::optional<ApiError> quick_start(CountdownConfig& c, std::int64_t now, const std::optional<std::string>& id,
                                    std::optional<std::uint64_t> durationSecs,
                                    const std::optional<std::string>& title) {
  // A missing length means 900 seconds, which is 15 minutes. Both bounds are allowed values, and
  // 604'800 seconds are 7 days.
  const std::uint64_t secs = durationSecs.value_or(900);
  if (secs < 10 || secs > 604'800) return ApiError{kBadRequest, "快速计时时长需在 10 秒 ~ 7 天之间"};
  std::string name;
  if (title) name = std::string(trim_unicode_space(*title));
  // A title of white space alone trims to nothing and gets the generated name, as a missing one
  // does.
  if (name.empty()) name = quick_timer_title(secs);
  // The id is taken exactly as sent, an empty one too.
  const std::string target = id.value_or("cd-quick");

  CountdownItem* item = find_item(c, target);
  if (!item) {
    // Makes room before the insert: a list of six loses its last item and ends at six again, while
    // a list of five grows to six.
    if (c.items.size() > 5) c.items.pop_back();
    c.items.insert(c.items.begin(), CountdownItem{});
    // Taken again after the insert, because the lookup gave null and the new item now sits at the
    // front.
    item = &c.items.front();
    item->id = target;
  }
  // An existing item keeps its place, a target countdown becoming a timer.
  item->title = std::move(name);
  item->mode = CountdownMode::timer;
  item->status = CountdownStatus::running;
  item->targetAtMs.reset();
  item->durationSecs = secs;
  item->remainingSecs = secs;
  item->endsAtMs = deadline_after(now, secs);
  c.activeId = target;
  return std::nullopt;
}

std::optional<ApiError> countdown_command(CountdownConfig& c, std::int64_t now, const std::optional<std::string>& id,
                                          std::string_view action) {
  // An empty id falls back to the active item here, whereas quick_start uses it literally.
  const std::string target = id && !id->empty() ? *id : c.activeId;
  CountdownItem* item = find_item(c, target);
  // The missing item is reported before an unknown word.
  if (!item) return ApiError{kBadRequest, "倒计时项不存在"};
  // Handled before the mode check, so a target countdown can be selected although it cannot be
  // started or paused.
  if (action == "select") {
    c.activeId = target;
    return std::nullopt;
  }
  if (item->mode == CountdownMode::target) return ApiError{kBadRequest, "目标日期倒计时不支持启停操作"};
  if (action == "start") {
    countdown_start(*item, now);
  } else if (action == "pause") {
    countdown_pause(*item, now);
  } else if (action == "reset") {
    // Also stops a running item: the full length is put back and waits for the next start.
    item->remainingSecs = item->durationSecs;
    item->endsAtMs.reset();
    item->status = CountdownStatus::idle;
  } else if (action == "toggle") {
    if (item->status == CountdownStatus::running) countdown_pause(*item, now);
    else countdown_start(*item, now);
  } else {
    return ApiError{kBadRequest, "不支持的倒计时动作「" + std::string(action) +
                                     "」（start / pause / toggle / reset / select / quick_start）"};
  }
  // Reached only by an accepted word, so a refused one does not move the selection.
  c.activeId = target;
  return std::nullopt;
}

}  // namespace

ApiResult<PomodoroActionDone> apply_pomodoro_action(StateStore& store, const Clock& clock, std::string_view action) {
  return mutate_and_save_always<PomodoroActionDone>(store, [&](PersistentState& s) -> ApiResult<PomodoroActionDone> {
    // Read under the lock, so stamps follow the order in which changes land.
    const std::int64_t now = clock.now_ms();
    PomodoroState& p = s.pomodoro;
    // A phase that ran out ends with its completion counted and no toast; the
    // word then acts on the next phase.
    if (p.status == PomodoroStatus::running && p.endsAtMs && now >= *p.endsAtMs) (void)pomodoro_advance(p, true, now);

    std::string_view word = action;
    // Resolved after the catch-up, so toggle follows the status the timer has now and not the one
    // last stored.
    if (word == "toggle") word = p.status == PomodoroStatus::running ? "pause" : "start";

    std::optional<Toast> toast;
    if (word == "start") {
      pomodoro_start(p, now);
    } else if (word == "pause") {
      pomodoro_pause(p, now);
    } else if (word == "reset") {
      p.status = PomodoroStatus::idle;
      p.remainingSecs = pomodoro_phase_secs(p, p.phase);
      p.endsAtMs.reset();
      p.updatedAt = now;
    } else if (word == "skip") {
      // The text that pomodoro_advance returns becomes the toast; the catch-up above makes the
      // same call but discards its text.
      toast = Toast{"info", pomodoro_advance(p, false, now), kTimerToastMs};
    } else {
      return ApiError{kBadRequest,
                      "不支持的番茄钟动作「" + std::string(action) + "」（start / pause / toggle / reset / skip）"};
    }
    // The view uses the same instant as the change, so a phase just started shows its full
    // remaining time.
    return PomodoroActionDone{pomodoro_view_json(p, now), std::move(toast)};
  });
}

ApiResult<json::Json> apply_countdown_action(StateStore& store, const Clock& clock,
                                             const std::optional<std::string>& id, std::string_view action,
                                             std::optional<std::uint64_t> durationSecs,
                                             const std::optional<std::string>& title) {
  return mutate_and_save_always<json::Json>(store, [&](PersistentState& s) -> ApiResult<json::Json> {
    const std::int64_t now = clock.now_ms();
    CountdownConfig& c = s.countdown;
    // Timers that ran out are stored as done, silently: the toast belongs to
    // the persistence tick that finds them first.
    (void)countdown_finished_toast(c, now);

    // quick_start is split off because it may create its item, while the other words need one that
    // exists. It alone receives the length and title.
    std::optional<ApiError> refused =
        action == "quick_start" ? quick_start(c, now, id, durationSecs, title) : countdown_command(c, now, id, action);
    if (refused) return std::move(*refused);
    // A refused command has returned by now, so this stamp marks accepted ones only.
    c.updatedAt = now;
    return countdown_compute(c, now);
  });
}

ApiResult<json::Json> apply_pomodoro_settings(StateStore& store, const Clock& clock,
                                              const PomodoroSettingsPatch& patch) {
  return mutate_and_save_always<json::Json>(store, [&](PersistentState& s) -> ApiResult<json::Json> {
    const std::int64_t now = clock.now_ms();
    PomodoroState& p = s.pomodoro;
    // Checks one optional length and writes it at once. An absent value passes and leaves the
    // field alone; both 1 and max are accepted.
    const auto minutes = [](std::optional<std::uint32_t> given, std::uint32_t max, std::uint32_t& field,
                            const char* refusal) -> std::optional<ApiError> {
      if (!given) return std::nullopt;
      if (*given < 1 || *given > max) return ApiError{kBadRequest, refusal};
      field = *given;
      return std::nullopt;
    };
    if (auto e = minutes(patch.focusMins, 180, p.focusMins, "专注时长需在 1 ~ 180 分钟之间")) return *e;
    if (auto e = minutes(patch.shortBreakMins, 60, p.shortBreakMins, "短休息时长需在 1 ~ 60 分钟之间")) return *e;
    if (auto e = minutes(patch.longBreakMins, 90, p.longBreakMins, "长休息时长需在 1 ~ 90 分钟之间")) return *e;
    if (patch.cyclesBeforeLong) {
      const std::uint32_t n = *patch.cyclesBeforeLong;
      if (n < 2 || n > 8) return ApiError{kBadRequest, "长休周期需在 2 ~ 8 轮之间"};
      p.cyclesBeforeLong = n;
      // Keeps the current round within the new cycle: round 6 with a cycle cut to 4 becomes round
      // 4.
      p.cycleIndex = std::clamp<std::uint32_t>(p.cycleIndex, 1, n);
    }
    if (patch.label) {
      // The limits apply to the trimmed text, so outer white space does not count towards the 24
      // characters. A label of white space alone is stored empty.
      const std::string_view label = trim_unicode_space(*patch.label);
      if (count_chars(label) > 24) return ApiError{kBadRequest, "专注标签不能超过 24 个字符"};
      if (has_control_char(label)) return ApiError{kBadRequest, "专注标签不能包含控制字符"};
      p.label = std::string(label);
    }
    // An idle phase has no progress to protect, so it takes its length from the fields just
    // written; this must therefore follow them.
    if (p.status == PomodoroStatus::idle) {
      p.remainingSecs = pomodoro_phase_secs(p, p.phase);
      p.endsAtMs.reset();
    }
    p.updatedAt = now;
    return pomodoro_view_json(p, now);
  });
}

Status validate_overhead_config(const OverheadConfig& o) {
  constexpr int kMinPitch = 14;
  constexpr int kMaxPitch = 55;
  // The finite check is needed because NaN compares false with both bounds and would otherwise
  // pass. The bounds themselves, 14 and 55, are accepted.
  if (!std::isfinite(o.minPitchDeg) || o.minPitchDeg < kMinPitch || o.minPitchDeg > kMaxPitch)
    return Error("头顶内容仰角阈值必须在 " + std::to_string(kMinPitch) + "..=" + std::to_string(kMaxPitch) + " 度之间");
  // Compares whole words with exact case, so "Low" is refused where "low" passes.
  const auto one_of = [](const std::string& w, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), w) != words.end();
  };
  if (!one_of(o.meteorDensity, {"low", "normal", "shower"})) return Error("流星密度必须是 low、normal 或 shower");
  if (!one_of(o.ufoBeamMode, {"auto", "always", "hover"})) return Error("UFO 光束模式必须是 auto、always 或 hover");
  if (!one_of(o.ufoAbductTarget, {"cow", "pine", "orb", "random"}))
    return Error("UFO 吸附目标必须是 cow、pine、orb 或 random");
  // Zero is accepted; only values below it are refused.
  if (o.beamTriggerAt < 0) return Error("吸附触发时间戳不能为负数");
  return ok_status();
}

}  // namespace bv

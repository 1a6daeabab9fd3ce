#include "widgets/countdown.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "runtime/text.hpp"
#include "storage/record_words.hpp"

namespace bv {

namespace {

std::string word_of(auto e) { return std::string(json::enum_word(e)); }

// At least two digits, as the displays want them.
std::string two_digits(std::uint64_t n) { return n < 10 ? "0" + std::to_string(n) : std::to_string(n); }

// Rounds a fraction in 0..1 to three decimals, halves away from zero.
double thousandths(double fraction) { return std::round(std::min(fraction, 1.0) * 1000.0) / 1000.0; }

json::Json optional_ms(const std::optional<std::int64_t>& ms) { return ms ? json::Json(*ms) : json::Json(nullptr); }

}  // namespace

std::uint64_t secs_until(std::int64_t at_ms, std::int64_t now_ms) {
  if (at_ms <= now_ms) return 0;
  // Unsigned, so that a far-off instant minus an early now cannot overflow.
  const std::uint64_t ms = static_cast<std::uint64_t>(at_ms) - static_cast<std::uint64_t>(now_ms);
  return ms / 1000 + (ms % 1000 != 0 ? 1 : 0);
}

std::int64_t deadline_after(std::int64_t now_ms, std::uint64_t secs) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (secs > static_cast<std::uint64_t>(kMax / 1000)) return kMax;
  const std::int64_t ms = static_cast<std::int64_t>(secs) * 1000;
  return now_ms > kMax - ms ? kMax : now_ms + ms;
}

// ---------------------------------------------------------------------------
// Pomodoro

std::uint64_t pomodoro_phase_secs(const PomodoroState& p, PomodoroPhase phase) {
  std::uint32_t mins = 0;
  switch (phase) {
    case PomodoroPhase::focus: mins = std::clamp<std::uint32_t>(p.focusMins, 1, 180); break;
    case PomodoroPhase::short_break: mins = std::clamp<std::uint32_t>(p.shortBreakMins, 1, 60); break;
    case PomodoroPhase::long_break: mins = std::clamp<std::uint32_t>(p.longBreakMins, 1, 90); break;
  }
  return std::uint64_t{mins} * 60;
}

std::uint32_t pomodoro_cycle_length(const PomodoroState& p) {
  return std::clamp<std::uint32_t>(p.cyclesBeforeLong, 2, 8);
}

std::string pomodoro_advance(PomodoroState& p, bool count_completion, std::int64_t now_ms) {
  const std::uint32_t n = pomodoro_cycle_length(p);
  std::string text;
  switch (p.phase) {
    case PomodoroPhase::short_break:
      p.phase = PomodoroPhase::focus;
      p.cycleIndex = p.cycleIndex % n + 1;
      text = "休息结束，准备进入下一轮专注";
      break;
    case PomodoroPhase::long_break:
      p.phase = PomodoroPhase::focus;
      p.cycleIndex = 1;
      text = "长休结束，新一轮番茄周期就绪";
      break;
    case PomodoroPhase::focus:
      if (count_completion && p.completedCycles < std::numeric_limits<std::uint32_t>::max()) ++p.completedCycles;
      if (p.cycleIndex < n) {
        p.phase = PomodoroPhase::short_break;
        text = "番茄钟专注完成，休息 " + std::to_string(p.shortBreakMins) + " 分钟";
      } else {
        p.phase = PomodoroPhase::long_break;
        text = "番茄钟专注完成，开始长休 " + std::to_string(p.longBreakMins) + " 分钟";
      }
      break;
  }
  // The next phase waits, idle and full, for the next "start".
  p.status = PomodoroStatus::idle;
  p.remainingSecs = pomodoro_phase_secs(p, p.phase);
  p.endsAtMs.reset();
  p.updatedAt = now_ms;
  return text;
}

json::Json pomodoro_view_json(const PomodoroState& p, std::int64_t now_ms) {
  const std::uint64_t total = pomodoro_phase_secs(p, p.phase);
  std::uint64_t remaining = p.remainingSecs;
  if (p.status == PomodoroStatus::running && p.endsAtMs) remaining = secs_until(*p.endsAtMs, now_ms);
  // A paused phase may hold more than a since-shortened phase length.
  remaining = std::min(remaining, total);
  const double progress = thousandths(static_cast<double>(total - remaining) / static_cast<double>(total));

  const char* tag = "FOCUS";
  const char* label = "专注";
  if (p.phase == PomodoroPhase::short_break) {
    tag = "BREAK";
    label = "短休";
  } else if (p.phase == PomodoroPhase::long_break) {
    tag = "LONG BREAK";
    label = "长休";
  }

  json::Json v = json::Json::object();
  v["phase"] = word_of(p.phase);
  v["phaseTag"] = tag;
  v["phaseLabel"] = label;
  v["status"] = word_of(p.status);
  v["label"] = p.label;
  v["focusMins"] = p.focusMins;
  v["shortBreakMins"] = p.shortBreakMins;
  v["longBreakMins"] = p.longBreakMins;
  v["cyclesBeforeLong"] = p.cyclesBeforeLong;
  v["cycleIndex"] = p.cycleIndex;
  v["completedCycles"] = p.completedCycles;
  v["totalSecs"] = total;
  v["remainingSecs"] = remaining;
  v["endsAtMs"] = optional_ms(p.endsAtMs);
  v["progress"] = progress;
  v["displayTime"] = two_digits(remaining / 60) + ":" + two_digits(remaining % 60);
  v["updatedAt"] = p.updatedAt;
  return v;
}

// ---------------------------------------------------------------------------
// Countdowns

namespace {

bool countdown_finished(const CountdownItem& item, std::int64_t now_ms) {
  if (item.mode == CountdownMode::target) return item.targetAtMs && now_ms >= *item.targetAtMs;
  switch (item.status) {
    case CountdownStatus::done: return true;
    case CountdownStatus::running: return item.endsAtMs && now_ms >= *item.endsAtMs;
    case CountdownStatus::idle:
    case CountdownStatus::paused: return false;
  }
  return false;
}

// The status clients see: a target countdown and a running timer show as
// done from their instant on, before anything is stored.
std::string shown_status(const CountdownItem& item, bool finished) {
  if (item.mode == CountdownMode::target || item.status == CountdownStatus::running ||
      item.status == CountdownStatus::done)
    return finished ? "done" : "running";
  return word_of(item.status);
}

json::Json countdown_progress(const CountdownItem& item, std::uint64_t remaining) {
  if (item.mode == CountdownMode::target || item.durationSecs == 0) return nullptr;
  const std::uint64_t d = item.durationSecs;
  const std::uint64_t r = std::min(d, remaining);
  const double p = thousandths(static_cast<double>(d - r) / static_cast<double>(d));
  if (!std::isfinite(p)) return nullptr;
  return p;
}

}  // namespace

std::uint64_t countdown_remaining_secs(const CountdownItem& item, std::int64_t now_ms) {
  if (item.mode == CountdownMode::target) return item.targetAtMs ? secs_until(*item.targetAtMs, now_ms) : 0;
  if (item.status == CountdownStatus::running && item.endsAtMs) return secs_until(*item.endsAtMs, now_ms);
  if (item.status == CountdownStatus::done) return 0;
  return std::min(item.durationSecs, item.remainingSecs);
}

std::vector<std::string> countdown_finished_toast(CountdownConfig& c, std::int64_t now_ms) {
  std::vector<std::string> texts;
  for (CountdownItem& item : c.items) {
    if (item.mode != CountdownMode::timer || item.status != CountdownStatus::running || !item.endsAtMs ||
        now_ms < *item.endsAtMs)
      continue;
    item.status = CountdownStatus::done;
    item.remainingSecs = 0;
    item.endsAtMs.reset();
    c.updatedAt = now_ms;
    texts.push_back("倒计时结束：" + item.title);
  }
  return texts;
}

std::string countdown_format_remaining(std::uint64_t secs, bool finished) {
  if (finished || secs == 0) return "00:00";
  const std::uint64_t days = secs / 86400;
  const std::uint64_t hours = secs % 86400 / 3600;
  const std::uint64_t minutes = secs % 3600 / 60;
  const std::uint64_t seconds = secs % 60;
  if (days > 0) return std::to_string(days) + "D " + two_digits(hours) + ":" + two_digits(minutes);
  if (hours > 0) return two_digits(hours) + ":" + two_digits(minutes) + ":" + two_digits(seconds);
  return two_digits(minutes) + ":" + two_digits(seconds);
}

json::Json countdown_compute(const CountdownConfig& c, std::int64_t now_ms) {
  json::Json v = json::Json::object();
  const CountdownItem* active = nullptr;
  for (const CountdownItem& item : c.items)
    if (item.id == c.activeId) {
      active = &item;
      break;
    }
  // A stale activeId shows the first item.
  if (!active && !c.items.empty()) active = &c.items.front();

  if (active) {
    const bool finished = countdown_finished(*active, now_ms);
    v["activeId"] = active->id;
    v["activeTitle"] = active->title;
    v["activeDisplay"] = countdown_format_remaining(countdown_remaining_secs(*active, now_ms), finished);
  } else {
    v["activeId"] = "";
    v["activeTitle"] = "暂无倒计时";
    v["activeDisplay"] = "--:--";
  }

  json::Json items = json::Json::array();
  for (const CountdownItem& item : c.items) {
    const std::uint64_t remaining = countdown_remaining_secs(item, now_ms);
    const bool finished = countdown_finished(item, now_ms);
    json::Json e = json::Json::object();
    e["id"] = item.id;
    e["title"] = item.title;
    e["mode"] = word_of(item.mode);
    e["targetAtMs"] = optional_ms(item.targetAtMs);
    e["durationSecs"] = item.durationSecs;
    e["remainingSecs"] = remaining;
    e["endsAtMs"] = optional_ms(item.endsAtMs);
    e["status"] = shown_status(item, finished);
    e["finished"] = finished;
    e["progress"] = countdown_progress(item, remaining);
    e["display"] = countdown_format_remaining(remaining, finished);
    items.push_back(std::move(e));
  }
  v["items"] = std::move(items);
  v["updatedAt"] = c.updatedAt;
  return v;
}

Status validate_countdown_config(const CountdownConfig& c) {
  constexpr std::size_t kMaxItems = 6;
  if (c.items.size() > kMaxItems) return Error("倒计时最多 " + std::to_string(kMaxItems) + " 项");
  const auto id_byte = [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
  };
  for (std::size_t k = 0; k < c.items.size(); ++k) {
    const CountdownItem& item = c.items[k];
    const std::string_view id = trim_unicode_space(item.id);
    if (id.empty() || id.size() > 32 || !std::all_of(id.begin(), id.end(), id_byte))
      return Error("倒计时 ID「" + item.id + "」无效");
    const std::string_view title = trim_unicode_space(item.title);
    const std::size_t chars = count_chars(title);
    if (chars < 1 || chars > 24 || has_control_char(title)) return Error("倒计时标题需为 1 ~ 24 个有效字符");
    if (item.mode == CountdownMode::target && !item.targetAtMs)
      return Error("目标倒计时「" + std::string(title) + "」缺少目标时间");
    if (item.mode == CountdownMode::timer && (item.durationSecs < 10 || item.durationSecs > 604'800))
      return Error("定时倒计时「" + std::string(title) + "」时长需在 10 秒 ~ 7 天之间");
    for (std::size_t j = 0; j < k; ++j)
      if (c.items[j].id == item.id) return Error("倒计时 ID「" + item.id + "」重复");
  }
  return ok_status();
}

void fix_countdown_active_id(CountdownConfig& c) {
  for (const CountdownItem& item : c.items)
    if (item.id == c.activeId) return;
  c.activeId = c.items.empty() ? std::string() : c.items.front().id;
}

}  // namespace bv

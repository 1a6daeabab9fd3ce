#include "server/commands/screen_rules.hpp"

#include <cmath>
#include <cstdio>
#include <optional>

namespace bv {

namespace {

constexpr std::size_t kMaxScreens = 24;
constexpr std::size_t kMaxTitleChars = 24;
constexpr std::size_t kMaxNoteChars = 400;
constexpr double kToleranceDeg = 0.001;
constexpr double kDegPerRad = 57.29577951308232;

// Unicode scalar values of well-formed UTF-8 (the JSON reader only lets
// well-formed text in).
std::size_t char_count(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool valid_screen_id(const std::string& id) {
  if (id.empty() || id.size() > 32) return false;
  for (unsigned char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

bool within(double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; }

std::string quoted(const std::string& id) { return "「" + id + "」"; }

// The kind rules: which of the four optional fields the kind needs, and that
// the others are absent.
std::optional<std::string> kind_fault(const Screen& s, std::size_t deck_pages, const std::set<std::string>& installed) {
  const std::string name = quoted(s.id);
  if (s.kind == ScreenKind::deck) {
    if (!s.deckPageIndex || *s.deckPageIndex >= deck_pages)
      return "Deck 屏" + name + "需绑定有效的 Deck 页（0 ~ " + std::to_string(deck_pages ? deck_pages - 1 : 0) + "）";
  } else if (s.deckPageIndex) {
    return "屏幕" + name + "不是 Deck 屏，deckPageIndex 必须为 null";
  }
  if (s.kind == ScreenKind::note) {
    if (!s.noteText) return "便签屏" + name + "需填写 noteText";
    if (char_count(*s.noteText) > kMaxNoteChars)
      return "便签屏" + name + "的文字不能超过 " + std::to_string(kMaxNoteChars) + " 个字符";
  } else if (s.noteText) {
    return "屏幕" + name + "不是便签屏，noteText 必须为 null";
  }
  if (s.kind == ScreenKind::custom) {
    if (!s.customId) return "自定义屏" + name + "需填写 customId";
    if (!installed.contains(*s.customId)) return "自定义屏" + name + "引用的屏幕包" + quoted(*s.customId) + "未安装";
  } else if (s.customId) {
    return "屏幕" + name + "不是自定义屏，customId 必须为 null";
  }
  if (s.kind == ScreenKind::status) {
    if (!s.widgets) return "状态屏" + name + "需填写 widgets";
    std::set<ScreenWidget> seen;
    for (ScreenWidget w : *s.widgets)
      if (!seen.insert(w).second) return "状态屏" + name + "的显示项不能重复";
  } else if (s.widgets) {
    return "屏幕" + name + "不是状态屏，widgets 必须为 null";
  }
  return std::nullopt;
}

std::optional<std::string> screen_fault(const Screen& s, const LayoutConfig& l, std::size_t deck_pages,
                                        const std::set<std::string>& installed) {
  const std::string name = quoted(s.id);
  if (!valid_screen_id(s.id)) return "屏幕 ID" + name + "无效：只能使用 1~32 位小写字母、数字或 -";
  if (s.title && char_count(*s.title) > kMaxTitleChars)
    return "屏幕" + name + "的标题不能超过 " + std::to_string(kMaxTitleChars) + " 个字符";
  if (!within(s.yawDeg, -170.0, 170.0)) return "屏幕" + name + "的水平角需在 -170° ~ 170° 之间";
  if (!within(s.pitchDeg, -60.0, 60.0)) return "屏幕" + name + "的俯仰角需在 -60° ~ 60° 之间";
  if (!within(s.distanceM, 0.8, 4.0)) return "屏幕" + name + "的距离需在 0.8 ~ 4.0 米之间";
  if (!within(s.widthM, 0.2, 2.0)) return "屏幕" + name + "的宽度需在 0.2 ~ 2.0 米之间";
  if (!within(s.heightM, 0.1, 1.5)) return "屏幕" + name + "的高度需在 0.1 ~ 1.5 米之间";
  if (auto fault = kind_fault(s, deck_pages, installed)) return fault;

  const double half_w = std::atan(s.widthM * 0.5 / s.distanceM) * kDegPerRad;
  const double half_h = std::atan(s.heightM * 0.5 / s.distanceM) * kDegPerRad;
  const double yaw_lo = s.yawDeg - half_w, yaw_hi = s.yawDeg + half_w;
  const double pitch_lo = s.pitchDeg - half_h, pitch_hi = s.pitchDeg + half_h;
  if (!(yaw_lo >= -l.fovYawMaxDeg - kToleranceDeg && yaw_hi <= l.fovYawMaxDeg + kToleranceDeg))
    return "屏幕" + name + "水平范围 [" + format_degrees(yaw_lo) + ", " + format_degrees(yaw_hi) + "] 超出视野上限 ±" +
           format_degrees(l.fovYawMaxDeg) + "°";
  if (!(pitch_lo >= -l.fovPitchMaxDeg - kToleranceDeg && pitch_hi <= l.fovPitchMaxDeg + kToleranceDeg))
    return "屏幕" + name + "俯仰范围 [" + format_degrees(pitch_lo) + ", " + format_degrees(pitch_hi) +
           "] 超出视野上限 ±" + format_degrees(l.fovPitchMaxDeg) + "°";

  const double hy = l.centerClearHalfYawDeg, pm = l.centerClearPitchMinDeg, pM = l.centerClearPitchMaxDeg;
  const bool zone = hy > 0 && pM > pm;
  if (zone && yaw_lo < hy - kToleranceDeg && yaw_hi > -hy + kToleranceDeg && pitch_lo < pM - kToleranceDeg &&
      pitch_hi > pm + kToleranceDeg)
    return "屏幕" + name + "不能遮挡正前方净空区（水平 ±" + format_degrees(hy) + "°、俯仰 " + format_degrees(pm) +
           "° ~ " + format_degrees(pM) + "°）";
  return std::nullopt;
}

}  // namespace

std::string format_degrees(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  std::string out = buf;
  if (out.size() >= 2 && out.compare(out.size() - 2, 2, ".0") == 0) out.resize(out.size() - 2);
  return out;
}

Status validate_screens(const std::vector<Screen>& screens, const LayoutConfig& layout, std::size_t deck_pages,
                        const std::set<std::string>& installed_ids) {
  if (screens.size() > kMaxScreens) return Error("最多只能配置 " + std::to_string(kMaxScreens) + " 块屏幕");
  std::set<std::string> ids;
  for (const Screen& s : screens) {
    if (auto fault = screen_fault(s, layout, deck_pages, installed_ids)) return Error(*fault);
    if (!ids.insert(s.id).second) return Error("屏幕 ID" + quoted(s.id) + "重复");
  }
  return ok_status();
}

}  // namespace bv

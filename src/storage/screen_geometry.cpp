#include "storage/screen_geometry.hpp"

#include "storage/layout_limits.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <utility>

namespace bv {
namespace {

constexpr double kDistMin = 0.8, kDistMax = 4.0, kDistDefault = 2.0;
constexpr double kWidthMin = 0.2, kWidthMax = 2.0, kWidthDefault = 0.8;
constexpr double kHeightMin = 0.1, kHeightMax = 1.5, kHeightDefault = 0.4;

// Slack for ranges that are empty only through rounding noise.
constexpr double kEps = 1e-9;

double to_rad(double deg) { return deg * (std::numbers::pi / 180.0); }
double to_deg(double rad) { return rad * (180.0 / std::numbers::pi); }

// Angular half-extent, in degrees, of a flat length seen face-on at distance d.
double half_angle_deg(double size, double d) { return to_deg(std::atan(size / 2.0 / d)); }

double clamp_or(double v, double lo, double hi, double fallback) {
  return std::isfinite(v) ? std::clamp(v, lo, hi) : fallback;
}

double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

double working_fov_yaw(double v) { return clamp_or(v, 20.0, 170.0, 60.0); }
double working_fov_pitch(double v) { return clamp_or(v, 8.0, 60.0, 30.0); }

struct Range {
  double lo;
  double hi;
};

// A range reversed only by rounding noise collapses to its midpoint; one
// reversed by more is no range at all.
std::optional<Range> usable(Range r) {
  if (r.lo - r.hi > kEps) return std::nullopt;
  if (r.lo > r.hi) {
    const double mid = (r.lo + r.hi) / 2.0;
    return Range{mid, mid};
  }
  return r;
}

// Largest size, rounded down to whole millimetres, that fits an angular span
// at distance d. From a half-angle of 90° on the tangent no longer measures a
// span in front of the wearer, so only the size-table cap applies.
double band_capacity(double spanDeg, double d, double cap) {
  const double half = spanDeg / 2.0;
  const double raw = half >= 90.0 ? cap : std::clamp(2.0 * d * std::tan(to_rad(half)) - 0.0001, 0.0, cap);
  return std::floor(raw * 1000.0) / 1000.0;
}

// Shrinks the screen to the free band around the zone that keeps most of it;
// false when no band can hold a screen of the minimum size.
bool shrink_to_free_band(Screen& s, double fy, double fp, double hy, double pm, double pM) {
  struct Band {
    double width;
    double height;
  };
  const Band bands[] = {
      {std::max(fy - hy, 0.0), 2.0 * fp},  // beside
      {2.0 * fy, std::max(fp - pM, 0.0)},  // above
      {2.0 * fy, std::max(fp + pm, 0.0)},  // below
  };
  const double d = s.distanceM;
  std::optional<double> bestScore;
  double bestW = 0.0, bestH = 0.0;
  for (const Band& b : bands) {
    if (!(b.width > 0.0) || !(b.height > 0.0)) continue;
    const double capW = band_capacity(b.width, d, kWidthMax);
    const double capH = band_capacity(b.height, d, kHeightMax);
    if (capW < kWidthMin || capH < kHeightMin) continue;
    // Each dimension shrinks on its own: a flat band should not cost the
    // screen its width as well.
    const double newW = std::clamp(std::min(capW, s.widthM), kWidthMin, kWidthMax);
    const double newH = std::clamp(std::min(capH, s.heightM), kHeightMin, kHeightMax);
    const double score = 10.0 * std::min(newW / s.widthM, newH / s.heightM) + newW * newH;
    if (!bestScore || score > *bestScore) {
      bestScore = score;
      bestW = newW;
      bestH = newH;
    }
  }
  if (!bestScore) return false;
  s.widthM = bestW;
  s.heightM = bestH;
  return true;
}

}  // namespace

void fit_screen_to_fov(Screen& s, double fovYawMaxDeg, double fovPitchMaxDeg) {
  s.distanceM = clamp_or(s.distanceM, kDistMin, kDistMax, kDistDefault);
  s.widthM = clamp_or(s.widthM, kWidthMin, kWidthMax, kWidthDefault);
  s.heightM = clamp_or(s.heightM, kHeightMin, kHeightMax, kHeightDefault);

  const double fy = working_fov_yaw(fovYawMaxDeg);
  const double fp = working_fov_pitch(fovPitchMaxDeg);
  const double d = s.distanceM;

  // tan(fy) turns negative past 90°; there the field of view no longer limits
  // the width and only the size table does.
  const double limitW = fy >= 90.0 ? kWidthMax : std::clamp(2.0 * d * std::tan(to_rad(fy)), kWidthMin, kWidthMax);
  const double limitH = std::clamp(2.0 * d * std::tan(to_rad(fp)), kHeightMin, kHeightMax);

  if (s.widthM > limitW || s.heightM > limitH) {
    const double kW = s.widthM > limitW ? limitW / s.widthM : 1.0;
    const double kH = s.heightM > limitH ? limitH / s.heightM : 1.0;
    const double k = std::min(kW, kH);  // one factor for both keeps the aspect ratio
    s.widthM = std::clamp(s.widthM * k, kWidthMin, limitW);
    s.heightM = std::clamp(s.heightM * k, kHeightMin, limitH);
  }

  const double bY = std::max(fy - half_angle_deg(s.widthM, d), 0.0);
  const double bP = std::max(fp - half_angle_deg(s.heightM, d), 0.0);
  s.yawDeg = std::clamp(finite_or_zero(s.yawDeg), -bY, bY);
  s.pitchDeg = std::clamp(finite_or_zero(s.pitchDeg), -bP, bP);
}

bool move_screen_out_of_center_clear(Screen& s, double fy, double fp, double hy, double pm, double pM) {
  const double hw = half_angle_deg(s.widthM, s.distanceM);
  const double hh = half_angle_deg(s.heightM, s.distanceM);

  enum class Axis { yaw, pitch };
  struct Region {
    Range yaw;
    Range pitch;
    Axis axis;
    bool roundUp;  // always away from the zone, so a rounded spot never touches it
  };
  const Region regions[] = {
      {{hw - fy, -hy - hw}, {hh - fp, fp - hh}, Axis::yaw, false},   // left
      {{hy + hw, fy - hw}, {hh - fp, fp - hh}, Axis::yaw, true},     // right
      {{hw - fy, fy - hw}, {pM + hh, fp - hh}, Axis::pitch, true},   // above
      {{hw - fy, fy - hw}, {hh - fp, pm - hh}, Axis::pitch, false},  // below
  };

  std::optional<double> bestDist;
  double bestYaw = 0.0, bestPitch = 0.0;
  for (const Region& r : regions) {
    const auto yr = usable(r.yaw);
    const auto pr = usable(r.pitch);
    if (!yr || !pr) continue;

    double yaw = std::clamp(s.yawDeg, yr->lo, yr->hi);
    double pitch = std::clamp(s.pitchDeg, pr->lo, pr->hi);

    // Whole degrees keep placements tidy, but never at the price of leaving
    // the region.
    double& c = r.axis == Axis::yaw ? yaw : pitch;
    const Range& cr = r.axis == Axis::yaw ? *yr : *pr;
    const double rounded = r.roundUp ? std::ceil(c) : std::floor(c);
    if (rounded >= cr.lo - kEps && rounded <= cr.hi + kEps) c = std::clamp(rounded, cr.lo, cr.hi);

    const double dist = std::hypot(yaw - s.yawDeg, pitch - s.pitchDeg);
    // Near-ties go to the earlier region, so the result does not flip on noise.
    if (!bestDist || dist < *bestDist - kEps) {
      bestDist = dist;
      bestYaw = yaw;
      bestPitch = pitch;
    }
  }
  if (!bestDist) return false;
  s.yawDeg = bestYaw;
  s.pitchDeg = bestPitch;
  return true;
}

void normalize_screen(Screen& s, const LayoutConfig& layout) {
  fit_screen_to_fov(s, layout.fovYawMaxDeg, layout.fovPitchMaxDeg);

  const double zHalf = layout.centerClearHalfYawDeg;
  const double zMin = layout.centerClearPitchMinDeg;
  const double zMax = layout.centerClearPitchMaxDeg;
  if (zHalf <= 0.0 || zMin >= zMax) return;

  // Strict: a screen whose edge lies on the zone's edge leaves it free.
  const double hw = half_angle_deg(s.widthM, s.distanceM);
  const double hh = half_angle_deg(s.heightM, s.distanceM);
  const bool overlaps =
      zHalf > s.yawDeg - hw && s.yawDeg + hw > -zHalf && zMax > s.pitchDeg - hh && s.pitchDeg + hh > zMin;
  if (!overlaps) return;

  // Bounds chosen so that every range built from them is well formed.
  const double fy = working_fov_yaw(layout.fovYawMaxDeg);
  const double fp = working_fov_pitch(layout.fovPitchMaxDeg);
  const double hy = std::isfinite(zHalf) ? std::min(zHalf, 170.0) : 20.0;
  const double pm = clamp_or(zMin, -60.0, 60.0, -10.0);
  const double pM = clamp_or(zMax, pm, 60.0, std::max(pm, 12.0));

  if (move_screen_out_of_center_clear(s, fy, fp, hy, pm, pM)) return;

  // Too big to sit beside, above or below the zone: give up size rather than
  // cover the wearer's view. With no usable band it stays where it is.
  if (shrink_to_free_band(s, fy, fp, hy, pm, pM)) {
    fit_screen_to_fov(s, layout.fovYawMaxDeg, layout.fovPitchMaxDeg);
    move_screen_out_of_center_clear(s, fy, fp, hy, pm, pM);
  }
}

std::vector<Screen> default_screens(double leftYawDeg, double rightYawDeg, double deckPitchDeg, bool topRailEnabled,
                                    double topRailPitchDeg, const LayoutConfig& layout) {
  auto make = [](const char* id, ScreenKind kind, double yaw, double pitch, double d, double w, double h) {
    Screen s;
    s.id = id;
    s.slot = ScreenSlot::free;
    s.kind = kind;
    s.yawDeg = yaw;
    s.pitchDeg = pitch;
    s.distanceM = d;
    s.widthM = w;
    s.heightM = h;
    return s;
  };

  std::vector<Screen> screens;
  screens.push_back(make("scr-todo", ScreenKind::todo, leftYawDeg, 0.0, 2.15, 0.88, 0.63));
  screens.push_back(make("scr-codex", ScreenKind::codex, rightYawDeg, 0.0, 2.15, 0.88, 0.63));
  Screen deck = make("scr-deck", ScreenKind::deck, 0.0, deckPitchDeg, 1.9, 0.604, 0.382);
  deck.deckPageIndex = 0;
  screens.push_back(std::move(deck));
  if (topRailEnabled) screens.push_back(make("scr-status", ScreenKind::status, 0.0, topRailPitchDeg, 2.2, 0.9, 0.16));

  // Same repair as at load, so a fresh list and a loaded one look alike.
  for (Screen& s : screens) {
    if (s.kind == ScreenKind::status && !s.widgets) {
      s.widgets = default_status_widgets();
    }
    normalize_screen(s, layout);
  }
  return screens;
}

bool screens_equal(const Screen& a, const Screen& b) {
  // The record's member-wise comparison: doubles by ==, so NaN never matches.
  return a == b;
}

void clamp_deck_page_indexes(PersistentState& s) {
  const std::uint64_t last = s.deck.pages.empty() ? 0 : s.deck.pages.size() - 1;
  for (Screen& screen : s.screens)
    if (screen.kind == ScreenKind::deck) screen.deckPageIndex = std::min(screen.deckPageIndex.value_or(0), last);
}

}  // namespace bv

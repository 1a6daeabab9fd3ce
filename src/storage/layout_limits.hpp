// The ranges a stored layout must keep: the layout route refuses a value
// outside them, and loading repairs one.
#pragma once

#include <cmath>
#include <vector>

#include "storage/records.hpp"

namespace bv {

struct LayoutLimit {
  double lo;
  double hi;
  // Finite and within [lo, hi].
  constexpr bool holds(double v) const { return std::isfinite(v) && v >= lo && v <= hi; }
};

inline constexpr LayoutLimit kFovYawMaxDegLimit{20.0, 170.0};
inline constexpr LayoutLimit kFovPitchMaxDegLimit{8.0, 60.0};
inline constexpr LayoutLimit kHeadGainLimit{1.0, 2.0};
inline constexpr LayoutLimit kCenterClearHalfYawDegLimit{0.0, 170.0};
// Both ends of the center clear zone's pitch range.
inline constexpr LayoutLimit kCenterClearPitchDegLimit{-60.0, 60.0};

// What a status screen shows when it names no widgets.
inline std::vector<ScreenWidget> default_status_widgets() {
  return {ScreenWidget::cpu, ScreenWidget::mem, ScreenWidget::battery, ScreenWidget::net};
}

}  // namespace bv

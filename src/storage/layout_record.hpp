// The layout record's description, in a header because the layout patch is
// derived from it.
#pragma once

#include "json/record.hpp"
#include "storage/record_words.hpp"
#include "storage/records.hpp"

namespace bv::json {

// Every key may be missing: the member's initialiser gives it.
template <>
struct RecordSpec<bv::LayoutConfig> {
  using T = bv::LayoutConfig;
  static constexpr std::string_view name = "LayoutConfig";
  static constexpr std::string_view patch_name = "LayoutPatch";
  static constexpr auto fields = std::make_tuple(
      dflt("fovYawMaxDeg", &T::fovYawMaxDeg), dflt("fovPitchMaxDeg", &T::fovPitchMaxDeg),
      dflt("centerClearHalfYawDeg", &T::centerClearHalfYawDeg),
      dflt("centerClearPitchMinDeg", &T::centerClearPitchMinDeg),
      dflt("centerClearPitchMaxDeg", &T::centerClearPitchMaxDeg), dflt("headGain", &T::headGain),
      dflt("snapDeg", &T::snapDeg), dflt("dwellEnabled", &T::dwellEnabled), dflt("dwellMs", &T::dwellMs),
      dflt("recenterMode", &T::recenterMode), dflt("centerClearBlank", &T::centerClearBlank));
};

}  // namespace bv::json

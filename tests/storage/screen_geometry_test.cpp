/*
 * Checks how screens, placed by yaw, pitch, distance and size, are fitted into the field of view,
 * moved out of the clear zone at its centre, created for a first run and compared. Tables of named
 * cases give a placement before and after, and one helper compares all five numbers. Normalising
 * includes fitting: a screen clear of the zone is merely fitted, one that overlaps it moves to a
 * nearby band if there is room. Expected values rest on a screen's half-angle, atan(size / 2 /
 * distance): 0.8 m at 2 m gives 11.31°, 0.4 m gives 5.71°.
 */
#include "storage/screen_geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

namespace bv {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Screen make_screen(double yaw, double pitch, double d, double w, double h) {
  Screen s;
  s.id = "s";
  s.kind = ScreenKind::note;
  s.yawDeg = yaw;
  s.pitchDeg = pitch;
  s.distanceM = d;
  s.widthM = w;
  s.heightM = h;
  return s;
}

// Arguments in order: the yaw and pitch limits of the view, the zone's half width in yaw, then its
// lower and upper pitch.
LayoutConfig layout_with(double fy, double fp, double hy, double pm, double pM) {
  LayoutConfig l;
  l.fovYawMaxDeg = fy;
  l.fovPitchMaxDeg = fp;
  l.centerClearHalfYawDeg = hy;
  l.centerClearPitchMinDeg = pm;
  l.centerClearPitchMaxDeg = pM;
  return l;
}

struct Placement {
  double yaw, pitch, d, w, h;
};

// One tolerance serves degrees and metres alike. NaN fails EXPECT_NEAR, so a value left unreplaced
// is caught.
void expect_placement(const Screen& s, const Placement& want, double tol) {
  EXPECT_NEAR(s.yawDeg, want.yaw, tol);
  EXPECT_NEAR(s.pitchDeg, want.pitch, tol);
  EXPECT_NEAR(s.distanceM, want.d, tol);
  EXPECT_NEAR(s.widthM, want.w, tol);
  EXPECT_NEAR(s.heightM, want.h, tol);
}

// An empty layout means the defaults: a view of 60° by 30° to either side, with a zone of 20° to
// either side and -10° to 12° in pitch.
struct GeometryCase {
  std::string name;
  LayoutConfig layout;
  Placement in;
  Placement want;
  double tol = 1e-9;
};

TEST(ScreenGeometryFit, LimitsSizeDistanceAndPosition) {
  // The screen's edge, not its centre, must stay in view: 60 - 11.31 = 48.69 in yaw, 30 - 5.71 =
  // 24.29 in pitch. The fixed size limits act on each side alone, so 2.5 by 0.5 becomes 2.0 by
  // 0.5, whereas shrinking to the view scales both sides.
  const std::vector<GeometryCase> cases = {
      {"distance clamped", {}, {0, 0, 9, 0.8, 0.4}, {0, 0, 4, 0.8, 0.4}},
      {"minimum sizes", {}, {0, 0, 0.1, 0.05, 0.0}, {0, 0, 0.8, 0.2, 0.1}},
      {"not finite replaced", {}, {kNaN, kInf, kNaN, kInf, -kInf}, {0, 0, 2, 0.8, 0.4}},
      {"yaw pulled in", {}, {80, 0, 2, 0.8, 0.4}, {48.69, 0, 2, 0.8, 0.4}, 0.01},
      {"pitch pulled in", {}, {0, 50, 2, 0.8, 0.4}, {0, 24.29, 2, 0.8, 0.4}, 0.01},
      {"left and down mirror", {}, {-80, -50, 2, 0.8, 0.4}, {-48.69, -24.29, 2, 0.8, 0.4}, 0.01},
      // 2·2·tan 8° = 0.5622 bounds the height; the width follows by the same factor.
      {"aspect kept", layout_with(60, 8, 20, -10, 12), {0, 0, 2, 1.0, 1.0}, {0, 0, 2, 0.5622, 0.5622}, 1e-4},
      // Below its floor of 20 the field of view counts as 20: 20 - 11.31.
      {"field of view floor", layout_with(5, 30, 20, -10, 12), {40, 0, 2, 0.8, 0.4}, {8.69, 0, 2, 0.8, 0.4}, 0.01},
      {"field of view not finite",
       layout_with(kNaN, kNaN, 20, -10, 12),
       {80, 50, 2, 0.8, 0.4},
       {48.69, 24.29, 2, 0.8, 0.4},
       0.01},
      // Past 90° the tangent is no measure of width; the screen keeps its size.
      {"wide field of view", layout_with(120, 30, 20, -10, 12), {0, 0, 2, 1.0, 0.5}, {0, 0, 2, 1.0, 0.5}},
      {"wide field of view caps at table",
       layout_with(170, 30, 20, -10, 12),
       {150, 0, 2, 2.5, 0.5},
       {143.43, 0, 2, 2.0, 0.5},
       0.01},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screen s = make_screen(c.in.yaw, c.in.pitch, c.in.d, c.in.w, c.in.h);
    fit_screen_to_fov(s, c.layout.fovYawMaxDeg, c.layout.fovPitchMaxDeg);
    expect_placement(s, c.want, c.tol);
  }
}

TEST(ScreenGeometryNormalize, PlacesScreensOutsideTheZone) {
  const LayoutConfig def;
  // The new centre lies half a screen beyond the zone's edge, rounded outward to a whole degree:
  // -10 - 5.71 gives -16, 20 + 11.31 gives 32. In a band that is too narrow, only the side across
  // it shrinks and the screen sits mid-band: between 20° and 60° the half-angle is 20°, so 2·2·tan
  // 20° = 1.4559 m, cut to 1.455.
  const std::vector<GeometryCase> cases = {
      // Below is 16° away, above 18°, left and right 32°.
      {"moves below", def, {0, 0, 2, 0.8, 0.4}, {0, -16, 2, 0.8, 0.4}},
      {"moves above", def, {5, 3, 2, 0.8, 0.4}, {5, 18, 2, 0.8, 0.4}},
      {"tie goes left", def, {0, 0, 2, 0.8, 2.0}, {-32, 0, 2, 0.8, 1.5}},
      {"shrinks beside the zone", def, {0, 0, 2, 2.0, 1.5}, {-40, 0, 2, 1.455, 1.5}},
      {"shrinks into the band below", def, {0, 0, 1, 2.0, 0.5}, {0, -20, 1, 2.0, 0.352}},
      {"outside already, only fitted", def, {80, 0, 2, 0.8, 0.4}, {48.69, 0, 2, 0.8, 0.4}, 0.01},
      {"above already, only fitted", def, {0, 50, 2, 0.8, 0.4}, {0, 24.29, 2, 0.8, 0.4}, 0.01},
      {"zone without width", layout_with(60, 30, 0, -10, 12), {0, 0, 2, 0.8, 0.4}, {0, 0, 2, 0.8, 0.4}},
      {"zone without height", layout_with(60, 30, 20, 5, 5), {0, 0, 2, 0.8, 0.4}, {0, 0, 2, 0.8, 0.4}},
      {"empty zone still fits", layout_with(60, 30, 0, -10, 12), {0, 0, 9, 0.8, 0.4}, {0, 0, 4, 0.8, 0.4}},
      {"zone fills the view", layout_with(20, 8, 20, -8, 8), {0, 0, 2, 0.8, 0.4}, {0, 0, 2, 0.8, 0.4}},
      // No room beside a 110° zone; the bands above and below span 240° and
      // still hold the full 2 m width.
      {"wide view bands keep width", layout_with(120, 30, 110, -10, 12), {0, 0, 1, 2.0, 0.5}, {0, -20, 1, 2.0, 0.352}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screen s = make_screen(c.in.yaw, c.in.pitch, c.in.d, c.in.w, c.in.h);
    normalize_screen(s, c.layout);
    expect_placement(s, c.want, c.tol);
  }
}

TEST(ScreenGeometryNormalize, EdgeOnTheZoneEdgeIsNotMoved) {
  const double hw = std::atan(0.8 / 2.0 / 2.0) * (180.0 / std::numbers::pi);
  const double yaw = 35.0;
  LayoutConfig layout;
  layout.centerClearHalfYawDeg = yaw - hw;  // left edge exactly on the zone's right edge

  Screen s = make_screen(yaw, 0, 2, 0.8, 0.4);
  normalize_screen(s, layout);
  // Touching does not count as overlapping, so the screen keeps its exact yaw.
  EXPECT_EQ(s.yawDeg, yaw);
  EXPECT_EQ(s.pitchDeg, 0.0);

  // A hair further and it overlaps, so it moves out to the right.
  layout.centerClearHalfYawDeg = yaw - hw + 1e-6;
  normalize_screen(s, layout);
  // The smallest clear yaw is 35.000001, which rounds outward to 36; one degree to the right is
  // the shortest way out.
  EXPECT_EQ(s.yawDeg, 36.0);
  EXPECT_EQ(s.pitchDeg, 0.0);
}

TEST(ScreenGeometryMove, NoRegionLeavesScreenUnchanged) {
  Screen s = make_screen(3, 1, 2, 0.8, 0.4);
  const Screen before = s;
  // The zone covers the whole view of 20° by 8°, so no band is left; the call returns false and
  // must not have touched the screen.
  EXPECT_FALSE(move_screen_out_of_center_clear(s, 20, 8, 20, -8, 8));
  EXPECT_TRUE(screens_equal(s, before));
}

TEST(ScreenGeometryMove, KeepsUnroundedSpotWhenWholeDegreeLeavesRegion) {
  // Above the zone the centre may only range over 17.71..17.93 (fp 23.64 minus
  // 5.71): ceiling to 18 would leave it, so the exact edge is kept.
  Screen s = make_screen(0, 0, 2, 0.8, 0.4);
  const double hh = std::atan(0.4 / 2.0 / 2.0) * (180.0 / std::numbers::pi);
  // No other way is open: beside the zone the centre would need 40 + 11.31 = 51.31°, past its
  // limit of 48.69°, and the zone's lower edge at -30° is already below the view.
  ASSERT_TRUE(move_screen_out_of_center_clear(s, 60, 23.64, 40, -30, 12));
  EXPECT_DOUBLE_EQ(s.pitchDeg, 12.0 + hh);
  EXPECT_EQ(s.yawDeg, 0.0);
  EXPECT_EQ(s.distanceM, 2.0);
  EXPECT_EQ(s.widthM, 0.8);
  EXPECT_EQ(s.heightM, 0.4);
}

Screen table_screen(const char* id, ScreenKind kind, double yaw, double pitch, double d, double w, double h) {
  Screen s = make_screen(yaw, pitch, d, w, h);
  s.id = id;
  s.kind = kind;
  return s;
}

TEST(ScreenGeometryDefaults, FirstRunKeepsTableValues) {
  std::vector<Screen> want = {
      table_screen("scr-todo", ScreenKind::todo, -32, 0, 2.15, 0.88, 0.63),
      table_screen("scr-codex", ScreenKind::codex, 32, 0, 2.15, 0.88, 0.63),
      table_screen("scr-deck", ScreenKind::deck, 0, -16, 1.9, 0.604, 0.382),
      table_screen("scr-status", ScreenKind::status, 0, 16, 2.2, 0.9, 0.16),
  };
  want[2].deckPageIndex = 0;
  want[3].widgets =
      std::vector<ScreenWidget>{ScreenWidget::cpu, ScreenWidget::mem, ScreenWidget::battery, ScreenWidget::net};

  // Arguments in order: left yaw, right yaw, deck pitch, whether the status screen is included,
  // and its pitch.
  const auto got = default_screens(-32, 32, -16, true, 16, LayoutConfig{});
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_TRUE(screens_equal(got[i], want[i]));
    EXPECT_EQ(got[i].slot, ScreenSlot::free);
    EXPECT_FALSE(got[i].title || got[i].noteText || got[i].customId);
  }
}

TEST(ScreenGeometryDefaults, TopRailDisabledGivesThreeScreens) {
  const auto got = default_screens(-32, 32, -16, false, 16, LayoutConfig{});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id, "scr-todo");
  EXPECT_EQ(got[1].id, "scr-codex");
  EXPECT_EQ(got[2].id, "scr-deck");
}

TEST(ScreenGeometryDefaults, MigratedPlacementIsNormalized) {
  // A migrated left yaw of -5 puts the todo screen inside the zone; the band
  // below is nearest (19° against 21° above and 27° left).
  const auto got = default_screens(-5, 32, -16, true, 16, LayoutConfig{});
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].yawDeg, -5.0);
  // The half-height is atan(0.63 / 2 / 2.15) = 8.34°, so -10 - 8.34 = -18.34 rounds outward to
  // -19.
  EXPECT_EQ(got[0].pitchDeg, -19.0);
  EXPECT_EQ(got[1].yawDeg, 32.0);
}

TEST(ScreenGeometryEqual, EveryFieldCounts) {
  // The optional fields are all filled, so that clearing one below is a real change.
  Screen base = make_screen(1, 2, 2, 0.8, 0.4);
  base.title = "t";
  base.deckPageIndex = 1;
  base.noteText = "n";
  base.customId = "c";
  base.widgets = std::vector<ScreenWidget>{ScreenWidget::cpu};
  ASSERT_TRUE(screens_equal(base, base));

  // A field added to Screen needs an entry here, or a comparison that forgets it goes unnoticed.
  // The nextafter step is the smallest possible change, so yaw must be compared without tolerance.
  const std::vector<std::pair<std::string, std::function<void(Screen&)>>> changes = {
      {"id", [](Screen& s) { s.id = "x"; }},
      {"slot", [](Screen& s) { s.slot = ScreenSlot::bottom; }},
      {"kind", [](Screen& s) { s.kind = ScreenKind::todo; }},
      {"title absent", [](Screen& s) { s.title.reset(); }},
      {"title empty", [](Screen& s) { s.title = ""; }},
      {"yaw", [](Screen& s) { s.yawDeg = std::nextafter(1.0, 2.0); }},
      {"pitch", [](Screen& s) { s.pitchDeg = 3; }},
      {"distance", [](Screen& s) { s.distanceM = 3; }},
      {"width", [](Screen& s) { s.widthM = 0.9; }},
      {"height", [](Screen& s) { s.heightM = 0.5; }},
      {"deck page", [](Screen& s) { s.deckPageIndex.reset(); }},
      {"note", [](Screen& s) { s.noteText = "N"; }},
      {"custom id", [](Screen& s) { s.customId.reset(); }},
      {"widgets emptied", [](Screen& s) { s.widgets = std::vector<ScreenWidget>{}; }},
      {"widgets absent", [](Screen& s) { s.widgets.reset(); }},
      {"widgets longer", [](Screen& s) { s.widgets->push_back(ScreenWidget::cpu); }},
      {"widgets item", [](Screen& s) { (*s.widgets)[0] = ScreenWidget::net; }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    Screen other = base;
    change(other);
    EXPECT_FALSE(screens_equal(base, other));
    // Both orders are tried, because a check made from one side only could miss an absent value or
    // a longer list.
    EXPECT_FALSE(screens_equal(other, base));
  }

  Screen noWidgets = base;
  noWidgets.widgets.reset();
  Screen emptyWidgets = base;
  emptyWidgets.widgets = std::vector<ScreenWidget>{};
  EXPECT_FALSE(screens_equal(noWidgets, emptyWidgets));
}

TEST(ScreenGeometryEqual, FloatsCompareNumerically) {
  Screen a = make_screen(0.0, 0, 2, 0.8, 0.4);
  Screen b = make_screen(-0.0, 0, 2, 0.8, 0.4);
  // The two zeros differ in their bits but not in value, so a comparison of raw bytes would fail
  // here.
  EXPECT_TRUE(screens_equal(a, b));

  a.heightM = kNaN;
  // NaN equals nothing, itself included, so a screen holding one differs even from itself.
  EXPECT_FALSE(screens_equal(a, a));
}

}  // namespace
}  // namespace bv

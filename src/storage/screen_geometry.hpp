// Placement of virtual screens: fitting them into the field of view and
// keeping them out of the center clear zone in front of the eyes.
// Used when state.json is loaded and when the default screen list is built;
// screens changed through the API are checked there instead.
#pragma once

#include <vector>

#include "storage/records.hpp"

namespace bv {

// Clamps distance and size to the size table, shrinks the screen (keeping its
// aspect ratio) to what the field of view allows, then pulls its centre in so
// that its edges stay within ±fovYawMaxDeg / ±fovPitchMaxDeg. Never fails.
void fit_screen_to_fov(Screen& s, double fovYawMaxDeg, double fovPitchMaxDeg);

// Moves the screen to the nearest position outside the center clear zone,
// given the working bounds fy, fp (field of view), hy (zone half-yaw) and
// pm..pM (zone pitch). Returns false and leaves the screen unchanged when no
// such position exists. Size and distance are never changed.
bool move_screen_out_of_center_clear(Screen& s, double fy, double fp, double hy, double pm, double pM);

// Fits the screen into the layout's field of view and, where possible, out of
// its center clear zone, shrinking it to a free band when it cannot be moved
// out as it is. Never fails.
void normalize_screen(Screen& s, const LayoutConfig& layout);

// The screen list of a new or migrated state: todo, codex, deck and, when the
// top rail is enabled, status; each normalized against `layout`.
std::vector<Screen> default_screens(double leftYawDeg, double rightYawDeg, double deckPitchDeg, bool topRailEnabled,
                                    double topRailPitchDeg, const LayoutConfig& layout);

// Deck screens show a page of the deck: an index past the last page becomes
// the last page (0 for a deck without pages). Never fails.
void clamp_deck_page_indexes(PersistentState& s);

// True when all thirteen fields are equal; floats compare numerically, so a
// NaN never equals anything (a screen holding one always counts as changed).
bool screens_equal(const Screen& a, const Screen& b);

}  // namespace bv

// What the panel window puts into its page: the first address, the script run
// before the page's own scripts, the route hand-over script, the route that
// waits for the first load, and the theme colours.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv {

// "http://127.0.0.1:{port}/" followed by `route` when it is a valid panel route.
std::string panel_page_address(std::uint16_t port, const std::optional<std::string>& route);

// The four statements the page runs before its own scripts: the shell word,
// the stored theme and language (unknown words read "system"), and the
// context menu kept to text inputs.
std::string startup_script(std::string_view theme, std::string_view locale);

// Moves the page to `route` (or replays hashchange when it is already there)
// and announces it with "brimvale:handoff"; none for an invalid route.
std::optional<std::string> navigate_panel_script(std::string_view route);

// A route asked for before the panel page has loaded waits here, newest
// first; once the page has loaded, routes go to the page at once.
class HandoffState {
 public:
  // The route to navigate to now, or none when it was kept for the first load.
  std::optional<std::string> route_for_focus(std::string route);
  // Marks the page loaded and hands back the waiting route, if any.
  std::optional<std::string> page_finished_loading();

 private:
  std::mutex mu_;
  std::optional<std::string> pending_route_;
  bool page_loaded_ = false;
};

enum class PanelTheme { Light, Dark, System };
// "light" and "dark" exactly; every other word follows the system.
PanelTheme panel_theme_from_word(std::string_view word);

struct Rgba {
  std::uint8_t r, g, b, a;
  bool operator==(const Rgba&) const = default;
};
inline constexpr Rgba kDarkBackground{30, 30, 32, 255};
inline constexpr Rgba kLightBackground{242, 242, 246, 255};
inline constexpr Rgba background_for(bool dark) { return dark ? kDarkBackground : kLightBackground; }
// "#1E1E20".
std::string rgb_hex(Rgba c);

}  // namespace bv

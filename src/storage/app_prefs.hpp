// The panel's theme and language, kept in "app-prefs.json" apart from the
// board state.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/result.hpp"
#include "shell_api/panel_words.hpp"

namespace bv {

struct AppPrefs {
  std::string theme = "system";
  std::string locale = "system";
  bool operator==(const AppPrefs&) const = default;
};

AppPrefs default_app_prefs();
// Never fails: any problem with the file gives the defaults, and an unknown
// word reads as "system".
AppPrefs load_app_prefs(const std::filesystem::path& data_dir);
Status save_app_prefs(const std::filesystem::path& data_dir, const AppPrefs& prefs);
}  // namespace bv

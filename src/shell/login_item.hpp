// Starting at login: an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/com.tovanek.brimvale.panel.desktop) that runs
// the program file this process was started from, without arguments.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace bv {

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config; then
// "autostart/com.tovanek.brimvale.panel.desktop".
Result<std::filesystem::path> autostart_entry_path();

// One argument of a desktop entry's Exec key, quoted as the desktop-entry
// rules ask; none for text that no Exec line can carry (a line break, a
// control character or invalid UTF-8).
Result<std::string> desktop_exec_argument(std::string_view arg);

class LoginItem {
 public:
  LoginItem(std::filesystem::path entry, std::filesystem::path program)
      : entry_(std::move(entry)), program_(std::move(program)) {}

  // The entry exists and is not switched off with Hidden=true.
  Result<bool> enabled() const;
  // Writes the entry atomically, or removes it (a missing one is fine).
  Status set_enabled(bool enable) const;

  const std::filesystem::path& entry() const { return entry_; }

 private:
  std::filesystem::path entry_;
  std::filesystem::path program_;
};

}  // namespace bv

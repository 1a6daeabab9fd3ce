// The desktop shell as the server sees it. Every operation posts its window
// work to the main thread and returns at once; headless runs hold no shell.
#pragma once

#include <optional>
#include <string>

#include "runtime/result.hpp"

namespace bv {

class DesktopShell {
 public:
  virtual ~DesktopShell() = default;
  // The login item (an XDG autostart entry).
  virtual Result<bool> autostart_enabled() = 0;
  virtual Status set_autostart(bool enabled) = 0;
  // "system", "light" or "dark".
  virtual void apply_theme(const std::string& theme) = 0;
  // Brings the panel forward, moving it to `route` when one is given; false
  // when the work could not be handed to the main thread.
  virtual bool focus_panel(const std::optional<std::string>& route) = 0;
};

}  // namespace bv

// The desktop shell as the server sees it. Every operation posts its window
// work to the main thread and returns at once; headless runs hold no shell.
#pragma once

#include <functional>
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
  // Runs `install` (which puts a staged program update in place, if any)
  // and, when it succeeds, restarts the program from the path it was started
  // by, on a thread of its own: the server is asked to stop first. False when
  // the installation failed; its detail goes to standard error.
  virtual bool restart_with_staged_update(const std::function<Status()>& install) = 0;
  // The application picker. pick_application blocks until the user has
  // closed the dialog (which runs on the main thread) and gives the chosen
  // path, none after a cancel, or an error text. A shell without a picker
  // keeps these defaults.
  virtual bool app_picker_available() { return false; }
  virtual Result<std::optional<std::string>> pick_application() { return Error("no application picker"); }
};

}  // namespace bv

// The desktop shell as the program drives it. The shell lives in a module of
// its own (libbrimvale-shell.so), opened only when there is a display, so a
// headless run never maps GTK or WebKit; the program reaches it through this
// interface and the module's one entry point.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/instance_guard.hpp"
#include "runtime/result.hpp"
#include "shell_api/desktop_shell.hpp"

namespace bv {

// Shows `text` in a modal error dialog and returns when it has been closed;
// callable from any thread.
using ErrorDialogPresenter = void (*)(const std::string& text);

struct ShellPanelOptions {
  std::uint16_t port = 0;  // the listener's port
  std::string theme;       // stored theme and language words
  std::string locale;
  std::vector<std::string> launch_args;  // argv after the program path
};

class ProgramShell : public DesktopShell {
 public:
  // A later start of the program (the instance guard's thread).
  virtual void handle_second_instance(const SecondStart& start) = 0;
  // Main thread, once: the panel window at the page address.
  virtual Status open_panel(const ShellPanelOptions& options) = 0;
  // Main thread, once, after open_panel: the menu bar and the tray.
  virtual Status install_menus() = 0;
  // How the update restart stops the server before starting the program again.
  virtual void set_server_control(std::function<void()> notify_shutdown,
                                  std::shared_ptr<std::atomic<bool>> server_stopped) = 0;
  // Main thread: shows the window and runs the event loop until quit();
  // returns the exit status asked for.
  virtual int run() = 0;
  // Any thread: ends the event loop with `status`.
  virtual void quit(int status) = 0;
  // The shell's error dialog, for failure reports while it is up.
  virtual ErrorDialogPresenter error_dialog_presenter() const = 0;
};

// Raised whenever this interface or the types it passes change: a module is
// used only with a program of the same version and interface.
inline constexpr std::uint32_t kShellInterfaceVersion = 1;
inline constexpr const char* kShellModuleFile = "libbrimvale-shell.so";
inline constexpr const char* kShellModuleEntry = "brimvale_shell_module";

struct ShellModuleStamp {
  const char* app_version;  // kAppVersion of the module's build
  std::uint32_t interface_version;
};

// What the entry point returns. The file's stamp section already chose the
// module before it was opened; this stamp only confirms the entry point
// belongs to the same build.
struct ShellModule {
  ShellModuleStamp stamp;
  // Opens the display on the calling thread (which becomes the main thread)
  // and captures the program image for restarts; none when no display can
  // be used.
  std::shared_ptr<ProgramShell> (*start)(int& argc, char**& argv);
};

using ShellModuleEntryPoint = const ShellModule* (*)();

}  // namespace bv

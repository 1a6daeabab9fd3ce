// The desktop shell on GTK 3, WebKitGTK and AppIndicator: the panel window,
// its menu bar, the tray, dialogs and the hand-over of routes to the page.
// GTK owns the main thread; the server runs on threads of its own and reaches
// the window only through tasks posted to the main thread, in posting order.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/instance_guard.hpp"
#include "runtime/result.hpp"
#include "shell_api/program_shell.hpp"
#include "shell/launcher.hpp"

namespace bv {

class GtkShell : public ProgramShell, public std::enable_shared_from_this<GtkShell> {
 public:
  // Opens the display (on the calling thread, which becomes the main
  // thread) and installs the error dialog; none when no display can be used.
  static std::shared_ptr<GtkShell> start(int& argc, char**& argv, ProgramImage image);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // DesktopShell, callable from any thread.
  Result<bool> autostart_enabled() override;
  Status set_autostart(bool enabled) override;
  void apply_theme(const std::string& theme) override;
  bool focus_panel(const std::optional<std::string>& route) override;
  bool restart_with_staged_update(const std::function<Status()>& install) override;
  bool app_picker_available() override { return true; }
  Result<std::optional<std::string>> pick_application() override;

  using PanelOptions = ShellPanelOptions;
  // ProgramShell. open_panel makes the window `main`.
  Status open_panel(const PanelOptions& options) override;
  Status install_menus() override;

  // Any thread: brings the panel forward and, for a valid route, moves the
  // page there (or keeps the route for the first load). False when the task
  // could not be handed to the main thread.
  bool request_panel_focus(const std::optional<std::string>& route, const std::string& activation_token = {});
  void handle_second_instance(const SecondStart& start) override;
  int run() override;
  void quit(int status) override;
  void set_server_control(std::function<void()> notify_shutdown,
                          std::shared_ptr<std::atomic<bool>> server_stopped) override;
  ErrorDialogPresenter error_dialog_presenter() const override;
  // Stops the server (graceful, bounded) and starts the program file captured
  // at start in place of this process. Returns only when that failed.
  Error restart_program();

  struct Impl;

 private:
  explicit GtkShell(ProgramImage image);
  bool post(std::function<void()> task);
  std::unique_ptr<Impl> impl_;
};

}  // namespace bv

// The application menu and the tray menu as plain data, and what each
// command does. The GTK shell only renders these; tests read them directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv {

// Items whose work the desktop does itself, shown with our own text.
enum class StandardRole { About, Hide, Quit, Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize, Zoom };

struct MenuItem {
  enum class Kind { Command, Check, Standard, Separator };
  Kind kind = Kind::Command;
  std::string id;           // Command and Check items
  std::string label;        // empty for separators
  std::string accelerator;  // "CmdOrCtrl+Shift+P" form; empty for none
  std::optional<StandardRole> role;
  bool checked = false;  // Check items
  bool enabled = true;

  bool operator==(const MenuItem&) const = default;
};

struct Submenu {
  std::string label;
  std::vector<MenuItem> items;
};

std::vector<Submenu> app_menu_model();
std::vector<MenuItem> tray_menu_model(bool autostart_checked);

// The GTK accelerator for "CmdOrCtrl+Shift+P" ("<Control><Shift>p"); none
// for a text it cannot read. CmdOrCtrl is Ctrl here.
std::optional<std::string> gtk_accelerator(std::string_view accelerator);

// What a menu command asks the shell to do.
struct MenuAction {
  enum class Kind { ShowPanel, FocusRoute, ToggleAutostart, Quit };
  Kind kind;
  std::string route;  // FocusRoute
  bool operator==(const MenuAction&) const = default;
};
// Each menu knows only its own ids; every other id does nothing.
std::optional<MenuAction> app_menu_action(std::string_view id);
std::optional<MenuAction> tray_menu_action(std::string_view id);

// The tray's login-item toggle: enabled now (none when the question failed)
// → what to switch to.
bool autostart_target(std::optional<bool> enabled_now);
// The check mark after switching: the facility's new answer, else the target.
bool autostart_check_mark(std::optional<bool> answer_after, bool target);

}  // namespace bv

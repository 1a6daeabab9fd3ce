#include "shell/menu_model.hpp"

#include "runtime/text.hpp"

namespace bv {

namespace {

MenuItem command(std::string id, std::string label, std::string accel = {}) {
  MenuItem m;
  m.id = std::move(id);
  m.label = std::move(label);
  m.accelerator = std::move(accel);
  return m;
}

// Standard items carry the keys the desktop gives those roles.
MenuItem standard(StandardRole role, std::string label, std::string accel = {}) {
  MenuItem m;
  m.kind = MenuItem::Kind::Standard;
  m.role = role;
  m.label = std::move(label);
  m.accelerator = std::move(accel);
  return m;
}

MenuItem separator() {
  MenuItem m;
  m.kind = MenuItem::Kind::Separator;
  return m;
}

}  // namespace

std::vector<Submenu> app_menu_model() {
  return {
      {"Brimvale Panel",
       {standard(StandardRole::About, "关于 Brimvale Panel"), separator(),
        command("pair-glasses", "配对眼镜…", "CmdOrCtrl+Shift+P"), command("settings", "设置…", "CmdOrCtrl+,"),
        separator(), standard(StandardRole::Hide, "隐藏 Brimvale Panel", "CmdOrCtrl+H"), separator(),
        standard(StandardRole::Quit, "退出 Brimvale Panel", "CmdOrCtrl+Q")}},
      {"编辑",
       {standard(StandardRole::Undo, "撤销", "CmdOrCtrl+Z"), standard(StandardRole::Redo, "重做", "CmdOrCtrl+Shift+Z"),
        separator(), standard(StandardRole::Cut, "剪切", "CmdOrCtrl+X"),
        standard(StandardRole::Copy, "拷贝", "CmdOrCtrl+C"), standard(StandardRole::Paste, "粘贴", "CmdOrCtrl+V"),
        standard(StandardRole::SelectAll, "全选", "CmdOrCtrl+A")}},
      {"窗口",
       {standard(StandardRole::Minimize, "最小化", "CmdOrCtrl+M"), standard(StandardRole::Zoom, "缩放"), separator(),
        command("show-panel", "显示面板")}},
  };
}

std::vector<MenuItem> tray_menu_model(bool autostart_checked) {
  MenuItem autostart = command("autostart", "开机启动");
  autostart.kind = MenuItem::Kind::Check;
  autostart.checked = autostart_checked;
  return {command("show", "显示面板"), command("pair-glasses", "配对眼镜…"), autostart, separator(),
          command("quit", "退出")};
}

std::optional<std::string> gtk_accelerator(std::string_view accelerator) {
  std::string mods, key;
  while (!accelerator.empty()) {
    // "+" itself may be the key, as in "CmdOrCtrl++".
    std::size_t plus = accelerator.find('+', 1);
    std::string_view part = accelerator.substr(0, plus);
    accelerator = plus == std::string_view::npos ? std::string_view() : accelerator.substr(plus + 1);
    if (!key.empty()) return std::nullopt;  // nothing may follow the key
    if (part == "CmdOrCtrl" || part == "Ctrl" || part == "Control") mods += "<Control>";
    else if (part == "Shift") mods += "<Shift>";
    else if (part == "Alt") mods += "<Alt>";
    else if (part == ",") key = "comma";
    else if (part == ".") key = "period";
    else if (part == "+") key = "plus";
    else if (part.size() == 1 && is_ascii_alnum(part[0]))
      key = std::string(1, lower_ascii_char(part[0]));
    else return std::nullopt;
  }
  if (key.empty()) return std::nullopt;
  return mods + key;
}

std::optional<MenuAction> app_menu_action(std::string_view id) {
  if (id == "show-panel") return MenuAction{MenuAction::Kind::ShowPanel, {}};
  if (id == "pair-glasses") return MenuAction{MenuAction::Kind::FocusRoute, "#pair"};
  if (id == "settings") return MenuAction{MenuAction::Kind::FocusRoute, "#settings"};
  return std::nullopt;
}

std::optional<MenuAction> tray_menu_action(std::string_view id) {
  if (id == "show") return MenuAction{MenuAction::Kind::ShowPanel, {}};
  if (id == "quit") return MenuAction{MenuAction::Kind::Quit, {}};
  if (id == "autostart") return MenuAction{MenuAction::Kind::ToggleAutostart, {}};
  if (id == "pair-glasses") return MenuAction{MenuAction::Kind::FocusRoute, "#pair"};
  return std::nullopt;
}

bool autostart_target(std::optional<bool> enabled_now) { return !(enabled_now && *enabled_now); }

bool autostart_check_mark(std::optional<bool> answer_after, bool target) {
  return answer_after ? *answer_after : target;
}

}  // namespace bv

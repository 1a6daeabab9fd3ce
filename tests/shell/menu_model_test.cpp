/*
 * Pins the contents of the application menu and the tray menu, the translation of accelerators to
 * GTK's spelling, and the action that each item id leads to. The menus are plain data, so lines()
 * flattens them to text and a whole menu is compared in one step. What lines() leaves out, such as
 * roles and the enabled flag, is checked item by item. The autostart helpers at the end decide the
 * toggle's target and its check mark.
 */
#include <gtest/gtest.h>

#include "shell/menu_model.hpp"

using namespace bv;

namespace {

// One line per item: "kind id label accel", so a whole menu compares at once.
std::vector<std::string> lines(const std::vector<MenuItem>& items) {
  std::vector<std::string> out;
  for (const MenuItem& m : items) {
    switch (m.kind) {
      case MenuItem::Kind::Separator: out.push_back("---"); break;
      // The accelerator follows a space even when it is empty, which is why some expected lines
      // end in a blank. Standard items show no id here.
      case MenuItem::Kind::Standard: out.push_back("std " + m.label + " " + m.accelerator); break;
      // A check item's accelerator is not printed, so TrayMenu looks at that field directly.
      case MenuItem::Kind::Check: out.push_back(std::string(m.checked ? "[x] " : "[ ] ") + m.id + " " + m.label); break;
      case MenuItem::Kind::Command: out.push_back("cmd " + m.id + " " + m.label + " " + m.accelerator); break;
    }
  }
  return out;
}

TEST(MenuModel, ApplicationMenu) {
  const std::vector<Submenu> menu = app_menu_model();
  ASSERT_EQ(menu.size(), 3u);
  EXPECT_EQ(menu[0].label, "Brimvale Panel");
  EXPECT_EQ(lines(menu[0].items),
            (std::vector<std::string>{"std 关于 Brimvale Panel ", "---", "cmd pair-glasses 配对眼镜… CmdOrCtrl+Shift+P",
                                      "cmd settings 设置… CmdOrCtrl+,", "---", "std 隐藏 Brimvale Panel CmdOrCtrl+H",
                                      "---", "std 退出 Brimvale Panel CmdOrCtrl+Q"}));
  EXPECT_EQ(menu[1].label, "编辑");
  EXPECT_EQ(lines(menu[1].items), (std::vector<std::string>{"std 撤销 CmdOrCtrl+Z", "std 重做 CmdOrCtrl+Shift+Z", "---",
                                                            "std 剪切 CmdOrCtrl+X", "std 拷贝 CmdOrCtrl+C",
                                                            "std 粘贴 CmdOrCtrl+V", "std 全选 CmdOrCtrl+A"}));
  EXPECT_EQ(menu[2].label, "窗口");
  EXPECT_EQ(lines(menu[2].items),
            (std::vector<std::string>{"std 最小化 CmdOrCtrl+M", "std 缩放 ", "---", "cmd show-panel 显示面板 "}));
  for (const Submenu& s : menu)
    for (const MenuItem& m : s.items) {
      EXPECT_TRUE(m.enabled) << m.label;
      if (!m.accelerator.empty()) {
        // An accelerator that gtk_accelerator cannot translate would leave a menu item without its
        // shortcut, so each one in the model must convert.
        EXPECT_TRUE(gtk_accelerator(m.accelerator)) << m.accelerator;
      }
    }
  // Indexes count the separators too: Quit is item 7 because three separators stand before it.
  EXPECT_EQ(menu[0].items[0].role, StandardRole::About);
  EXPECT_EQ(menu[0].items[7].role, StandardRole::Quit);
  EXPECT_EQ(menu[2].items[1].role, StandardRole::Zoom);
}

TEST(MenuModel, TrayMenu) {
  EXPECT_EQ(lines(tray_menu_model(true)),
            (std::vector<std::string>{"cmd show 显示面板 ", "cmd pair-glasses 配对眼镜… ", "[x] autostart 开机启动",
                                      "---", "cmd quit 退出 "}));
  EXPECT_EQ(lines(tray_menu_model(false))[2], "[ ] autostart 开机启动");
  for (const MenuItem& m : tray_menu_model(false)) EXPECT_EQ(m.accelerator, "") << m.label;
}

TEST(MenuModel, Accelerators) {
  EXPECT_EQ(gtk_accelerator("CmdOrCtrl+Shift+P"), "<Control><Shift>p");
  EXPECT_EQ(gtk_accelerator("CmdOrCtrl+,"), "<Control>comma");
  // The last plus is the key itself, not a separator with nothing after it.
  EXPECT_EQ(gtk_accelerator("CmdOrCtrl++"), "<Control>plus");
  EXPECT_EQ(gtk_accelerator("Alt+1"), "<Alt>1");
  // Refused are a missing key, a second key, an unknown modifier and a function key.
  for (const char* bad : {"", "CmdOrCtrl", "CmdOrCtrl+P+Q", "Hyper+P", "CmdOrCtrl+F12"})
    EXPECT_EQ(gtk_accelerator(bad), std::nullopt) << bad;
}

TEST(MenuModel, CommandsOfEachMenu) {
  using K = MenuAction::Kind;
  // FocusRoute carries the panel route in its second field; the other kinds leave it empty.
  EXPECT_EQ(app_menu_action("show-panel"), (MenuAction{K::ShowPanel, ""}));
  EXPECT_EQ(app_menu_action("pair-glasses"), (MenuAction{K::FocusRoute, "#pair"}));
  EXPECT_EQ(app_menu_action("settings"), (MenuAction{K::FocusRoute, "#settings"}));
  EXPECT_EQ(tray_menu_action("show"), (MenuAction{K::ShowPanel, ""}));
  EXPECT_EQ(tray_menu_action("pair-glasses"), (MenuAction{K::FocusRoute, "#pair"}));
  EXPECT_EQ(tray_menu_action("autostart"), (MenuAction{K::ToggleAutostart, ""}));
  EXPECT_EQ(tray_menu_action("quit"), (MenuAction{K::Quit, ""}));
  // Each handler ignores the other menu's ids.
  for (const char* id : {"show", "quit", "autostart", "x"}) EXPECT_EQ(app_menu_action(id), std::nullopt) << id;
  for (const char* id : {"show-panel", "settings", "x"}) EXPECT_EQ(tray_menu_action(id), std::nullopt) << id;
}

TEST(MenuModel, AutostartToggle) {
  EXPECT_FALSE(autostart_target(true));
  EXPECT_TRUE(autostart_target(false));
  EXPECT_TRUE(autostart_target(std::nullopt));  // a failed question enables
  // The second argument is a fallback that counts only when the first holds no answer.
  EXPECT_TRUE(autostart_check_mark(std::nullopt, true));
  EXPECT_FALSE(autostart_check_mark(false, true));  // the facility's answer wins
  EXPECT_TRUE(autostart_check_mark(true, false));
}

}  // namespace

/*
 * Checks the text the shell hands to the web panel: its address, the script run at startup and the
 * script that moves an open page to another route. Routes and settings words are validated before
 * they enter any of these strings. HandoffState is the one stateful piece: it holds a route until
 * the page has loaded and then gives it out once.
 */
#include <gtest/gtest.h>

#include "shell/panel_page.hpp"

using namespace bv;

namespace {

TEST(PanelPage, Address) {
  EXPECT_EQ(panel_page_address(28420, std::nullopt), "http://127.0.0.1:28420/");
  EXPECT_EQ(panel_page_address(28420, std::string("#store?import=weather-pack")),
            "http://127.0.0.1:28420/#store?import=weather-pack");
  // The hash sign and 128 letters make 129 bytes, one over the limit. A bad route is dropped and
  // the plain page address is still returned.
  EXPECT_EQ(panel_page_address(8, std::string("#" + std::string(128, 'a'))), "http://127.0.0.1:8/");
  EXPECT_EQ(panel_page_address(8, std::string("#a b")), "http://127.0.0.1:8/");
}

TEST(PanelPage, StartupScript) {
  EXPECT_EQ(startup_script("dark", "zh-TW"),
            "document.documentElement.dataset.shell = 'macos';window.__BRIMVALE_INITIAL_THEME__ = 'dark';"
            "window.__BRIMVALE_INITIAL_LOCALE__ = 'zh-TW';window.addEventListener('contextmenu', (event) => {if "
            "(!event.target.closest('input, textarea, [contenteditable=\"true\"]')) event.preventDefault();}, true);");
  struct Case {
    const char* theme;
    const char* locale;
    const char* theme_text;
    const char* locale_text;
  };
  // Matching is exact, so Dark and zh-tw both become system. An unknown word is replaced as a
  // whole, which keeps a stray quote from ending the script's string literal early.
  const Case cases[] = {
      {"light", "en", "light", "en"},     {"system", "fr", "system", "fr"}, {"Dark", "zh-tw", "system", "system"},
      {"auto", "it", "system", "system"}, {"", "", "system", "system"},     {"dark'", "en';", "system", "system"},
  };
  for (const Case& c : cases) {
    const std::string s = startup_script(c.theme, c.locale);
    EXPECT_NE(s.find(std::string("__BRIMVALE_INITIAL_THEME__ = '") + c.theme_text + "';"), std::string::npos)
        << c.theme;
    EXPECT_NE(s.find(std::string("__BRIMVALE_INITIAL_LOCALE__ = '") + c.locale_text + "';"), std::string::npos)
        << c.locale;
  }
}

TEST(PanelPage, NavigationScript) {
  const std::optional<std::string> s = navigate_panel_script("#settings");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->rfind("(() => {const next = \"#settings\";if (window.location.hash !== next) {", 0), 0u) << *s;
  EXPECT_NE(s->find("new CustomEvent('brimvale:handoff', { detail: { hash: next } })"), std::string::npos);
  EXPECT_EQ(navigate_panel_script("settings"), std::nullopt);
  // A route with characters outside the allowed set gives no script at all; it is not escaped and
  // passed on.
  EXPECT_EQ(navigate_panel_script("#\"+alert(1)+\""), std::nullopt);
}

TEST(PanelPage, RoutesWaitForTheFirstLoad) {
  HandoffState h;
  // An empty result tells the caller there is nothing to run yet; the route is kept for
  // page_finished_loading().
  EXPECT_EQ(h.route_for_focus("#pair"), std::nullopt);
  EXPECT_EQ(h.route_for_focus("#settings"), std::nullopt);  // replaces "#pair"
  EXPECT_EQ(h.page_finished_loading(), "#settings");
  EXPECT_EQ(h.page_finished_loading(), std::nullopt);  // delivered once
  EXPECT_EQ(h.route_for_focus("#pair"), "#pair");      // loaded: at once
  EXPECT_EQ(h.page_finished_loading(), std::nullopt);
}

TEST(PanelPage, ThemeWordsAndColours) {
  EXPECT_EQ(panel_theme_from_word("light"), PanelTheme::Light);
  EXPECT_EQ(panel_theme_from_word("dark"), PanelTheme::Dark);
  for (const char* w : {"system", "Dark", "", "LIGHT"}) EXPECT_EQ(panel_theme_from_word(w), PanelTheme::System) << w;
  EXPECT_EQ(rgb_hex(background_for(true)), "#1E1E20");
  EXPECT_EQ(rgb_hex(background_for(false)), "#F2F2F6");
  // rgb_hex() shows no alpha, so opacity needs its own check.
  EXPECT_EQ(background_for(true).a, 255);
}

}  // namespace

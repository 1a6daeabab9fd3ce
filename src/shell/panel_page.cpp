#include "shell/panel_page.hpp"

#include <cstdio>

#include "json/write.hpp"
#include "runtime/platform_words.hpp"
#include "shell_api/deep_link.hpp"
#include "shell_api/panel_words.hpp"

namespace bv {

std::string panel_page_address(std::uint16_t port, const std::optional<std::string>& route) {
  std::string address = "http://127.0.0.1:" + std::to_string(port) + "/";
  if (route && is_valid_panel_route(*route)) address += *route;
  return address;
}

std::string startup_script(std::string_view theme, std::string_view locale) {
  // Only listed words reach the script, so quoting them needs no escaping.
  const std::string theme_text = is_supported_theme(theme) ? std::string(theme) : "system";
  const std::string locale_text = is_supported_locale(locale) ? std::string(locale) : "system";
  return std::string("document.documentElement.dataset.shell = '") + kPanelShellWord + "';" +
         "window.__BRIMVALE_INITIAL_THEME__ = '" + theme_text + "';" + "window.__BRIMVALE_INITIAL_LOCALE__ = '" +
         locale_text + "';" +
         "window.addEventListener('contextmenu', (event) => {if (!event.target.closest('input, textarea, "
         "[contenteditable=\"true\"]')) event.preventDefault();}, true);";
}

std::optional<std::string> navigate_panel_script(std::string_view route) {
  if (!is_valid_panel_route(route)) return std::nullopt;
  std::string script = "(() => {const next = ";
  json::append_string_literal(script, route);
  script +=
      ";if (window.location.hash !== next) {window.location.hash = next;} else {const ev = typeof HashChangeEvent "
      "=== 'function'? new HashChangeEvent('hashchange', { oldURL: window.location.href, newURL: "
      "window.location.href }): new Event('hashchange');window.dispatchEvent(ev);}window.dispatchEvent(new "
      "CustomEvent('brimvale:handoff', { detail: { hash: next } }));})();";
  return script;
}

std::optional<std::string> HandoffState::route_for_focus(std::string route) {
  std::lock_guard lock(mu_);
  if (page_loaded_) return route;
  pending_route_ = std::move(route);
  return std::nullopt;
}

std::optional<std::string> HandoffState::page_finished_loading() {
  std::lock_guard lock(mu_);
  page_loaded_ = true;
  return std::exchange(pending_route_, std::nullopt);
}

PanelTheme panel_theme_from_word(std::string_view word) {
  if (word == "light") return PanelTheme::Light;
  if (word == "dark") return PanelTheme::Dark;
  return PanelTheme::System;
}

std::string rgb_hex(Rgba c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02X%02X%02X", c.r, c.g, c.b);
  return buf;
}

}  // namespace bv

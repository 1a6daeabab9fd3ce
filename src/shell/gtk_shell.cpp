#include "shell/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <boost/url/parse.hpp>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "fs/atomic_write.hpp"
#include "json/write.hpp"
#include "runtime/log.hpp"
#include "runtime/platform_words.hpp"
#include "runtime/thread_set.hpp"
#include "shell_api/deep_link.hpp"
#include "shell/app_picker.hpp"
#include "shell/error_dialog.hpp"
#include "shell/login_item.hpp"
#include "shell/menu_model.hpp"
#include "shell/panel_page.hpp"

namespace bv {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWindowTitle = "Brimvale Panel";
constexpr int kInnerWidth = 1280, kInnerHeight = 820;
constexpr int kMinInnerWidth = 1024, kMinInnerHeight = 700;
constexpr const char* kTrayIconName = "brimvale-panel-tray";

// Test hook, active only when BRIMVALE_TEST_PROBE names a file: the page
// records its route events, and the shell writes what the page and the
// window show after each load, navigation, theme change and hide or show.
constexpr const char* kProbeListenScript =
    "(() => {const log = (window.__BRIMVALE_TEST_EVENTS__ = []);"
    "window.addEventListener('hashchange', () => log.push('hashchange:' + window.location.hash));"
    "window.addEventListener('brimvale:handoff', (e) => log.push('handoff:' + e.detail.hash));})();";
constexpr const char* kProbeReadScript =
    "JSON.stringify({shell: document.documentElement.dataset.shell ?? null,"
    "theme: window.__BRIMVALE_INITIAL_THEME__ ?? null, locale: window.__BRIMVALE_INITIAL_LOCALE__ ?? null,"
    "hash: window.location.hash, href: window.location.href, events: window.__BRIMVALE_TEST_EVENTS__ ?? []})";

// The directory that holds the tray image: installed beside the panel files,
// else the source tree's packaging folder (development builds).
std::optional<fs::path> icon_dir() {
  std::vector<fs::path> dirs{fs::path(BRIMVALE_RESOURCE_DIR) / "icons"};
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) dirs.push_back(exe.parent_path().parent_path() / "share" / "brimvale-panel" / "icons");
  dirs.push_back(fs::path(BRIMVALE_APP_SOURCE_DIR) / ".." / "packaging" / "icons");
  for (const fs::path& d : dirs)
    if (fs::is_regular_file(d / (std::string(kTrayIconName) + ".png"), ec)) return d;
  return std::nullopt;
}

std::atomic<bool> loop_running{false};
std::thread::id main_thread_id;   // written once, before any other thread of ours runs
std::mutex other_thread_dialogs;  // one dialog at a time from the other threads

void run_error_dialog(const std::string& text) {
  GtkWidget* d =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(d), kWindowTitle);
  gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
}

gboolean run_boxed_task(gpointer p) {
  try {
    (*static_cast<std::function<void()>*>(p))();
  } catch (const std::exception& e) {
    log_line(std::string("Brimvale 操作失败：") + e.what());
  } catch (...) {
  }
  return G_SOURCE_REMOVE;
}

void delete_boxed_task(gpointer p) { delete static_cast<std::function<void()>*>(p); }

// Always queued, never run inline, so tasks keep their posting order.
void idle_post(std::function<void()> task) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_boxed_task, new std::function<void()>(std::move(task)), delete_boxed_task);
}

// On the main thread the dialog runs at once; another thread waits for it
// while the event loop runs. Before the loop runs only the standard-error
// line (written by the caller) is possible.
void present_error_dialog(const std::string& text) {
  if (std::this_thread::get_id() == main_thread_id) {
    run_error_dialog(text);
    return;
  }
  if (!loop_running.load()) return;
  std::lock_guard one_at_a_time(other_thread_dialogs);
  auto closed = std::make_shared<std::promise<void>>();
  std::future<void> done = closed->get_future();
  idle_post([text, closed] {
    run_error_dialog(text);
    closed->set_value();
  });
  while (done.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout)
    if (!loop_running.load()) return;
}

GdkRGBA to_gdk(Rgba c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }
Rgba from_gdk(const GdkRGBA& c) {
  auto b = [](double v) { return static_cast<std::uint8_t>(v * 255.0 + 0.5); };
  return Rgba{b(c.red), b(c.green), b(c.blue), b(c.alpha)};
}

}  // namespace

struct GtkShell::Impl {
  GtkShell* owner = nullptr;
  ProgramImage image;
  int exit_status = 0;
  std::optional<LoginItem> login;
  std::string login_error;
  HandoffState handoff;

  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  WebKitWebView* webview = nullptr;
  GtkCssProvider* background_css = nullptr;
  PanelTheme theme = PanelTheme::System;
  gboolean system_prefer_dark = FALSE;  // GTK's own setting as the desktop gave it

  bool bus_tried = false;
  GDBusConnection* bus = nullptr;

  AppIndicator* tray = nullptr;
  GtkWidget* autostart_item = nullptr;
  gulong autostart_handler = 0;
  struct Binding {
    Impl* impl;
    MenuItem item;
    bool tray;
  };
  std::deque<Binding> bindings;  // stable addresses for the signal handlers

  std::optional<fs::path> probe;
  unsigned probe_seq = 0, probe_written = 0;

  std::mutex server_mu;
  std::function<void()> notify_shutdown;
  std::shared_ptr<std::atomic<bool>> server_stopped;

  // --- appearance -----------------------------------------------------------

  GDBusConnection* session_bus() {
    if (!bus_tried) {
      bus_tried = true;
      bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      if (bus)
        g_dbus_connection_signal_subscribe(bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings",
                                           "SettingChanged", "/org/freedesktop/portal/desktop", nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, on_portal_setting, this, nullptr);
    }
    return bus;
  }

  // The desktop portal's color-scheme: 1 prefers dark, 2 prefers light.
  // Older portals wrap the value in one more variant.
  static std::optional<bool> scheme_is_dark(GVariant* value) {
    if (!value) return std::nullopt;
    GVariant* v = g_variant_ref(value);
    while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
      GVariant* inner = g_variant_get_variant(v);
      g_variant_unref(v);
      v = inner;
    }
    std::optional<bool> dark;
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
      const guint32 scheme = g_variant_get_uint32(v);
      if (scheme == 1) dark = true;
      if (scheme == 2) dark = false;
    }
    g_variant_unref(v);
    return dark;
  }

  static void on_portal_setting(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                GVariant* params, gpointer self) {
    const gchar* ns = nullptr;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    g_variant_get(params, "(&s&sv)", &ns, &key, &value);
    auto* impl = static_cast<Impl*>(self);
    if (g_strcmp0(ns, "org.freedesktop.appearance") == 0 && g_strcmp0(key, "color-scheme") == 0 &&
        impl->theme == PanelTheme::System)
      impl->apply_window_background(scheme_is_dark(value).value_or(false));
    if (value) g_variant_unref(value);
  }

  // The window's appearance when it follows the desktop; light when the
  // desktop does not say.
  bool system_is_dark() {
    if (GDBusConnection* b = session_bus()) {
      GVariant* reply = g_dbus_connection_call_sync(
          b, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
          "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
          G_DBUS_CALL_FLAGS_NONE, 300, nullptr, nullptr);
      if (reply) {
        GVariant* v = g_variant_get_child_value(reply, 0);
        std::optional<bool> dark = scheme_is_dark(v);
        g_variant_unref(v);
        g_variant_unref(reply);
        if (dark) return *dark;
      }
    }
    if (system_prefer_dark) return true;
    gchar* name = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-theme-name", &name, nullptr);
    const bool dark_theme = name && g_str_has_suffix(name, "-dark");
    g_free(name);
    return dark_theme;
  }

  void set_window_appearance(PanelTheme t) {
    const gboolean dark = t == PanelTheme::Dark ? TRUE : t == PanelTheme::Light ? FALSE : system_prefer_dark;
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
  }

  void apply_window_background(bool dark) {
    if (!window) return;
    const Rgba c = background_for(dark);
    const std::string css = "window { background-color: " + rgb_hex(c) + "; }";
    GError* err = nullptr;
    if (!gtk_css_provider_load_from_data(background_css, css.c_str(), -1, &err)) {
      g_clear_error(&err);
      return;  // the webview keeps its colour too
    }
    const GdkRGBA rgba = to_gdk(c);
    webkit_web_view_set_background_color(webview, &rgba);
    write_probe("theme");
  }

  void apply_theme_on_main_thread(PanelTheme t) {
    if (!window) return;
    theme = t;
    set_window_appearance(t);
    apply_window_background(t == PanelTheme::Dark || (t == PanelTheme::System && system_is_dark()));
  }

  // --- window and page -------------------------------------------------------

  void show_main_window(const std::string& activation_token) {
    if (!window) return;
    gtk_window_deiconify(GTK_WINDOW(window));
    gtk_widget_show_all(window);
    if (!activation_token.empty()) gtk_window_set_startup_id(GTK_WINDOW(window), activation_token.c_str());
    gtk_window_present(GTK_WINDOW(window));
    gtk_widget_grab_focus(GTK_WIDGET(webview));
    write_probe("show");
  }

  void hide_main_window() {
    if (!window) return;
    gtk_widget_hide(window);
    write_probe("hide");
  }

  void navigate_panel_hash(const std::string& route) {
    std::optional<std::string> script = navigate_panel_script(route);
    if (!script || !webview) return;
    webkit_web_view_evaluate_javascript(webview, script->c_str(), -1, nullptr, nullptr, nullptr, on_navigated, this);
  }

  static void on_navigated(GObject* view, GAsyncResult* result, gpointer self) {
    JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
    if (v) g_object_unref(v);
    static_cast<Impl*>(self)->write_probe("navigate");
  }

  void focus_panel_on_main_thread(const std::optional<std::string>& route, const std::string& token) {
    show_main_window(token);
    if (!route) return;
    if (std::optional<std::string> now = handoff.route_for_focus(*route)) navigate_panel_hash(*now);
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* impl = static_cast<Impl*>(self);
    const gchar* uri = webkit_web_view_get_uri(view);
    if (uri && is_loopback_page_url(uri))
      if (std::optional<std::string> route = impl->handoff.page_finished_loading()) impl->navigate_panel_hash(*route);
    impl->write_probe("load");
  }

  static const gchar* request_uri(WebKitPolicyDecision* decision) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    return webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        const gchar* uri = request_uri(decision);
        if (!uri || !is_external_web_url(uri)) return FALSE;
        open_in_browser(uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        // The panel never opens a second window.
        const gchar* uri = request_uri(decision);
        if (uri && is_external_web_url(uri)) open_in_browser(uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        // What the webview cannot show is a download, and every download is allowed.
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (webkit_response_policy_decision_is_mime_type_supported(response)) return FALSE;
        webkit_policy_decision_download(decision);
        return TRUE;
      }
      default: return FALSE;
    }
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    // Closing hides: the server and the tray keep running.
    static_cast<Impl*>(self)->hide_main_window();
    return TRUE;
  }

  static void on_theme_name_changed(GObject*, GParamSpec*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (impl->theme == PanelTheme::System) impl->apply_window_background(impl->system_is_dark());
  }

  // --- menus ----------------------------------------------------------------

  void run_standard(StandardRole role) {
    auto edit = [&](const char* command) {
      if (webview) webkit_web_view_execute_editing_command(webview, command);
    };
    switch (role) {
      case StandardRole::About: {
        GtkWidget* about = gtk_about_dialog_new();
        gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about), kWindowTitle);
        gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(about), kAppVersion);
        gtk_about_dialog_set_logo_icon_name(GTK_ABOUT_DIALOG(about), kBundleId);
        gtk_window_set_title(GTK_WINDOW(about), "关于 Brimvale Panel");
        if (window) gtk_window_set_transient_for(GTK_WINDOW(about), GTK_WINDOW(window));
        gtk_dialog_run(GTK_DIALOG(about));
        gtk_widget_destroy(about);
        break;
      }
      case StandardRole::Hide: hide_main_window(); break;
      case StandardRole::Quit: owner->quit(0); break;
      case StandardRole::Undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
      case StandardRole::Redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
      case StandardRole::Cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
      case StandardRole::Copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
      case StandardRole::Paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
      case StandardRole::SelectAll: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
      case StandardRole::Minimize:
        if (window) gtk_window_iconify(GTK_WINDOW(window));
        break;
      case StandardRole::Zoom:
        if (!window) break;
        if (gtk_window_is_maximized(GTK_WINDOW(window))) gtk_window_unmaximize(GTK_WINDOW(window));
        else gtk_window_maximize(GTK_WINDOW(window));
        break;
    }
  }

  void toggle_autostart() {
    auto ask = [&]() -> std::optional<bool> {
      if (!login) return std::nullopt;
      Result<bool> r = login->enabled();
      return r ? std::optional<bool>(*r) : std::nullopt;
    };
    const bool target = autostart_target(ask());
    if (login) (void)login->set_enabled(target);
    const bool mark = autostart_check_mark(ask(), target);
    g_signal_handler_block(autostart_item, autostart_handler);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(autostart_item), mark);
    g_signal_handler_unblock(autostart_item, autostart_handler);
  }

  static void on_menu_item(GtkMenuItem*, gpointer p) {
    const Binding& b = *static_cast<Binding*>(p);
    Impl* impl = b.impl;
    if (b.item.kind == MenuItem::Kind::Standard) {
      impl->run_standard(*b.item.role);
      return;
    }
    const std::optional<MenuAction> action = b.tray ? tray_menu_action(b.item.id) : app_menu_action(b.item.id);
    if (!action) return;
    switch (action->kind) {
      case MenuAction::Kind::ShowPanel: impl->show_main_window({}); break;
      case MenuAction::Kind::FocusRoute: impl->owner->request_panel_focus(action->route); break;
      case MenuAction::Kind::ToggleAutostart: impl->toggle_autostart(); break;
      case MenuAction::Kind::Quit: impl->owner->quit(0); break;
    }
  }

  GtkWidget* render_item(const MenuItem& item, bool in_tray, GtkAccelGroup* accel) {
    if (item.kind == MenuItem::Kind::Separator) return gtk_separator_menu_item_new();
    GtkWidget* w = item.kind == MenuItem::Kind::Check ? gtk_check_menu_item_new_with_label(item.label.c_str())
                                                      : gtk_menu_item_new_with_label(item.label.c_str());
    gtk_widget_set_sensitive(w, item.enabled);
    if (item.kind == MenuItem::Kind::Check) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);
    Binding& b = bindings.emplace_back(Binding{this, item, in_tray});
    const gulong handler = g_signal_connect(w, "activate", G_CALLBACK(on_menu_item), &b);
    if (in_tray && item.id == "autostart") {
      autostart_item = w;
      autostart_handler = handler;
    }
    if (accel && !item.accelerator.empty())
      if (std::optional<std::string> a = gtk_accelerator(item.accelerator)) {
        guint key = 0;
        GdkModifierType mods{};
        gtk_accelerator_parse(a->c_str(), &key, &mods);
        if (key) gtk_widget_add_accelerator(w, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
      }
    return w;
  }

  // --- test probe -----------------------------------------------------------

  struct ProbeRead {
    Impl* impl;
    unsigned seq;
    std::string event;
  };

  void write_probe(const char* event) {
    if (!probe || !webview) return;
    webkit_web_view_evaluate_javascript(webview, kProbeReadScript, -1, nullptr, nullptr, nullptr, on_probe_read,
                                        new ProbeRead{this, ++probe_seq, event});
  }

  static void on_probe_read(GObject* view, GAsyncResult* result, gpointer p) {
    std::unique_ptr<ProbeRead> read(static_cast<ProbeRead*>(p));
    Impl* impl = read->impl;
    JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
    std::optional<std::string> page;
    if (v && jsc_value_is_string(v)) {
      gchar* s = jsc_value_to_string(v);
      page = s;
      g_free(s);
    }
    if (v) g_object_unref(v);
    if (read->seq < impl->probe_written) return;
    impl->probe_written = read->seq;
    GdkRGBA bg{};
    webkit_web_view_get_background_color(impl->webview, &bg);
    std::string out;
    json::TextOut w(out, json::Style::Compact);
    w.begin_object();
    w.key("seq");
    w.uinteger(read->seq);
    w.key("event");
    w.string(read->event);
    w.key("visible");
    w.boolean(gtk_widget_get_visible(impl->window));
    w.key("background");
    w.string(rgb_hex(from_gdk(bg)));
    w.key("page");
    if (page) w.string(*page);
    else w.null();
    w.end_object();
    (void)write_file_atomically(*impl->probe, out);
  }

  // The restart after an update, which ends this process by exec; should
  // that fail, the shell's end waits for it. Last: joined before anything it
  // touches goes.
  ThreadSet restarts;
};

GtkShell::GtkShell(ProgramImage image) : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  impl_->image = std::move(image);
  Result<fs::path> entry = autostart_entry_path();
  if (entry) impl_->login.emplace(*entry, impl_->image.path);
  else impl_->login_error = entry.error().message;
  if (const char* p = std::getenv("BRIMVALE_TEST_PROBE"); p && *p) impl_->probe = fs::path(p);
}

GtkShell::~GtkShell() { set_error_dialog_presenter(nullptr); }

std::shared_ptr<GtkShell> GtkShell::start(int& argc, char**& argv, ProgramImage image) {
  // The desktop entry's name, so docks and Wayland match the window to it.
  g_set_prgname(kBundleId);
  g_set_application_name(kWindowTitle);
  if (!gtk_init_check(&argc, &argv)) return nullptr;
  std::shared_ptr<GtkShell> shell(new GtkShell(std::move(image)));
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &shell->impl_->system_prefer_dark,
               nullptr);
  if (std::optional<fs::path> dir = icon_dir())
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), dir->c_str());
  gtk_window_set_default_icon_name(kBundleId);
  main_thread_id = std::this_thread::get_id();
  set_error_dialog_presenter(&present_error_dialog);
  return shell;
}

ErrorDialogPresenter GtkShell::error_dialog_presenter() const { return &present_error_dialog; }

bool GtkShell::post(std::function<void()> task) {
  idle_post(std::move(task));
  return true;
}

Result<bool> GtkShell::autostart_enabled() {
  if (!impl_->login) return Error(impl_->login_error);
  return impl_->login->enabled();
}

Status GtkShell::set_autostart(bool enabled) {
  if (!impl_->login) return Error(impl_->login_error);
  return impl_->login->set_enabled(enabled);
}

void GtkShell::apply_theme(const std::string& theme) {
  const PanelTheme t = panel_theme_from_word(theme);
  post([self = shared_from_this(), t] { self->impl_->apply_theme_on_main_thread(t); });
}

bool GtkShell::focus_panel(const std::optional<std::string>& route) { return request_panel_focus(route); }

Result<std::optional<std::string>> GtkShell::pick_application() {
  auto sender = std::make_shared<std::promise<std::optional<std::string>>>();
  std::future<std::optional<std::string>> answer = sender->get_future();
  const bool posted = post([self = shared_from_this(), sender]() mutable {
    GtkWindow* parent = self->impl_->window ? GTK_WINDOW(self->impl_->window) : nullptr;
    show_app_picker_dialog(parent, std::move(sender));
  });
  if (!posted) return Error("无法切换到主线程打开应用选择器：the main loop is not running");
  sender.reset();
  try {
    return answer.get();
  } catch (const std::future_error& e) {
    return Error(std::string("等待应用选择结果失败：") + e.what());
  }
}

bool GtkShell::request_panel_focus(const std::optional<std::string>& route, const std::string& activation_token) {
  std::optional<std::string> kept;
  if (route && is_valid_panel_route(*route)) kept = *route;
  return post([self = shared_from_this(), kept, activation_token] {
    self->impl_->focus_panel_on_main_thread(kept, activation_token);
  });
}

void GtkShell::handle_second_instance(const SecondStart& start) {
  std::vector<std::string> args;
  if (start.argv.size() > 1) args.assign(start.argv.begin() + 1, start.argv.end());
  request_panel_focus(first_deep_link_route(args), start.activation_token);
}

Status GtkShell::open_panel(const PanelOptions& options) {
  Impl& m = *impl_;
  const std::string address = panel_page_address(options.port, first_deep_link_route(options.launch_args));
  if (auto parsed = boost::urls::parse_uri(address); !parsed) return Error(parsed.error().message());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto add_script = [&](const std::string& source) {
    WebKitUserScript* s = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, s);
    webkit_user_script_unref(s);
  };
  add_script(startup_script(options.theme, options.locale));
  if (m.probe) add_script(kProbeListenScript);
  m.webview = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  g_object_unref(content);
  gtk_widget_set_name(GTK_WIDGET(m.webview), "main");
  gtk_widget_set_size_request(GTK_WIDGET(m.webview), kMinInnerWidth, kMinInnerHeight);
  g_signal_connect(m.webview, "load-changed", G_CALLBACK(Impl::on_load_changed), &m);
  g_signal_connect(m.webview, "decide-policy", G_CALLBACK(Impl::on_decide_policy), &m);

  m.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(m.window, "main");
  gtk_window_set_title(GTK_WINDOW(m.window), kWindowTitle);
  gtk_window_set_default_size(GTK_WINDOW(m.window), kInnerWidth, kInnerHeight);
  gtk_window_set_position(GTK_WINDOW(m.window), GTK_WIN_POS_CENTER);
  m.box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(m.box), GTK_WIDGET(m.webview), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(m.window), m.box);
  g_signal_connect(m.window, "delete-event", G_CALLBACK(Impl::on_delete), &m);
  m.background_css = gtk_css_provider_new();
  gtk_style_context_add_provider(gtk_widget_get_style_context(m.window), GTK_STYLE_PROVIDER(m.background_css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_signal_connect(gtk_settings_get_default(), "notify::gtk-theme-name", G_CALLBACK(Impl::on_theme_name_changed), &m);

  m.theme = panel_theme_from_word(options.theme);
  m.set_window_appearance(m.theme);
  m.apply_window_background(m.theme == PanelTheme::Dark || (m.theme == PanelTheme::System && m.system_is_dark()));
  webkit_web_view_load_uri(m.webview, address.c_str());
  return ok_status();
}

Status GtkShell::install_menus() {
  Impl& m = *impl_;
  if (!m.window) return Error("面板窗口尚未创建");
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(m.window), accel);
  GtkWidget* bar = gtk_menu_bar_new();
  for (const Submenu& sub : app_menu_model()) {
    GtkWidget* top = gtk_menu_item_new_with_label(sub.label.c_str());
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accel);
    for (const MenuItem& item : sub.items)
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), m.render_item(item, false, accel));
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  gtk_box_pack_start(GTK_BOX(m.box), bar, FALSE, FALSE, 0);
  // The menu bar sits inside the window here, so the window grows by its
  // height and the page keeps its inner size.
  gint bar_height = 0;
  gtk_widget_show_all(bar);
  gtk_widget_get_preferred_height(bar, nullptr, &bar_height);
  gtk_window_set_default_size(GTK_WINDOW(m.window), kInnerWidth, kInnerHeight + bar_height);

  // The tray.
  std::optional<bool> enabled;
  if (m.login)
    if (Result<bool> r = m.login->enabled()) enabled = *r;
  GtkWidget* tray_menu = gtk_menu_new();
  for (const MenuItem& item : tray_menu_model(enabled.value_or(false)))
    gtk_menu_shell_append(GTK_MENU_SHELL(tray_menu), m.render_item(item, true, nullptr));
  gtk_widget_show_all(tray_menu);
  m.tray = app_indicator_new(kBundleId, kTrayIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!m.tray) return Error("无法创建托盘图标");
  if (std::optional<fs::path> dir = icon_dir()) app_indicator_set_icon_theme_path(m.tray, dir->c_str());
  app_indicator_set_title(m.tray, kWindowTitle);
  app_indicator_set_menu(m.tray, GTK_MENU(tray_menu));
  app_indicator_set_status(m.tray, APP_INDICATOR_STATUS_ACTIVE);
  return ok_status();
}

int GtkShell::run() {
  if (impl_->window) {
    gtk_widget_show_all(impl_->window);
    gtk_window_present(GTK_WINDOW(impl_->window));
  }
  loop_running.store(true);
  gtk_main();
  loop_running.store(false);
  return impl_->exit_status;
}

void GtkShell::quit(int status) {
  post([self = shared_from_this(), status] {
    self->impl_->exit_status = status;
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

void GtkShell::set_server_control(std::function<void()> notify_shutdown, std::shared_ptr<std::atomic<bool>> stopped) {
  std::lock_guard lock(impl_->server_mu);
  impl_->notify_shutdown = std::move(notify_shutdown);
  impl_->server_stopped = std::move(stopped);
}

bool GtkShell::restart_with_staged_update(const std::function<Status()>& install) {
  if (Status s = install(); !s) {
    log_line("提交 OTA 更新文件失败：" + s.error().chain());
    return false;
  }
  // Apart from the runtime it is about to stop; it ends this process.
  impl_->restarts.start([this] {
    Error failed = restart_program();
    log_line(failed.chain());
  });
  return true;
}

Error GtkShell::restart_program() {
  std::function<void()> notify;
  std::shared_ptr<std::atomic<bool>> stopped;
  {
    std::lock_guard lock(impl_->server_mu);
    notify = impl_->notify_shutdown;
    stopped = impl_->server_stopped;
  }
  if (!stopped) stopped = std::make_shared<std::atomic<bool>>(false);
  return restart_after_update(notify, *stopped, impl_->image);
}

}  // namespace bv

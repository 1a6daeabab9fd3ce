#include "server/desktop/deck_desktop.hpp"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "apps/counterparts.hpp"
#include "apps/desktop_entry.hpp"
#include "fs/file_read.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/periodic_tick.hpp"
#include "runtime/task.hpp"
#include "runtime/text.hpp"
#include "server/desktop/codex_bridge.hpp"
#include "server/state/live_updates.hpp"
#include "widgets/countdown.hpp"

namespace bv {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

constexpr std::size_t kActionOutputCap = 512;
constexpr std::uint64_t kDeckToastMs = 2400;
constexpr milliseconds kFrontmostDeadline{2000};
constexpr milliseconds kFrontmostPeriod{2000};

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string clean_output(const std::string& raw) { return std::string(trim_unicode_space(to_valid_utf8(raw))); }

std::string action_failed(std::string_view status, std::string_view stderr_text) {
  return "动作失败（" + std::string(status) + "）" + std::string(stderr_text);
}

// ---------------------------------------------------------------------------
// Desktop entries

DesktopEntry deck_entry(std::string id, fs::path path, const DesktopKeys& keys) {
  auto text = [&](std::string_view key) {
    auto it = keys.find(key);
    return it == keys.end() ? std::string() : it->second;
  };
  return DesktopEntry{std::move(id), std::move(path), text("Name"), text("StartupWMClass")};
}

std::vector<DesktopEntry> deck_entries(const std::vector<apps::FoundDesktopEntry>& found) {
  std::vector<DesktopEntry> out;
  for (const apps::FoundDesktopEntry& e : found) out.push_back(deck_entry(e.desktop_id, e.path, e.keys));
  return out;
}

}  // namespace

std::vector<DesktopEntry> list_desktop_entries() {
  return deck_entries(apps::scan_desktop_entries(apps::desktop_entry_launchable));
}

std::optional<DesktopEntry> find_desktop_entry(std::string_view app_name) {
  if (app_name.empty()) return std::nullopt;
  // One scan serves the look-up and the counterparts' terminal search.
  const std::vector<apps::FoundDesktopEntry> found = apps::scan_desktop_entries(apps::desktop_entry_launchable);
  const std::vector<DesktopEntry> entries = deck_entries(found);
  const std::string with_suffix =
      ends_with(app_name, ".desktop") ? std::string(app_name) : std::string(app_name) + ".desktop";
  for (const DesktopEntry& e : entries)
    if (e.id == with_suffix) return e;
  for (const DesktopEntry& e : entries)
    if (equal_ignoring_ascii_case(e.name, app_name)) return e;
  for (const std::string& id : apps::counterpart_desktop_ids(app_name, found))
    for (const DesktopEntry& e : entries)
      if (e.id == id) return e;
  if (app_name.front() == '/' && ends_with(app_name, ".desktop")) {
    const fs::path path(app_name);
    if (is_regular_file_at(path))
      if (auto keys = apps::read_desktop_entry_file(path); keys && apps::desktop_entry_launchable(*keys))
        return deck_entry("", path, *keys);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Commands

namespace {

// One wording for every way an action's child ends.
Result<std::string> action_outcome(const ChildRun& run) {
  if (run) return clean_output(run->out);
  const ChildError& e = run.error();
  switch (e.kind) {
    case ChildFailure::CouldNotStart: return Error(e.message);
    case ChildFailure::TimedOut: return Error("动作执行超时");
    case ChildFailure::Stopped:
      if (!e.started) return Error(kDeckStoppingText);
      break;
    case ChildFailure::Exited: break;
  }
  return Error(action_failed(exit_status_text(e.result), clean_output(e.result.err)));
}

}  // namespace

asio::awaitable<Result<std::string>> run_action_command(ChildRunner& children, std::vector<std::string> argv,
                                                        milliseconds deadline, ChildOutput output) {
  ChildSpec spec;
  spec.argv = std::move(argv);
  spec.stdout_mode = output;
  spec.stderr_mode = output;
  spec.output_cap = kActionOutputCap;
  spec.timeout = deadline;
  // A command past its deadline, or still running when serving ends, goes
  // with everything it started in its group; what it left running in the
  // background after it exited is not waited for and stays.
  spec.kill_scope = KillScope::Group;
  const ChildRun run = co_await children.run(std::move(spec));
  co_return action_outcome(run);
}

namespace {

// A launcher hands its app or page over and returns, as `open` does; one
// still running after the grace has done so (xdg-open runs $BROWSER in the
// foreground where it knows no desktop). What it started is never killed:
// not at the deadline, which does not apply to it, nor at a stop.
asio::awaitable<Result<std::string>> run_launcher(ChildRunner& children, std::vector<std::string> argv,
                                                  milliseconds grace) {
  const ChildRun run = co_await children.hand_over(std::move(argv), grace);
  co_return action_outcome(run);
}

// The application launcher: the entry's file through `gio launch`, else its
// id through `gtk-launch`. Reads the desktop entries: the blocking pool.
Result<std::vector<std::string>> application_launcher(const std::string& name) {
  std::optional<DesktopEntry> entry = find_desktop_entry(name);
  if (!entry) return Error(action_failed("exit status: 1", "Unable to find application named '" + name + "'"));
  if (!entry->id.empty() && !find_program("gio") && find_program("gtk-launch"))
    return std::vector<std::string>{"gtk-launch", entry->id};
  return std::vector<std::string>{"gio", "launch", entry->path.string()};
}

DeckInvokeResult from_command(const Result<std::string>& r, const DeckSlot& slot) {
  if (!r) return {r.error().message, std::nullopt, false};
  if (r->empty()) return {"已执行：" + slot.label, std::nullopt, true};
  return {*r, std::nullopt, true};
}

std::optional<DeckSlot> find_slot(const AppState& app, const std::string& id) {
  return app.store->read([&](const PersistentState& s) -> std::optional<DeckSlot> {
    for (const DeckPage& page : s.deck.pages)
      for (const DeckSlot& slot : page.slots)
        if (slot.id == id) return slot;
    return std::nullopt;
  });
}

asio::awaitable<DeckInvokeResult> carry_out(AppState& app, BlockingPool& blocking, const DeckSlot& slot) {
  const milliseconds deadline = app.config.deck_action_timeout;
  const milliseconds grace = app.config.deck_launcher_grace;
  const bool simulate = app.config.simulate_deck_actions;
  const std::string simulated = "模拟执行：" + slot.label;
  switch (slot.actionType) {
    case DeckActionType::open_app: {
      const std::string target(trim_unicode_space(slot.target));
      if (target.empty()) co_return DeckInvokeResult{"无效的动作目标", std::nullopt, false};
      std::string match(slot.matchApp ? trim_unicode_space(*slot.matchApp) : std::string_view());
      if (match.empty()) match = target;
      if (simulate) co_return DeckInvokeResult{simulated, match, true};
      auto find = [&target] { return application_launcher(target); };
      Result<std::vector<std::string>> argv = co_await blocking.run(std::move(find));
      if (!argv) co_return DeckInvokeResult{argv.error().message, std::nullopt, false};
      const Result<std::string> launched = co_await run_launcher(*app.children, std::move(*argv), grace);
      DeckInvokeResult out = from_command(launched, slot);
      if (out.ok) out.activeApp = match;
      co_return out;
    }
    case DeckActionType::open_url: {
      if (slot.target.find(':') == std::string::npos || slot.target.front() == '-')
        co_return DeckInvokeResult{"无效的 URL", std::nullopt, false};
      if (simulate) co_return DeckInvokeResult{simulated, std::nullopt, true};
      // The opener is looked for on PATH: a few file checks, on the pool.
      auto opener = [&slot] { return url_opener_command(slot.target); };
      std::vector<std::string> argv = co_await blocking.run(std::move(opener));
      const Result<std::string> opened = co_await run_launcher(*app.children, std::move(argv), grace);
      co_return from_command(opened, slot);
    }
    case DeckActionType::shell: {
      if (simulate) co_return DeckInvokeResult{simulated, std::nullopt, true};
      std::vector<std::string> argv{"/bin/sh", "-c", slot.target};
      const Result<std::string> ran =
          co_await run_action_command(*app.children, std::move(argv), deadline, ChildOutput::Capture);
      co_return from_command(ran, slot);
    }
    case DeckActionType::codex_macro: {
      if (simulate && !app.config.simulate_codex) co_return DeckInvokeResult{simulated, std::nullopt, true};
      if (app.children->stopped()) co_return DeckInvokeResult{kDeckStoppingText, std::nullopt, false};
      auto dispatch = [&app, &slot] {
        return dispatch_codex_task(app,
                                   CodexDispatch{slot.target, std::nullopt, std::nullopt, CodexTaskSource::desktop});
      };
      ApiResult<CodexTask> task = co_await blocking.run(std::move(dispatch));
      if (!task) co_return DeckInvokeResult{task.error().message, std::nullopt, false};
      co_return DeckInvokeResult{"已派发 Codex 任务", std::nullopt, true};
    }
    case DeckActionType::hotkey: co_return DeckInvokeResult{"当前版本未启用快捷键动作", std::nullopt, false};
  }
  co_return DeckInvokeResult{"无效的动作目标", std::nullopt, false};
}

}  // namespace

asio::awaitable<DeckInvokeResult> invoke_deck_slot(AppState& app, BlockingPool& blocking, std::string slot_id) {
  const std::optional<DeckSlot> slot = find_slot(app, slot_id);
  DeckInvokeResult result = DeckInvokeResult{"Deck 槽位不存在", std::nullopt, false};
  if (slot) result = co_await carry_out(app, blocking, *slot);
  if (result.activeApp) set_active_app(app, *result.activeApp, *result.activeApp);
  app.events->send(ServerMessage::dock_toast(Toast{result.ok ? "ok" : "error", result.message, kDeckToastMs}));
  co_return result;
}

// ---------------------------------------------------------------------------
// Frontmost application

namespace {

// The quoted strings of one xprop value line, with xprop's escapes undone.
std::vector<std::string> quoted_strings(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = line.find(" = ");
  if (i == std::string_view::npos) return out;
  for (i += 3; i < line.size(); ++i) {
    if (line[i] != '"') continue;
    std::string s;
    for (++i; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] != '\\' || i + 1 >= line.size()) {
        s += line[i];
        continue;
      }
      const char c = line[++i];
      if (c >= '0' && c <= '7') {
        int v = 0;
        for (int k = 0; k < 3 && i < line.size() && line[i] >= '0' && line[i] <= '7'; ++k, ++i)
          v = v * 8 + (line[i] - '0');
        --i;
        s += static_cast<char>(v);
      } else if (c == 'n') {
        s += '\n';
      } else {
        s += c;
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::string display_name_key(const WindowProps& w) { return w.wm_class + '\n' + w.instance; }

// The Name= of the entry for a window, looked up in the desktop entries (on
// the disk); empty when none fits.
std::string display_name_for(const WindowProps& w) {
  std::string found;
  const std::vector<DesktopEntry> entries = list_desktop_entries();
  const std::string cls = lower_ascii(w.wm_class), inst = lower_ascii(w.instance);
  auto matches = [&](const std::string& word) { return !word.empty() && (word == cls || word == inst); };
  for (const DesktopEntry& e : entries)
    if (matches(lower_ascii(e.wm_class))) {
      found = e.name;
      break;
    }
  if (found.empty())
    for (const DesktopEntry& e : entries)
      if (matches(lower_ascii(e.id.substr(0, e.id.size() - 8)))) {
        found = e.name;
        break;
      }
  return found;
}

}  // namespace

std::optional<std::string> parse_active_window(std::string_view text) {
  const std::size_t hash = text.find("window id # ");
  if (hash == std::string_view::npos) return std::nullopt;
  std::string_view id = text.substr(hash + 12);
  std::size_t end = 0;
  while (end < id.size() && id[end] != ',' && id[end] != '\n' && id[end] != ' ') ++end;
  id = id.substr(0, end);
  if (id.size() < 3 || id.substr(0, 2) != "0x") return std::nullopt;
  bool nonzero = false;
  for (char c : id.substr(2)) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
    nonzero = nonzero || c != '0';
  }
  if (!nonzero) return std::nullopt;
  return std::string(id);
}

WindowProps parse_window_props(std::string_view text) {
  WindowProps w;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("WM_CLASS(", 0) == 0) {
      std::vector<std::string> parts = quoted_strings(line);
      if (!parts.empty()) w.instance = parts[0];
      if (parts.size() > 1) w.wm_class = parts[1];
    } else if (line.rfind("_NET_WM_NAME(", 0) == 0) {
      std::vector<std::string> parts = quoted_strings(line);
      if (!parts.empty()) w.title = parts[0];
    }
  }
  return w;
}

asio::awaitable<std::optional<FrontmostApp>> read_frontmost_app(ChildRunner& children, BlockingPool& blocking,
                                                                DisplayNameCache& cache, milliseconds deadline) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) co_return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + deadline;
  auto left = [&] {
    return std::max(milliseconds(0),
                    std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now()));
  };
  std::vector<std::string> root_query{"xprop", "-root", "_NET_ACTIVE_WINDOW"};
  const Result<std::string> root =
      co_await run_action_command(children, std::move(root_query), left(), ChildOutput::Capture);
  if (!root) co_return std::nullopt;
  std::optional<std::string> window = parse_active_window(*root);
  if (!window) co_return std::nullopt;
  std::vector<std::string> props_query{"xprop", "-id", *window, "WM_CLASS", "_NET_WM_NAME"};
  const Result<std::string> props =
      co_await run_action_command(children, std::move(props_query), left(), ChildOutput::Capture);
  if (!props) co_return std::nullopt;
  const WindowProps w = parse_window_props(*props);
  FrontmostApp app;
  app.name = std::string(trim_unicode_space(w.wm_class.empty() ? w.instance : w.wm_class));
  // A name seen before is known; a new one is looked up in the desktop
  // entries, on the disk: the blocking pool.
  std::string key = display_name_key(w);
  auto hit = cache.find(key);
  if (hit == cache.end()) {
    auto look_up = [&w] { return display_name_for(w); };
    std::string found = co_await blocking.run(std::move(look_up));
    hit = cache.emplace(std::move(key), std::move(found)).first;
  }
  std::string shown = hit->second;
  if (shown.empty()) shown = w.title;
  app.display_name = std::string(trim_unicode_space(to_valid_utf8(shown)));
  app.name = to_valid_utf8(app.name);
  co_return app;
}

asio::awaitable<void> query_frontmost_once(AppState& app, BlockingPool& blocking, DisplayNameCache& cache) {
  const std::optional<FrontmostApp> seen =
      co_await read_frontmost_app(*app.children, blocking, cache, kFrontmostDeadline);
  if (!seen || seen->name.empty() || seen->name == "loginwindow") co_return;
  set_active_app(app, seen->name, seen->display_name.empty() ? seen->name : seen->display_name);
}

asio::awaitable<void> query_frontmost_app(std::shared_ptr<AppState> app, std::shared_ptr<BlockingPool> blocking) {
  DisplayNameCache cache;
  PeriodicTick tick(app->clock, kFrontmostPeriod);
  for (;;) {
    // Only the watcher's own abort ends it; one bad reading does not.
    co_await guarded_step(query_frontmost_once(*app, *blocking, cache));
    // The next tick on the 2 s grid from the start; ticks missed by a slow
    // query are skipped.
    co_await tick.next();
  }
}

}  // namespace bv

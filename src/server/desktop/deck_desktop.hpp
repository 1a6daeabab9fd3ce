// Deck slots carried out on the Linux desktop, and the watcher that tracks
// the application in front.
//
// Applications are found through their XDG desktop entries and started by
// the desktop's launcher (`gio launch`, else `gtk-launch`); URLs go to
// `xdg-open` (else `gio open`); shell slots run the user's command line with
// `/bin/sh -c`. A launcher always gets its target as one argument of its own,
// never through a shell, and its output goes to /dev/null: the programs it
// starts may live on holding whatever it was given. It runs in a session of
// its own and is never killed; one still running after a short grace has
// handed over and counts as a success.
//
// The watcher reads the X11 active window (EWMH `_NET_ACTIVE_WINDOW`) with
// `xprop`; without a display, or where the query fails, it does nothing.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/blocking_pool.hpp"
#include "runtime/child_process.hpp"
#include "runtime/result.hpp"
#include "server/state/app_state.hpp"

namespace bv {

struct DeckInvokeResult {
  std::string message;
  // The application this invocation made active: only after an `open_app`
  // slot whose launcher succeeded.
  std::optional<std::string> activeApp;
  bool ok = false;
  bool operator==(const DeckInvokeResult&) const = default;
};

// Finds the slot by id (first match over the pages in order), carries out its
// action under the deck action deadline (`config.deck_action_timeout`), sets
// the active application after a successful `open_app`, publishes one toast
// of 2.4 s to every client and returns the outcome; every failure is a result
// with `ok` false. A launcher is waited for `config.deck_launcher_grace` at
// most instead of the deadline. The child is awaited on the state's runner,
// holding no thread; only the desktop-entry look-up goes to `blocking`. Holds
// no lock while the action runs.
//
// At the end of serving (stop_children) every running shell command is
// killed with its process group at once, so its request is answered
// ("动作失败（signal: 9 (SIGKILL)）") instead of holding the exit; one that
// had already ended answers by its end. A launcher still in its grace is
// left running and answered as having handed over. An invocation after the
// stop starts nothing and answers kDeckStoppingText.
boost::asio::awaitable<DeckInvokeResult> invoke_deck_slot(AppState& app, BlockingPool& blocking, std::string slot_id);

// What an invocation refused by the end of serving says.
inline constexpr const char* kDeckStoppingText = "程序正在退出，动作未执行";

// Runs a prepared command with standard input on /dev/null, in a process
// group of its own. Of each captured stream the first 512 bytes count (the
// rest is read and dropped), decoded with U+FFFD for invalid UTF-8 and
// trimmed. Exit status 0 gives the standard output text (possibly empty);
// otherwise the error text is "动作失败（{status}）{stderr}", or "动作执行超时"
// once `deadline` has passed, or kDeckStoppingText when the runner had
// stopped, or the text of what kept it from starting. At the deadline or at
// the runner's stop the whole group is killed; a stop reads as the kill's
// status.
boost::asio::awaitable<Result<std::string>> run_action_command(ChildRunner& children, std::vector<std::string> argv,
                                                               std::chrono::milliseconds deadline,
                                                               ChildOutput output = ChildOutput::Capture);

// ---------------------------------------------------------------------------
// XDG desktop entries

struct DesktopEntry {
  std::string id;  // "org.gnome.Terminal.desktop"; empty for an entry given by path
  std::filesystem::path path;
  std::string name;      // the untranslated Name=
  std::string wm_class;  // StartupWMClass=, may be empty
  bool operator==(const DesktopEntry&) const = default;
};

// Every application entry not marked Hidden, read by the desktop-entry
// reader of apps/desktop_entry.hpp (escapes decoded); earlier folders hide
// later ones with the same id; within a folder in id order.
std::vector<DesktopEntry> list_desktop_entries();

// The entry an `open_app` target names: a desktop id (with or without
// ".desktop"), else a Name= compared without ASCII case, else the Linux
// counterpart of a macOS application name (apps/counterparts.hpp), else an
// absolute path of a ".desktop" file.
std::optional<DesktopEntry> find_desktop_entry(std::string_view app_name);

// ---------------------------------------------------------------------------
// The frontmost-application watcher

struct FrontmostApp {
  std::string name;
  std::string display_name;
  bool operator==(const FrontmostApp&) const = default;
};

// The window id in `xprop -root _NET_ACTIVE_WINDOW` output ("0x2c00004"), or
// none when there is no active window.
std::optional<std::string> parse_active_window(std::string_view xprop_output);

// WM_CLASS (instance, class) and _NET_WM_NAME from `xprop -id ID WM_CLASS
// _NET_WM_NAME` output; missing properties are empty.
struct WindowProps {
  std::string instance;
  std::string wm_class;
  std::string title;
  bool operator==(const WindowProps&) const = default;
};
WindowProps parse_window_props(std::string_view xprop_output);

// Display names already looked up, by window class.
using DisplayNameCache = std::map<std::string, std::string>;

// One reading: the active window's class as the name and, as the displayed
// name, the Name= of its desktop entry (looked up on `blocking`), else the
// window title. None without a display or when a query fails or runs past
// `deadline` in total.
boost::asio::awaitable<std::optional<FrontmostApp>> read_frontmost_app(ChildRunner& children, BlockingPool& blocking,
                                                                       DisplayNameCache& cache,
                                                                       std::chrono::milliseconds deadline);

// One tick of the watcher: reads, then sets the active application unless
// the name is empty or "loginwindow" (a blank displayed name becomes the
// name).
boost::asio::awaitable<void> query_frontmost_once(AppState& app, BlockingPool& blocking, DisplayNameCache& cache);

// The watcher: a tick at once, then every 2 s (missed ticks are skipped).
// A failed reading is logged and the watcher goes on; only its abort ends
// it.
boost::asio::awaitable<void> query_frontmost_app(std::shared_ptr<AppState> app, std::shared_ptr<BlockingPool> blocking);

}  // namespace bv

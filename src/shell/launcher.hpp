// Starting other programs from the shell: the user's browser for web links,
// and this program again after an update.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace bv {

// Starts the desktop's URL opener (xdg-open, else `gio open`) with the
// address as its one argument, no shell in between and output to /dev/null,
// in a session of its own, and does not wait for it: it is handed over at
// once and never killed (see ChildRunner::hand_over). Only http and https
// addresses are opened. A failure is written to standard error as
// "无法打开浏览器 {url}: {error}".
void open_in_browser(const std::string& url);
// The same, returning the failure instead of writing it.
Status launch_url_opener(const std::string& url);

// The program file and arguments this process started with. The path is read
// from /proc/self/exe once, at start: after an update has renamed a new file
// into place, /proc/self/exe would name the old, deleted one.
struct ProgramImage {
  std::filesystem::path path;
  std::vector<std::string> argv;
};
ProgramImage capture_program_image(int argc, const char* const* argv);

// Replaces this process with `image` (every descriptor above 2 closed, so the
// new process can bind the port and take the instance guard). Returns only
// when exec failed.
Error exec_program(const ProgramImage& image);

// After an update: waits 150 ms, asks the server to shut down, waits up to
// 450 ms for it to stop (looking every 15 ms), then starts the program again.
// Returns only when that fails.
Error restart_after_update(const std::function<void()>& notify_shutdown, const std::atomic<bool>& server_stopped,
                           const ProgramImage& image);

}  // namespace bv

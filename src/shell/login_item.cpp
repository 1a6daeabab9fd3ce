#include "shell/login_item.hpp"

#include <cerrno>
#include <cstdlib>

#include "fs/atomic_write.hpp"
#include "fs/file_read.hpp"
#include "runtime/desktop_keys.hpp"
#include "runtime/platform_words.hpp"
#include "runtime/text.hpp"

namespace bv {

namespace fs = std::filesystem;

Result<fs::path> autostart_entry_path() {
  fs::path config;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && fs::path(x).is_absolute()) {
    config = x;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    config = fs::path(home) / ".config";
  } else {
    return Error("无法确定开机启动项的位置");
  }
  return config / "autostart" / (std::string(kBundleId) + ".desktop");
}

Result<std::string> desktop_exec_argument(std::string_view arg) {
  if (arg.empty() || !is_valid_utf8(arg)) return Error("程序路径无法写入开机启动项");
  bool needs_quotes = false;
  for (char c : arg) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return Error("程序路径无法写入开机启动项");
    if (std::string_view(" \t\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos) needs_quotes = true;
  }
  std::string quoted;
  if (needs_quotes) quoted += '"';
  for (char c : arg) {
    if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    quoted += c;
  }
  if (needs_quotes) quoted += '"';
  // Then the rules of every string value (a backslash doubles) and of field
  // codes (a percent sign doubles).
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

Result<bool> LoginItem::enabled() const {
  auto text = read_whole_file(entry_);
  if (!text) {
    if (text.error().err == ENOENT) return false;
    return Error("无法读取开机启动项 " + entry_.string(), Error(text.error().text));
  }
  return !desktop_key_is_true(parse_desktop_entry(*text), "Hidden");
}

Status LoginItem::set_enabled(bool enable) const {
  if (!enable) {
    std::error_code ec;
    fs::remove(entry_, ec);
    if (ec) return Error("无法删除开机启动项 " + entry_.string(), Error(ec.message()));
    return ok_status();
  }
  Result<std::string> exec = desktop_exec_argument(program_.string());
  if (!exec) return exec.error();
  const std::string text = std::string("[Desktop Entry]\nType=Application\nName=Brimvale Panel\nExec=") + *exec +
                           "\nIcon=" + kBundleId + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  if (Status s = write_file_atomically(entry_, text); !s) return Error("无法写入开机启动项", s.error());
  return ok_status();
}

}  // namespace bv

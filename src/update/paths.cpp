#include "update/paths.hpp"

#include <system_error>
#include <vector>

#include "runtime/text.hpp"

namespace bv {

std::string_view update_platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-x86";
#elif defined(__arm__)
  return "linux-arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "linux-riscv64";
#else
#error "unknown target architecture for the update platform key"
#endif
}

std::optional<std::string> validate_path_segment(std::string_view value, std::string_view field) {
  bool ok = !value.empty() && trim_unicode_space(value).size() == value.size() && value != "." && value != ".." &&
            value.find('/') == std::string_view::npos && value.find('\\') == std::string_view::npos &&
            value.find("..") == std::string_view::npos && !has_control_char(value);
  if (ok) return std::nullopt;
  return std::string(field) + " 字段包含非法字符：" + std::string(value);
}

Result<std::string> validate_ui_relative_path(std::string_view path) {
  const std::string whole(path);
  if (path.empty()) return Error("路径不能为空");
  if (path.find('\0') != std::string_view::npos) return Error("路径包含非法空字符");
  if (path.find('\\') != std::string_view::npos) return Error("路径不能包含反斜杠：" + whole);
  if (path.front() == '/') return Error("不允许绝对路径：" + whole);

  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    std::size_t slash = path.find('/', start);
    std::string_view piece =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece.empty()) return Error("路径包含空段：" + whole);
    pieces.push_back(piece);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }

  // Read as a file-system path: a leading "." is a prefix component, later
  // ones vanish, and ".." is a jump anywhere.
  std::string joined;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    if (pieces[k] == "..") return Error("路径包含非法跳转或前缀：" + whole);
    if (pieces[k] == ".") {
      if (k == 0) return Error("路径包含非法跳转或前缀：" + whole);
      continue;
    }
    if (!joined.empty()) joined += '/';
    joined += pieces[k];
  }
  if (joined.empty()) return Error("路径无效：" + whole);
  return joined;
}

Result<std::filesystem::path> current_exe_path(const std::optional<std::filesystem::path>& override_path) {
  if (override_path) return *override_path;
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return Error("无法获取当前可执行文件路径");
  return p;
}

}  // namespace bv

// Rules for names from a manifest or from active.json that become file-system
// paths, and the program file that an update replaces.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace bv {

// The manifest's platform key for this build: "linux-" + the target
// architecture.
std::string_view update_platform_key();

// A name that becomes one directory name: no surrounding white space, not
// "." or "..", no "/" or "\", no ".." anywhere, no control character.
// Error: "{field} 字段包含非法字符：{value}".
std::optional<std::string> validate_path_segment(std::string_view value, std::string_view field);

// A relative path inside a panel-file tree, "/" between segments. Returns the
// path without "." segments, or the first rule's message.
Result<std::string> validate_ui_relative_path(std::string_view path);

// The override when one is given, else the running executable's path, else
// "无法获取当前可执行文件路径".
Result<std::filesystem::path> current_exe_path(const std::optional<std::filesystem::path>& override_path);

}  // namespace bv

#include "app/shell_module.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include "runtime/platform_words.hpp"

namespace bv {

namespace fs = std::filesystem;

std::vector<fs::path> shell_module_candidates() {
  std::vector<fs::path> out;
  auto add = [&](fs::path p) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  };
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    add(exe.parent_path() / kShellModuleFile);
    const fs::path resolved = fs::canonical(exe, ec);
    if (!ec) add(resolved.parent_path() / kShellModuleFile);
  }
  add(fs::path(BRIMVALE_SHELL_MODULE_DIR) / kShellModuleFile);
  add(fs::path(BRIMVALE_SHELL_MODULE_BUILD_PATH));
  return out;
}

std::string shell_module_mismatch(const ShellModuleStamp& stamp) {
  const bool same_version = stamp.app_version && std::strcmp(stamp.app_version, kAppVersion) == 0;
  if (same_version && stamp.interface_version == kShellInterfaceVersion) return {};
  return "版本不符（组件 " + std::string(stamp.app_version ? stamp.app_version : "?") + "/" +
         std::to_string(stamp.interface_version) + "，程序 " + kAppVersion + "/" +
         std::to_string(kShellInterfaceVersion) + "）";
}

Result<const ShellModule*> open_shell_module(const fs::path& path) {
  // RTLD_LOCAL: nothing of the module is seen by what is loaded later.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return Error(why ? why : "dlopen failed");
  }
  auto entry = reinterpret_cast<ShellModuleEntryPoint>(::dlsym(handle, kShellModuleEntry));
  const ShellModule* module = entry ? entry() : nullptr;
  std::string refused;
  if (!module) refused = std::string("缺少入口 ") + kShellModuleEntry;
  else refused = shell_module_mismatch(module->stamp);
  if (refused.empty() && !module->start) refused = "入口不完整";
  if (!refused.empty()) {
    ::dlclose(handle);
    return Error(refused);
  }
  return module;
}

Result<const ShellModule*> open_shell_module(const std::vector<fs::path>& candidates) {
  std::optional<Error> first;
  for (const fs::path& c : candidates) {
    std::error_code ec;
    if (!fs::exists(c, ec)) continue;
    Result<const ShellModule*> m = open_shell_module(c);
    if (m) return m;
    if (!first) first = Error(c.string() + "：" + m.error().message);
  }
  if (first) return *first;
  return Error(std::string("未找到 ") + kShellModuleFile);
}

}  // namespace bv

#include "app/shell_module.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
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

namespace {

// Exact reads at an offset.
bool read_at(int fd, void* out, std::size_t size, std::uint64_t at) {
  auto* p = static_cast<char*>(out);
  while (size > 0) {
    const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(at));
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
    at += static_cast<std::uint64_t>(n);
  }
  return true;
}

struct FileRange {
  std::uint64_t offset = 0, size = 0;
};

// The named section of a 64-bit ELF file, through its section headers.
std::optional<FileRange> find_section(int fd, std::string_view name) {
  Elf64_Ehdr eh{};
  if (!read_at(fd, &eh, sizeof eh, 0) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shstrndx >= eh.e_shnum)
    return std::nullopt;
  auto header = [&](std::size_t i) -> std::optional<Elf64_Shdr> {
    Elf64_Shdr sh{};
    if (!read_at(fd, &sh, sizeof sh, eh.e_shoff + i * sizeof(Elf64_Shdr))) return std::nullopt;
    return sh;
  };
  const std::optional<Elf64_Shdr> names = header(eh.e_shstrndx);
  if (!names) return std::nullopt;
  std::string wanted(name);
  std::string seen(wanted.size() + 1, '\0');
  for (std::size_t i = 0; i < eh.e_shnum; ++i) {
    const std::optional<Elf64_Shdr> sh = header(i);
    if (!sh || sh->sh_name >= names->sh_size) continue;
    if (!read_at(fd, seen.data(), seen.size(), names->sh_offset + sh->sh_name)) continue;
    if (std::memcmp(seen.data(), wanted.c_str(), wanted.size() + 1) == 0 && sh->sh_type != SHT_NOBITS)
      return FileRange{sh->sh_offset, sh->sh_size};
  }
  return std::nullopt;
}

}  // namespace

Result<const ShellModule*> open_embedded_shell_module(const fs::path& program) {
  const int exe = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
  if (exe < 0) return Error("无法读取程序文件：" + std::string(std::strerror(errno)));
  const std::optional<FileRange> range = find_section(exe, kShellModuleSection);
  if (!range || range->size == 0) {
    ::close(exe);
    return Error("程序文件中没有内置桌面组件");
  }
  const int copy = ::memfd_create("brimvale-shell", MFD_CLOEXEC);
  if (copy < 0) {
    ::close(exe);
    return Error("无法创建内存文件：" + std::string(std::strerror(errno)));
  }
  off_t from = static_cast<off_t>(range->offset);
  std::uint64_t left = range->size;
  while (left > 0) {
    const ssize_t n = ::sendfile(copy, exe, &from, left);
    if (n <= 0) break;
    left -= static_cast<std::uint64_t>(n);
  }
  ::close(exe);
  if (left > 0) {
    ::close(copy);
    return Error("无法复制内置桌面组件");
  }
  // The mapping keeps the in-memory file alive once the descriptor is closed.
  Result<const ShellModule*> module = open_shell_module(fs::path("/proc/self/fd/" + std::to_string(copy)));
  ::close(copy);
  return module;
}

}  // namespace bv

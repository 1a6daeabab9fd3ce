#include "app/shell_module.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>

#include "fs/atomic_write.hpp"
#include "fs/descriptor.hpp"
#include "fs/private_folders.hpp"
#include "runtime/log.hpp"
#include "runtime/platform_words.hpp"
#include "shell_api/shell_stamp.hpp"

namespace bv {

namespace fs = std::filesystem;

namespace {

// Whether `file` lies below `dir` (both canonical).
bool is_below(const fs::path& file, const fs::path& dir) {
  const fs::path rel = file.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != "..";
}

// The build tree's module serves only a program of that build tree; an
// installed program elsewhere has modules of its own.
bool runs_from_build_tree(const fs::path& canonical_exe) {
  std::error_code ec;
  const fs::path build = fs::weakly_canonical(BRIMVALE_BUILD_DIR, ec);
  return !ec && is_below(canonical_exe, build);
}

}  // namespace

std::vector<fs::path> program_file_paths() {
  std::vector<fs::path> exes;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    exes.push_back(exe);
    const fs::path resolved = fs::canonical(exe, ec);
    if (!ec && resolved != exe) exes.push_back(resolved);
  }
  return exes;
}

namespace {

// Where `folder` meets the folders above `program_dir`.
fs::path meeting_folder(const fs::path& folder, const fs::path& program_dir) {
  fs::path top;
  const fs::path a = folder.lexically_normal(), b = program_dir.lexically_normal();
  for (auto i = a.begin(), j = b.begin(); i != a.end() && j != b.end() && *i == *j; ++i, ++j) top /= *i;
  return top;
}

}  // namespace

void log_skipped(std::string_view what, const fs::path& file, const Error& why) {
  log_line("已跳过" + std::string(what) + " " + file.string() + "（" + why.message + "）");
}

bool place_is_private(const fs::path& folder, const fs::path& top, const fs::path& file, std::string_view what) {
  const Status checked = check_private_folders(folder.lexically_normal(), top.lexically_normal());
  if (checked) return true;
  std::error_code ec;
  if (fs::exists(file, ec)) log_skipped(what, file, checked.error());
  return false;
}

bool outside_place_is_private(const fs::path& folder, const fs::path& program_dir, const fs::path& file,
                              std::string_view what) {
  const fs::path top = meeting_folder(folder, program_dir);
  if (top == program_dir.lexically_normal()) return true;  // inside the program's own folder
  return place_is_private(folder, top, file, what);
}

namespace {

// `target` is where `path` leads, fully resolved.
Status check_resolved_target(const fs::path& path, const fs::path& target) {
  std::error_code ec;
  if (target == fs::absolute(path, ec).lexically_normal()) return ok_status();
  const std::vector<fs::path> exes = program_file_paths();
  for (const fs::path& e : exes)
    if (is_below(target, e.parent_path())) return ok_status();
  const fs::path holder = target.parent_path();
  const fs::path top = exes.empty() ? holder.root_path() : meeting_folder(holder, exes.back().parent_path());
  return check_private_folders(holder, top.empty() ? holder.root_path() : top);
}

// The file an open descriptor reads, as the kernel names it: what is judged
// is what was opened, whatever has become of the path since.
Status check_open_file_target(int fd, const fs::path& path) {
  std::error_code ec;
  const fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec) return Error("无法检查文件 " + path.string() + "：" + ec.message());
  return check_resolved_target(path, target);
}

}  // namespace

Status check_link_target(const fs::path& path) {
  std::error_code ec;
  const fs::path target = fs::canonical(path, ec);
  if (ec) return Error("无法检查文件 " + path.string() + "：" + ec.message());
  return check_resolved_target(path, target);
}

std::vector<fs::path> shell_module_candidates() {
  std::vector<fs::path> out;
  auto add = [&](const fs::path& p) {
    fs::path n = p.lexically_normal();
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(std::move(n));
  };
  const std::vector<fs::path> exes = program_file_paths();
  for (const fs::path& e : exes) add(e.parent_path() / kShellModuleFile);
  for (const fs::path& e : exes) {
    const fs::path installed = (e.parent_path() / BRIMVALE_SHELL_MODULE_FROM_BIN / kShellModuleFile).lexically_normal();
    if (outside_place_is_private(installed.parent_path(), e.parent_path(), installed, "桌面组件")) add(installed);
  }
  add(fs::path(BRIMVALE_SHELL_MODULE_DIR) / kShellModuleFile);
  if (!exes.empty() && runs_from_build_tree(exes.back())) add(fs::path(BRIMVALE_SHELL_MODULE_BUILD_PATH));
  return out;
}

std::string shell_module_mismatch(const ShellModuleStamp& stamp) {
  const bool same_version = stamp.app_version && std::strcmp(stamp.app_version, kAppVersion) == 0;
  if (same_version && stamp.interface_version == kShellInterfaceVersion) return {};
  return "版本不符（组件 " + std::string(stamp.app_version ? stamp.app_version : "?") + "/" +
         std::to_string(stamp.interface_version) + "，程序 " + kAppVersion + "/" +
         std::to_string(kShellInterfaceVersion) + "）";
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

// A stretch of a file: a whole module file, or the module inside the
// program file.
struct FileRange {
  std::uint64_t offset = 0, size = 0;
};

std::optional<FileRange> whole_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileRange{0, static_cast<std::uint64_t>(st.st_size)};
}

// The named section of the 64-bit ELF image that fills `image`, through its
// section headers; every offset is checked against the image.
std::optional<FileRange> find_section(int fd, FileRange image, std::string_view name) {
  auto inside = [&](std::uint64_t at, std::uint64_t len) { return at <= image.size && len <= image.size - at; };
  Elf64_Ehdr eh{};
  if (!inside(0, sizeof eh) || !read_at(fd, &eh, sizeof eh, image.offset) ||
      std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shstrndx >= eh.e_shnum ||
      !inside(eh.e_shoff, std::uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr)))
    return std::nullopt;
  auto header = [&](std::size_t i) -> std::optional<Elf64_Shdr> {
    Elf64_Shdr sh{};
    if (!read_at(fd, &sh, sizeof sh, image.offset + eh.e_shoff + i * sizeof(Elf64_Shdr))) return std::nullopt;
    return sh;
  };
  const std::optional<Elf64_Shdr> names = header(eh.e_shstrndx);
  if (!names || names->sh_type == SHT_NOBITS || !inside(names->sh_offset, names->sh_size)) return std::nullopt;
  const std::string wanted(name);
  std::string seen(wanted.size() + 1, '\0');
  for (std::size_t i = 0; i < eh.e_shnum; ++i) {
    const std::optional<Elf64_Shdr> sh = header(i);
    if (!sh || sh->sh_type == SHT_NOBITS || sh->sh_name >= names->sh_size || names->sh_size - sh->sh_name < seen.size())
      continue;
    if (!read_at(fd, seen.data(), seen.size(), image.offset + names->sh_offset + sh->sh_name)) continue;
    if (std::memcmp(seen.data(), wanted.c_str(), seen.size()) != 0) continue;
    if (!inside(sh->sh_offset, sh->sh_size)) return std::nullopt;
    return FileRange{image.offset + sh->sh_offset, sh->sh_size};
  }
  return std::nullopt;
}

// The stamp: magic, version text and interface number, each NUL-ended.
Result<ShellModuleFileStamp> parse_stamp(std::string_view bytes) {
  const std::string_view magic(kShellStampMagic, sizeof kShellStampMagic);  // with its NUL
  if (!bytes.starts_with(magic)) return Error("版本标记无效");
  bytes.remove_prefix(magic.size());
  const std::size_t version_end = bytes.find('\0');
  if (version_end == std::string_view::npos || version_end == 0) return Error("版本标记无效");
  ShellModuleFileStamp stamp;
  stamp.app_version = std::string(bytes.substr(0, version_end));
  bytes.remove_prefix(version_end + 1);
  const std::size_t number_end = bytes.find('\0');
  if (number_end == std::string_view::npos || number_end == 0 || number_end > 10) return Error("版本标记无效");
  std::uint64_t n = 0;
  for (char c : bytes.substr(0, number_end)) {
    if (c < '0' || c > '9') return Error("版本标记无效");
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > UINT32_MAX) return Error("版本标记无效");
  stamp.interface_version = static_cast<std::uint32_t>(n);
  return stamp;
}

Result<ShellModuleFileStamp> read_stamp(int fd, FileRange module) {
  const std::optional<FileRange> section = find_section(fd, module, kShellStampSection);
  if (!section) return Error("缺少版本标记");
  std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(section->size, kShellStampSize)), '\0');
  if (!read_at(fd, bytes.data(), bytes.size(), section->offset)) return Error("版本标记无效");
  return parse_stamp(bytes);
}

// The refusal of a stamp that does not fit, or nothing.
std::optional<Error> unfit(const Result<ShellModuleFileStamp>& stamp) {
  if (!stamp) return stamp.error();
  std::string why = shell_module_mismatch(ShellModuleStamp{stamp->app_version.c_str(), stamp->interface_version});
  if (!why.empty()) return Error(why);
  return std::nullopt;
}

// Where the module lies inside the program file, or why not.
Result<FileRange> embedded_range(int program) {
  const std::optional<FileRange> file = whole_file(program);
  const std::optional<FileRange> range = file ? find_section(program, *file, kShellModuleSection) : std::nullopt;
  if (!range || range->size == 0) return Error("程序文件中没有内置桌面组件");
  return *range;
}

// One candidate's outcome. `loaded`: the module's code was mapped and
// started, so no other candidate may follow, whatever the outcome.
// `not_own`: refused because someone else could have changed the file.
struct Attempt {
  Result<const ShellModule*> module;
  bool loaded = false;
  bool not_own = false;
};

// Loads a module whose stamp fitted. Whatever its entry point then says,
// the module stays loaded: closing it would not unload what it started.
Attempt load_fitting(const fs::path& path) {
  // RTLD_LOCAL: nothing of the module is seen by what is loaded later. A
  // refusal of the loader itself comes before any of the module's code ran.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return {Error(why ? why : "dlopen failed"), false};
  }
  auto entry = reinterpret_cast<ShellModuleEntryPoint>(::dlsym(handle, kShellModuleEntry));
  const ShellModule* module = entry ? entry() : nullptr;
  if (!module) return {Error(std::string("缺少入口 ") + kShellModuleEntry), true};
  if (std::string why = shell_module_mismatch(module->stamp); !why.empty()) return {Error(why), true};
  if (!module->start) return {Error("入口不完整"), true};
  return {module, true};
}

// Opens the module file, for its stamp and its loading alike. O_NONBLOCK:
// opening a FIFO of that name would otherwise wait for a writer for good.
Result<UniqueFd> open_module_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return Error("无法读取组件文件：" + os_error_text(errno));
  return fd;
}

Result<ShellModuleFileStamp> read_file_stamp(int fd) {
  const std::optional<FileRange> file = whole_file(fd);
  if (!file) return Error("缺少版本标记");
  return read_stamp(fd, *file);
}

Attempt try_file(const fs::path& path) {
  Result<UniqueFd> fd = open_module_file(path);
  if (!fd) return {fd.error()};
  // Its code runs as this user: judged on the file opened, and for a link
  // by the folders it leads to.
  if (Status own = check_private_file(fd->get(), path); !own) return {own.error(), false, true};
  if (Status own = check_open_file_target(fd->get(), path); !own) return {own.error(), false, true};
  if (std::optional<Error> refused = unfit(read_file_stamp(fd->get()))) return {*refused};
  // Loaded through the descriptor whose stamp was read, open until the
  // loader has mapped it: a file put in its place since is never loaded.
  return load_fitting(fs::path("/proc/self/fd/" + std::to_string(fd->get())));
}

// The program file, open, and where the module lies in it.
struct EmbeddedModule {
  UniqueFd exe;
  FileRange range;
};

Result<EmbeddedModule> open_embedded(const fs::path& program) {
  UniqueFd exe(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
  if (!exe) return Error("无法读取程序文件：" + os_error_text(errno));
  Result<FileRange> range = embedded_range(exe.get());
  if (!range) return range.error();
  return EmbeddedModule{std::move(exe), *range};
}

Attempt try_embedded(const fs::path& program) {
  Result<EmbeddedModule> embedded = open_embedded(program);
  if (!embedded) return {embedded.error()};
  const UniqueFd& exe = embedded->exe;
  const FileRange& range = embedded->range;
  if (std::optional<Error> refused = unfit(read_stamp(exe.get(), range))) return {*refused};
  const UniqueFd copy(::memfd_create("brimvale-shell", MFD_CLOEXEC));
  if (copy.get() < 0) return {Error("无法创建内存文件：" + os_error_text(errno))};
  off_t from = static_cast<off_t>(range.offset);
  std::uint64_t left = range.size;
  while (left > 0) {
    const ssize_t n = ::sendfile(copy.get(), exe.get(), &from, left);
    if (n <= 0) break;
    left -= static_cast<std::uint64_t>(n);
  }
  if (left > 0) return {Error("无法复制内置桌面组件")};
  // The mapping keeps the in-memory file alive once the descriptor is closed.
  return load_fitting(fs::path("/proc/self/fd/" + std::to_string(copy.get())));
}

}  // namespace

Result<ShellModuleFileStamp> read_shell_module_stamp(const fs::path& path) {
  Result<UniqueFd> fd = open_module_file(path);
  if (!fd) return fd.error();
  return read_file_stamp(fd->get());
}

Result<ShellModuleFileStamp> read_embedded_shell_module_stamp(const fs::path& program) {
  Result<EmbeddedModule> embedded = open_embedded(program);
  if (!embedded) return embedded.error();
  return read_stamp(embedded->exe.get(), embedded->range);
}

Result<const ShellModule*> open_shell_module(const fs::path& path) { return try_file(path).module; }

Result<const ShellModule*> open_embedded_shell_module(const fs::path& program) { return try_embedded(program).module; }

Result<const ShellModule*> load_shell_module(const std::vector<fs::path>& candidates, const fs::path& program) {
  std::optional<Error> first;
  for (const fs::path& c : candidates) {
    std::error_code ec;
    if (!fs::exists(c, ec)) continue;
    Attempt a = try_file(c);
    if (a.module) return a.module;
    if (a.not_own) {
      log_skipped("桌面组件", c, a.module.error());
      continue;
    }
    Error refused(c.string() + "：" + a.module.error().message);
    if (a.loaded) return refused;
    if (!first) first = std::move(refused);
  }
  Attempt own = try_embedded(program);
  if (own.module || own.loaded) return own.module;
  if (first) return *first;
  return Error(std::string("未找到 ") + kShellModuleFile);
}

}  // namespace bv

// Finding and opening the desktop shell module. Only a run with a display
// opens it; a headless run maps none of GTK, WebKit or AppIndicator.
//
// A process opens one module at most and never closes it: loading a module
// starts GTK, GLib, WebKit and AppIndicator, which cannot be unloaded and
// started again for another copy. So each candidate's stamp is read from its
// file, without running any of its code, and only the first that fits is
// loaded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "shell_api/program_shell.hpp"

namespace bv {

// The program file as /proc/self/exe names it, then its canonical path when
// that differs; empty when it cannot be read.
std::vector<std::filesystem::path> program_file_paths();

// Whether a place outside the program's own folder `program_dir` may be
// used: every folder from `folder` up to where it meets the folders above
// `program_dir` passes check_private_folders. Anyone who may write one of
// them could put a module or panel page there that runs as this user. When
// refused and `file` (what is looked for there) exists, one line on standard
// error names it: "已跳过<what> <file>（<why>）".
bool outside_place_is_private(const std::filesystem::path& folder, const std::filesystem::path& program_dir,
                              const std::filesystem::path& file, std::string_view what);

// The same for a place whose folders count up to `top` (an ancestor of
// `folder`, or `folder` itself), wherever the program stands.
bool place_is_private(const std::filesystem::path& folder, const std::filesystem::path& top,
                      const std::filesystem::path& file, std::string_view what);

// The line that says a candidate was passed over: "已跳过<what> <file>（<why>）".
void log_skipped(std::string_view what, const std::filesystem::path& file, const Error& why);

// Where `path` leads, when a symbolic link on its way leads elsewhere, judged
// as a place outside the program's folder: the folders that hold the target,
// up to where they meet those above the running program's folder. Nothing to
// judge when `path` is its own target or the target lies inside the
// program's folder.
Status check_link_target(const std::filesystem::path& path);

// Where the module may be, in the order they are tried: beside the program
// file (as /proc/self/exe names it, then its canonical path), the library
// folder of the install the program stands in (../lib/brimvale-panel from
// its folder, left out unless outside_place_is_private), the configured
// install's library folder, and, for a program that runs from the build tree
// only, the module of that build.
std::vector<std::filesystem::path> shell_module_candidates();

// Empty when `stamp` is this program's version and interface; else why not,
// e.g. "版本不符（组件 0.2.7/1，程序 0.2.8/1）".
std::string shell_module_mismatch(const ShellModuleStamp& stamp);

// A module's stamp as its file carries it (the section kShellStampSection).
struct ShellModuleFileStamp {
  std::string app_version;
  std::uint32_t interface_version = 0;
};

// Reads the stamp from the module file at `path`, loading nothing. Errors:
// "无法读取组件文件：<system text>", "缺少版本标记" (no stamp section, or not
// an ELF file), "版本标记无效".
Result<ShellModuleFileStamp> read_shell_module_stamp(const std::filesystem::path& path);

// The program file carries a copy of its own module in the section
// kShellModuleSection (not loaded with the program): an update replaces only
// the program file, and the copy inside it fits it. Reads that copy's stamp
// like the above; also "无法读取程序文件：<system text>" and
// "程序文件中没有内置桌面组件".
inline constexpr const char* kShellModuleSection = ".brimvale_shell";
Result<ShellModuleFileStamp> read_embedded_shell_module_stamp(const std::filesystem::path& program);

// Opens the module at `path` when its file stamp fits, else refuses it
// without loading it (the stamp errors above, or the mismatch text). Only a
// regular file is read, and opening never waits: a FIFO of that name has no
// stamp. The file itself must be the user's own (check_private_file, and for
// a link the file opened judged as check_link_target judges a link's
// target), else it is refused with that text. The
// loader is given the descriptor the stamp was read from (/proc/self/fd/N),
// never the path again. A loaded module stays loaded for the life of the
// process, also when its entry point then turns out missing or unfit.
Result<const ShellModule*> open_shell_module(const std::filesystem::path& path);

// The same for the copy inside `program`, loaded through an in-memory file.
Result<const ShellModule*> open_embedded_shell_module(const std::filesystem::path& program);

// The one module of this start: the first candidate that exists and whose
// stamp fits, else the copy inside `program`. A candidate that is not the
// user's own is passed over with the line of log_skipped ("桌面组件"). A
// candidate whose loading fails before any of its code ran (the loader's
// refusal) passes the turn to the next; once one is loaded, no other is
// tried. The error names the first existing candidate that was refused and
// why, else says that none was found ("未找到 libbrimvale-shell.so").
Result<const ShellModule*> load_shell_module(const std::vector<std::filesystem::path>& candidates,
                                             const std::filesystem::path& program);

}  // namespace bv

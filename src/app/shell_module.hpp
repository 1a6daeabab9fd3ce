// Finding and opening the desktop shell module. Only a run with a display
// opens it; a headless run maps none of GTK, WebKit or AppIndicator.
#pragma once

#include <filesystem>
#include <vector>

#include "runtime/result.hpp"
#include "shell_api/program_shell.hpp"

namespace bv {

// Where the module may be, in the order they are tried: beside the program
// file (as /proc/self/exe names it, then its canonical path), the install's
// library folder, then the build tree it was built in.
std::vector<std::filesystem::path> shell_module_candidates();

// Empty when `stamp` is this program's version and interface; else why not,
// e.g. "版本不符（组件 0.2.7/1，程序 0.2.8/1）".
std::string shell_module_mismatch(const ShellModuleStamp& stamp);

// Opens the module at `path` and checks its stamp; a module that does not
// fit is closed again. The module stays loaded for the life of the process.
Result<const ShellModule*> open_shell_module(const std::filesystem::path& path);

// The first candidate that exists and fits; the error names the reason the
// first existing one was refused, or that none was found.
Result<const ShellModule*> open_shell_module(const std::vector<std::filesystem::path>& candidates);

// The program file carries a copy of its own module in the section
// kShellModuleSection (not loaded with the program): an update replaces only
// the program file, and the copy inside it always fits. Opens the copy in
// `program` (through an in-memory file), or says why not.
inline constexpr const char* kShellModuleSection = ".brimvale_shell";
Result<const ShellModule*> open_embedded_shell_module(const std::filesystem::path& program);

}  // namespace bv

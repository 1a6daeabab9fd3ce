// The shell module's one exported symbol: its stamp and its start. Nothing
// else leaves the module (its copies of the lower layers stay private).
#include <string_view>

#include "runtime/platform_words.hpp"
#include "shell_api/program_shell.hpp"
#include "shell_api/shell_stamp.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/launcher.hpp"

namespace bv {
namespace {

std::shared_ptr<ProgramShell> start_shell(int& argc, char**& argv) {
  ProgramImage image = capture_program_image(argc, argv);
  return GtkShell::start(argc, argv, std::move(image));
}

constexpr ShellModule kModule{{kAppVersion, kShellInterfaceVersion}, &start_shell};

// The same stamp as bytes of the file, read by the program before it
// decides to load this module.
static_assert(std::string_view(kShellStampSection) == ".brimvale_stamp");
[[gnu::used, gnu::section(".brimvale_stamp")]] constexpr ShellStampBytes kFileStamp =
    make_shell_stamp(kAppVersion, kShellInterfaceVersion);

}  // namespace
}  // namespace bv

extern "C" __attribute__((visibility("default"))) const bv::ShellModule* brimvale_shell_module() {
  return &bv::kModule;
}

// The shell module's one exported symbol: its stamp and its start. Nothing
// else leaves the module (its copies of the lower layers stay private).
#include "runtime/platform_words.hpp"
#include "shell_api/program_shell.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/launcher.hpp"

namespace bv {
namespace {

std::shared_ptr<ProgramShell> start_shell(int& argc, char**& argv) {
  ProgramImage image = capture_program_image(argc, argv);
  return GtkShell::start(argc, argv, std::move(image));
}

constexpr ShellModule kModule{{kAppVersion, kShellInterfaceVersion}, &start_shell};

}  // namespace
}  // namespace bv

extern "C" __attribute__((visibility("default"))) const bv::ShellModule* brimvale_shell_module() {
  return &bv::kModule;
}

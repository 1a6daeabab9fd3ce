// Where failure reports are shown. The GTK shell installs its dialog at
// start; without one (headless) a report only goes to standard error.
#pragma once

#include <string>

#include "shell_api/program_shell.hpp"

namespace bv {

void set_error_dialog_presenter(ErrorDialogPresenter presenter);
ErrorDialogPresenter error_dialog_presenter();

}  // namespace bv

// Where failure reports are shown. The GTK shell installs its dialog at
// start; without one (headless) a report only goes to standard error.
#pragma once

#include <string>

namespace bv {

// Shows `text` in a modal error dialog and returns when it has been closed;
// callable from any thread.
using ErrorDialogPresenter = void (*)(const std::string& text);

void set_error_dialog_presenter(ErrorDialogPresenter presenter);
ErrorDialogPresenter error_dialog_presenter();

}  // namespace bv

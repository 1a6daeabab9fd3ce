#include "shell/error_dialog.hpp"

#include <atomic>

namespace bv {

namespace {
std::atomic<ErrorDialogPresenter> presenter{nullptr};
}

void set_error_dialog_presenter(ErrorDialogPresenter p) { presenter.store(p); }
ErrorDialogPresenter error_dialog_presenter() { return presenter.load(); }

}  // namespace bv

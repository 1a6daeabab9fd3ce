// The application picker dialog: a native open-file dialog for desktop
// entries, run modally on the main thread.
#pragma once

#include <gtk/gtk.h>

#include <future>
#include <memory>
#include <optional>
#include <string>

namespace bv {

// Main thread: shows the dialog over `parent` (may be null) and sends the
// chosen path, or none after a cancel, to `sender`.
void show_app_picker_dialog(GtkWindow* parent, std::shared_ptr<std::promise<std::optional<std::string>>> sender);

}  // namespace bv

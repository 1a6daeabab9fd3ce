#include "shell/app_picker.hpp"

#include <filesystem>
#include <system_error>

namespace bv {

void show_app_picker_dialog(GtkWindow* parent, std::shared_ptr<std::promise<std::optional<std::string>>> sender) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new("选择应用程序", parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, "应用程序");
  gtk_file_filter_add_pattern(filter, "*.desktop");
  gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
  std::error_code ec;
  const char* start = "/usr/share/applications";
  if (std::filesystem::is_directory(start, ec)) gtk_file_chooser_set_current_folder(chooser, start);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  std::optional<std::string> chosen;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (char* path = gtk_file_chooser_get_filename(chooser)) {
      chosen = path;
      g_free(path);
    }
  }
  g_object_unref(dialog);
  // The waiting side may be gone; then the answer is dropped.
  try {
    sender->set_value(std::move(chosen));
  } catch (const std::future_error&) {
  }
}

}  // namespace bv

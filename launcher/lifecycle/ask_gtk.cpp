// The uninstall question as a GTK dialog, for the launcher program on Linux
// only: the libraries and their tests stay free of the toolkit.
#include <gtk/gtk.h>

#include "launcher/lifecycle/lifecycle.h"

namespace vorn::launcher {

namespace {

std::optional<Answer> askGtk(const std::string& title, const std::string& text) {
  if (!gtk_init_check(nullptr, nullptr)) return std::nullopt;
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                        GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(d), "_Yes", GTK_RESPONSE_YES, "_No", GTK_RESPONSE_NO, "_Cancel",
                         GTK_RESPONSE_CANCEL, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
  gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
  int r = gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
  while (gtk_events_pending()) gtk_main_iteration();
  if (r == GTK_RESPONSE_YES) return Answer::Yes;
  if (r == GTK_RESPONSE_NO) return Answer::No;
  return Answer::Cancel;  // closing the dialog cancels too
}

// Registered when the program starts, before its entry runs.
[[maybe_unused]] const bool registered = [] {
  setQuestionDialog(askGtk);
  return true;
}();

}  // namespace

}  // namespace vorn::launcher

#include "src/confirm_dialog.hpp"

#include <gtk/gtk.h>

namespace vantor {
namespace {

// Only the event-loop thread opens dialogs. Its nested loop still dispatches
// other work, so a second request while one is open is refused rather than
// stacked on top.
bool g_dialog_open = false;

GtkWidget* plain_button(const std::string& label) {
  GtkWidget* button = gtk_button_new_with_label(label.c_str());
  gtk_widget_set_can_default(button, TRUE);
  gtk_widget_show(button);
  return button;
}

}  // namespace

bool run_confirm_dialog(void* parent, const std::string& title, const std::string& message,
                        const std::string& confirm_label, const std::string& cancel_label) {
  if (gdk_display_get_default() == nullptr || g_dialog_open) return false;
  GtkWindow* parent_window = parent != nullptr ? GTK_WINDOW(parent) : nullptr;
  GtkWidget* dialog =
      gtk_message_dialog_new(parent_window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", message.c_str());
  // Our reference keeps the object valid even if the parent's destruction takes the dialog along.
  g_object_ref_sink(dialog);
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_add_action_widget(GTK_DIALOG(dialog), plain_button(cancel_label), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_action_widget(GTK_DIALOG(dialog), plain_button(confirm_label), GTK_RESPONSE_ACCEPT);
  // Return alone must not consent.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);

  g_dialog_open = true;
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  g_dialog_open = false;
  gtk_widget_destroy(dialog);
  g_object_unref(dialog);
  return response == GTK_RESPONSE_ACCEPT;
}

}  // namespace vantor

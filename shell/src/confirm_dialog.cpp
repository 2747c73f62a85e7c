#include "src/confirm_dialog.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <vector>

namespace vantor {
namespace {

// Only the event-loop thread opens dialogs, and the app holds every call and menu event
// while one is open, so nothing asks from inside this nested loop. A nested call anyway
// is refused rather than stacked on top.
bool g_dialog_open = false;

// Wide enough for a sentence, narrow enough to read; a longer paragraph wraps.
constexpr int kParagraphChars = 64;
constexpr int kButtonChars = 32;

GtkWidget* plain_button(const std::string& label) {
  GtkWidget* button = gtk_button_new_with_label(label.c_str());
  // A label of any length keeps the buttons on screen: the middle gives way.
  if (GtkWidget* text = gtk_bin_get_child(GTK_BIN(button)); GTK_IS_LABEL(text)) {
    gtk_label_set_ellipsize(GTK_LABEL(text), PANGO_ELLIPSIZE_MIDDLE);
    gtk_label_set_max_width_chars(GTK_LABEL(text), kButtonChars);
    // Else an ellipsized label asks only for the room of its ellipsis.
    gtk_label_set_width_chars(GTK_LABEL(text), std::min<int>(kButtonChars, int(g_utf8_strlen(label.c_str(), -1))));
  }
  gtk_widget_set_can_default(button, TRUE);
  gtk_widget_show(button);
  return button;
}

// Paragraphs are separated by an empty line; a single line feed stays inside its paragraph.
std::vector<std::string> paragraphs(const std::string& message) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t end = message.find("\n\n", start);
    std::string piece = message.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!piece.empty()) out.push_back(std::move(piece));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return out;
}

// Height of the monitor's work area under the parent (or of the first monitor).
int work_area_height(GtkWindow* parent) {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = nullptr;
  if (parent != nullptr && gtk_widget_get_window(GTK_WIDGET(parent)) != nullptr) {
    monitor = gdk_display_get_monitor_at_window(display, gtk_widget_get_window(GTK_WIDGET(parent)));
  }
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return 600;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  return area.height;
}

// A scroll area takes the keyboard focus only while its text does not fit, so that Tab goes
// from button to button and still reaches a long URL to scroll it.
void focusable_while_clipped(GtkAdjustment* adjustment, gpointer scroller) {
  const bool clipped = gtk_adjustment_get_upper(adjustment) - gtk_adjustment_get_lower(adjustment) >
                       gtk_adjustment_get_page_size(adjustment) + 0.5;
  gtk_widget_set_can_focus(GTK_WIDGET(scroller), clipped);
}

// A scrolled area as tall as its content up to max_height, never wider than its content.
GtkWidget* bounded(GtkWidget* child, int max_height) {
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_widget_set_can_focus(scroller, FALSE);
  GtkAdjustment* vertical = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller));
  g_signal_connect(vertical, "changed", G_CALLBACK(focusable_while_clipped), scroller);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(scroller), TRUE);
  gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroller), TRUE);
  gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroller), max_height);
  // A scroll bar in view says there is more than is shown.
  gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(scroller), FALSE);
  GtkWidget* viewport = gtk_viewport_new(nullptr, nullptr);
  gtk_viewport_set_shadow_type(GTK_VIEWPORT(viewport), GTK_SHADOW_NONE);
  gtk_container_add(GTK_CONTAINER(viewport), child);
  gtk_container_add(GTK_CONTAINER(scroller), viewport);
  return scroller;
}

// Plain text (never markup), wrapped at word ends and inside a word longer than a line.
GtkWidget* paragraph_label(const std::string& text) {
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_text(GTK_LABEL(label), text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_max_width_chars(GTK_LABEL(label), kParagraphChars);
  gtk_label_set_width_chars(GTK_LABEL(label), std::min<int>(kParagraphChars, int(g_utf8_strlen(text.c_str(), -1))));
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  gtk_label_set_yalign(GTK_LABEL(label), 0.0f);
  // A hyphen drawn at a break would read as part of a URL.
  PangoAttrList* attrs = pango_attr_list_new();
  pango_attr_list_insert(attrs, pango_attr_insert_hyphens_new(FALSE));
  gtk_label_set_attributes(GTK_LABEL(label), attrs);
  pango_attr_list_unref(attrs);
  return label;
}

// Every paragraph wraps; a long one (a URL of any length) scrolls within a third of the
// screen, so the sentences around it and the buttons stay in view, and all of them
// together scroll within what the screen leaves beside the title and the buttons.
GtkWidget* message_area(const std::string& message, GtkWindow* parent) {
  const int screen = work_area_height(parent);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  for (const std::string& text : paragraphs(message)) {
    gtk_box_pack_start(GTK_BOX(box), bounded(paragraph_label(text), std::max(80, screen / 3)), FALSE, FALSE, 0);
  }
  GtkWidget* all = bounded(box, std::max(120, screen - 200));
  gtk_widget_set_name(all, "confirm-message");
  gtk_widget_show_all(all);
  return all;
}

}  // namespace

bool run_confirm_dialog(void* parent, const std::string& title, const std::string& message,
                        const std::string& confirm_label, const std::string& cancel_label) {
  if (gdk_display_get_default() == nullptr || g_dialog_open) return false;
  GtkWindow* parent_window = parent != nullptr ? GTK_WINDOW(parent) : nullptr;
  GtkWidget* dialog = gtk_dialog_new();
  // Our reference keeps the object valid even if the parent's destruction takes the dialog along.
  g_object_ref_sink(dialog);
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  if (parent_window != nullptr) {
    gtk_window_set_transient_for(GTK_WINDOW(dialog), parent_window);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  }
  gtk_window_set_position(GTK_WINDOW(dialog), parent_window != nullptr ? GTK_WIN_POS_CENTER_ON_PARENT
                                                                       : GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_container_set_border_width(GTK_CONTAINER(content), 18);
  gtk_box_pack_start(GTK_BOX(content), message_area(message, parent_window), TRUE, TRUE, 0);
  GtkWidget* cancel = plain_button(cancel_label);
  gtk_dialog_add_action_widget(GTK_DIALOG(dialog), cancel, GTK_RESPONSE_CANCEL);
  gtk_dialog_add_action_widget(GTK_DIALOG(dialog), plain_button(confirm_label), GTK_RESPONSE_ACCEPT);
  // Return or Space alone must not consent: the cancel button is the default and has the focus.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  gtk_widget_grab_focus(cancel);

  g_dialog_open = true;
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  g_dialog_open = false;
  gtk_widget_destroy(dialog);
  g_object_unref(dialog);
  return response == GTK_RESPONSE_ACCEPT;
}

}  // namespace vantor

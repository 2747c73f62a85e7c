#pragma once
// The native question dialog for actions that need the user's explicit consent
// outside the page, which can neither draw nor answer it.
#include <string>

namespace vantor {

// Blocks the calling thread until answered; true only when the confirm button
// was pressed. Any thread: the dialog itself runs on the event loop, parented to
// "main" when that window exists. False when no dialog can be shown.
bool confirm_dialog(const std::string& title, const std::string& message, const std::string& confirm_label,
                    const std::string& cancel_label);

// The dialog itself, on the GTK thread, in a nested loop of its own; `parent`
// is a GtkWindow* or null. Labels are plain text (no mnemonics).
bool run_confirm_dialog(void* parent, const std::string& title, const std::string& message,
                        const std::string& confirm_label, const std::string& cancel_label);

}  // namespace vantor

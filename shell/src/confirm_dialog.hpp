#pragma once
// The native question dialog for actions that need the user's explicit consent
// outside the page, which can neither draw nor answer it.
#include <string>
#include <string_view>

namespace vantor {

// Blocks the calling thread until answered; true only when the confirm button
// was pressed. Any thread: the dialog itself runs on the event loop, parented to
// "main" when that window exists. False when no dialog can be shown.
bool confirm_dialog(const std::string& title, const std::string& message, const std::string& confirm_label,
                    const std::string& cancel_label);

// The dialog itself, on the GTK thread, in a nested loop of its own; `parent`
// is a GtkWindow* or null. Labels are plain text (no mnemonics). Paragraphs of the
// message (split at empty lines) wrap, inside long words too, and a long one scrolls
// within a bounded height, so the dialog stays on screen whatever the text.
bool run_confirm_dialog(void* parent, const std::string& title, const std::string& message,
                        const std::string& confirm_label, const std::string& cancel_label);

// How a URL reads in a question: `text` exactly as it will be opened or stored, with each
// character that would not show as itself (controls, format and separator characters)
// written as "<U+XXXX>"; when the host is an internationalised domain that the text does not
// already give in ASCII, a second paragraph gives that form, which no look-alike letter can
// imitate.
std::string url_for_confirmation(std::string_view text);

}  // namespace vantor

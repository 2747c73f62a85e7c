// Carries the dialog to the event loop of the running application.
#include "framework/app.hpp"
#include "src/confirm_dialog.hpp"

namespace vantor {

bool confirm_dialog(const std::string& title, const std::string& message, const std::string& confirm_label,
                    const std::string& cancel_label) {
  fw::App* app = fw::App::current();
  if (app == nullptr) return false;
  bool confirmed = false;
  try {
    fw::App::run_on_main_sync([&] {
      confirmed = run_confirm_dialog(app->native_window("main"), title, message, confirm_label, cancel_label);
    });
  } catch (...) {
    return false;
  }
  return confirmed;
}

}  // namespace vantor

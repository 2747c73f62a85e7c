// Carries the dialog to the event loop of the running application.
#include <condition_variable>
#include <mutex>

#include "framework/app.hpp"
#include "src/confirm_dialog.hpp"

namespace vantor {
namespace {

// Event-loop thread. The hold keeps page calls and menu events from running inside the
// dialog's nested loop: they wait, in order, until the question is answered.
bool ask_holding_turns(fw::App& app, const std::string& title, const std::string& message,
                       const std::string& confirm_label, const std::string& cancel_label) {
  fw::App::TurnHold hold = app.hold_turns();
  return run_confirm_dialog(app.native_window("main"), title, message, confirm_label, cancel_label);
}

}  // namespace

bool confirm_dialog(const std::string& title, const std::string& message, const std::string& confirm_label,
                    const std::string& cancel_label) {
  fw::App* app = fw::App::current();
  if (app == nullptr) return false;
  if (fw::App::on_main_thread()) return ask_holding_turns(*app, title, message, confirm_label, cancel_label);
  // From another thread the question takes its turn like a call: one that is open already
  // is answered first.
  std::mutex m;
  std::condition_variable answered;
  bool done = false;
  bool confirmed = false;
  fw::App::run_on_main([&] {
    app->take_turn([&] {
      const bool yes = ask_holding_turns(*app, title, message, confirm_label, cancel_label);
      std::lock_guard lock(m);
      confirmed = yes;
      done = true;
      answered.notify_one();
    });
  });
  std::unique_lock lock(m);
  answered.wait(lock, [&] { return done; });
  return confirmed;
}

}  // namespace vantor

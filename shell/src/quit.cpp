#include "src/quit.hpp"

#include <algorithm>
#include <thread>

#include "framework/app.hpp"
#include "src/confirm_dialog.hpp"
#include "src/lib.hpp"

namespace vantor {

uint64_t claim_generation(std::atomic<uint64_t>& handled, uint64_t generation) {
  uint64_t seen = handled.load();
  while (!handled.compare_exchange_weak(seen, std::max(seen, generation))) {
  }
  return seen;
}

void request_quit(QuitState& state, const QuitActions& actions) {
  // One request at a time: a second click sends no second event and starts no second watchdog.
  if (state.quit_requested.exchange(true)) return;
  const uint64_t generation = state.requested_generation.fetch_add(1) + 1;
  // Without a main window (or a page to ask) there is nobody to flush: end now.
  if (!actions.eval_in_main(kQuitRequestedScript)) {
    actions.exit();
    return;
  }
  actions.start_watchdog(generation);
}

void quit_watchdog_wake(QuitState& state, uint64_t generation, const QuitActions& actions) {
  if (claim_generation(state.handled_generation, generation) < generation) actions.exit();
}

bool confirm_quit_with_unsaved_edits(QuitState& state, const QuitActions& actions, const std::string& title,
                                     const std::string& message, const std::string& quit_label,
                                     const std::string& cancel_label) {
  if (!state.quit_requested.load()) return false;
  const uint64_t generation = state.requested_generation.load();
  // Already in the watchdog's (or an earlier question's) charge: the process is ending.
  if (claim_generation(state.handled_generation, generation) >= generation) return true;
  if (actions.confirm && actions.confirm(title, message, quit_label, cancel_label)) {
    actions.exit();
    return true;
  }
  // The claim stays: the cancelled request's watchdog finds it taken and does nothing.
  state.quit_requested.store(false);
  if (actions.show_main) actions.show_main();
  return false;
}

// ---------------------------------------------------------------- the application

namespace {

QuitActions app_actions(fw::App& app) {
  QuitActions a;
  a.eval_in_main = [&app](const std::string& script) { return app.eval("main", script); };
  a.exit = [&app] { app.exit(0); };
  a.start_watchdog = [&app](uint64_t generation) {
    try {
      std::thread([&app, generation] { quit_watchdog(app, generation); }).detach();
    } catch (const std::system_error&) {
      // No thread: the page's answer is then the only way out, as before the watchdog.
    }
  };
  a.confirm = confirm_dialog;
  a.show_main = [&app] { (void)show_main_window(app); };
  return a;
}

}  // namespace

void request_quit(fw::App& app) { request_quit(app.state<QuitState>(), app_actions(app)); }

void quit_watchdog(fw::App& app, uint64_t generation) {
  std::this_thread::sleep_for(kQuitWatchdogDelay);
  quit_watchdog_wake(app.state<QuitState>(), generation, app_actions(app));
}

bool confirm_quit_with_unsaved_edits(fw::App& app, const std::string& title, const std::string& message,
                                     const std::string& quit_label, const std::string& cancel_label) {
  return confirm_quit_with_unsaved_edits(app.state<QuitState>(), app_actions(app), title, message, quit_label,
                                         cancel_label);
}

void relaunch_app(fw::App& app) { app.restart(); }

}  // namespace vantor

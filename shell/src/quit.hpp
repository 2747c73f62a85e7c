#pragma once
// Quit with the page's flush, the exit watchdog and relaunch.
//
// A quit request tells the page, which flushes its edits and answers; a watchdog
// ends the process 3 s later unless somebody took charge of the request first.
// Taking charge is a claim on handled_generation (an atomic maximum), so the
// unsaved-edits dialog and the watchdog never both act on one request.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "framework/result.hpp"

namespace vantor {
namespace fw {
class App;
}

struct QuitState {
  std::atomic<uint64_t> requested_generation{0};
  std::atomic<uint64_t> handled_generation{0};
  std::atomic<bool> quit_requested{false};
};

inline constexpr const char* kQuitRequestedScript =
    "window.dispatchEvent(new CustomEvent('vantor:desktop-quit-requested'));";
inline constexpr std::chrono::seconds kQuitWatchdogDelay{3};

// Raises `handled` to at least `generation`; gives the value found before.
// The caller owns the request exactly when that value is below `generation`.
uint64_t claim_generation(std::atomic<uint64_t>& handled, uint64_t generation);

// What the quit flow does to the world; the application supplies the real thing.
struct QuitActions {
  std::function<fw::Status(const std::string& script)> eval_in_main;  // fails without a window "main"
  std::function<void()> exit;                                         // status 0; does not return in the program
  std::function<void(uint64_t generation)> start_watchdog;
  std::function<bool(const std::string& title, const std::string& message, const std::string& confirm_label,
                     const std::string& cancel_label)>
      confirm;
  std::function<void()> show_main;
};

void request_quit(QuitState& state, const QuitActions& actions);
// The watchdog after its sleep: exits when the request of `generation` is still nobody's.
void quit_watchdog_wake(QuitState& state, uint64_t generation, const QuitActions& actions);
bool confirm_quit_with_unsaved_edits(QuitState& state, const QuitActions& actions, const std::string& title,
                                     const std::string& message, const std::string& quit_label,
                                     const std::string& cancel_label);

// The same, acting on the running application.
void request_quit(fw::App& app);
void quit_watchdog(fw::App& app, uint64_t generation);
bool confirm_quit_with_unsaved_edits(fw::App& app, const std::string& title, const std::string& message,
                                     const std::string& quit_label, const std::string& cancel_label);
[[noreturn]] void relaunch_app(fw::App& app);

}  // namespace vantor

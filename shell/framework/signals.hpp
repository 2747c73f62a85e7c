#pragma once
// The desktop session's request to end: SIGTERM, SIGINT and SIGHUP.
#include "framework/app.hpp"

namespace vantor::fw {

// From now on each of the three signals ends the application as closing it does, on the
// event loop: its clean-ups run (the window state is saved) and it exits with status 0.
void exit_on_termination_signals(App& app);

}  // namespace vantor::fw

#include "framework/signals.hpp"

#include <glib-unix.h>

#include <csignal>

namespace vantor::fw {

void exit_on_termination_signals(App& app) {
  for (const int signum : {SIGTERM, SIGINT, SIGHUP}) {
    // The handler only wakes the loop; the exit itself runs there, like every other exit.
    g_unix_signal_add(
        signum, +[](gpointer data) -> gboolean { static_cast<App*>(data)->exit(0); }, &app);
  }
}

}  // namespace vantor::fw

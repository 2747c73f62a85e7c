// The real shell serving the fixture table. Test-only additions, through the setup seam:
// the run's invoke key is left in $HOME/invoke-key for tests that play a foreign page, and
// $HOME/updater-fixture.json, when a test lays it, points the updater at a local feed, and
// $HOME/fail-after-setup ("panic" or "throw") makes the run fail once set up, on the event loop.
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "context/asset_data.hpp"
#include "framework/app.hpp"
#include "framework/panic.hpp"
#include "framework/updater_plugin.hpp"
#include "src/lib.hpp"

extern const vantor::context::EmbeddedAssetData kFixtureAssets;

namespace {

namespace fs = std::filesystem;

void hand_on_key(const vantor::fw::App& app, const fs::path& home) {
  const fs::path tmp = home / "invoke-key.tmp";
  std::ofstream(tmp) << app.invoke_key();
  fs::rename(tmp, home / "invoke-key");
}

// {"feed": "https://127.0.0.1:PORT/latest.json", "pubkey": "<base64>", "caFile": "/path/cert.pem"}
void point_updater_at_fixture(vantor::fw::App& app, const fs::path& file) {
  std::ifstream in(file);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  const auto j = nlohmann::json::parse(text.str());
  auto* plugin = dynamic_cast<vantor::fw::updater::UpdaterPlugin*>(app.plugin("updater"));
  if (plugin == nullptr || !plugin->state()) std::abort();
  vantor::fw::updater::UpdaterState state = plugin->state().value();
  state.endpoints = {j.at("feed").get<std::string>()};
  state.pubkey = j.at("pubkey").get<std::string>();
  state.request.ca_file = j.at("caFile").get<std::string>();
  plugin->replace_state(std::move(state));
}

// After setup, from the event loop: a panic, or an exception no one catches.
void fail_after_setup(const fs::path& file) {
  std::ifstream in(file);
  std::string how;
  if (!(in >> how)) return;
  vantor::fw::App::run_on_main([how] {
    if (how == "panic") vantor::fw::panic("fixture panic with access_token=secret");
    if (how == "throw") throw std::runtime_error("fixture exception");
  });
}

// A crash prints where it happened, for a test that only sees the run end. The sanitizers
// report crashes themselves.
void report_crashes() {
#ifndef __SANITIZE_ADDRESS__
  void* warm[1];
  (void)backtrace(warm, 1);  // loads the unwinder now, not in the handler
  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sa.sa_handler = [](int sig) {
    static const char head[] = "vantor-fixture: fatal signal, backtrace:\n";
    (void)!write(STDERR_FILENO, head, sizeof head - 1);
    void* frames[64];
    backtrace_symbols_fd(frames, backtrace(frames, 64), STDERR_FILENO);
    raise(sig);
  };
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) sigaction(sig, &sa, nullptr);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  report_crashes();
  vantor::run(argc, argv, kFixtureAssets, [](vantor::fw::App& app) {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return;
    hand_on_key(app, home);
    point_updater_at_fixture(app, fs::path(home) / "updater-fixture.json");
    fail_after_setup(fs::path(home) / "fail-after-setup");
  });
}

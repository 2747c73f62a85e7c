#pragma once
// The updater as a plugin of the application: it holds the updater state taken
// from the application's configuration at registration, for the update session to
// make updaters from.
#include <string>

#include "framework/app.hpp"
#include "framework/updater.hpp"

namespace vantor::fw::updater {

class UpdaterPlugin : public Plugin {
 public:
  // `config` is the application context's configuration (its "updater" plugin entry
  // and its product name are read).
  explicit UpdaterPlugin(const context::ShellConfig& config) : state_(state_from_config(config)) {
    sweep_stale_update_folders();
  }
  // From a plugin map alone, its "updater" entry: the prompts then name no application.
  explicit UpdaterPlugin(const Json& plugins) : state_(state_from_config(plugins)) { sweep_stale_update_folders(); }
  explicit UpdaterPlugin(UpdaterState state) : state_(std::move(state)) {}

  std::string name() const override { return "updater"; }
  // The page reaches the updater only through the update session's commands.
  bool invoke(App&, const std::string& command, Invocation& call) override {
    call.responder.reject("plugin:updater|" + command + " is not provided by this shell");
    return true;
  }

  const Result<UpdaterState>& state() const { return state_; }
  // For test binaries, before the first command: a local feed and its trust anchor.
  void replace_state(Result<UpdaterState> state) { state_ = std::move(state); }

 private:
  Result<UpdaterState> state_;
};

}  // namespace vantor::fw::updater

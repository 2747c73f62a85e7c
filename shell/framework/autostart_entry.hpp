#pragma once
// Launch at login through the desktop session's autostart folder: an entry
// "<name>.desktop" in $XDG_CONFIG_HOME/autostart (else ~/.config/autostart)
// that starts the program's executable.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"

namespace vantor::fw {

// One argument of an Exec line: quoted, with the quoting and the value escapes of
// desktop entries applied, so any path reaches the program unchanged.
std::string quote_exec_argument(std::string_view arg);

// The whole entry file.
std::string autostart_entry_text(std::string_view name, std::string_view executable,
                                 const std::vector<std::string>& args);

// Where the entry of `name` lies; none without a usable home or XDG_CONFIG_HOME.
std::optional<std::filesystem::path> autostart_entry_path(std::string_view name);

class AutostartPlugin : public Plugin {
 public:
  // No name: the product name of the configuration.
  AutostartPlugin(std::vector<std::string> args, std::optional<std::string> app_name);

  std::string name() const override { return "autostart"; }
  bool invoke(App& app, const std::string& command, Invocation& call) override;

  // Each may be called from any thread; errors carry the system's text.
  Status enable(App& app);
  Status disable(App& app);
  Result<bool> is_enabled(App& app);

 private:
  Result<std::filesystem::path> entry_path(App& app) const;
  std::string executable(App& app) const;

  std::vector<std::string> args_;
  std::optional<std::string> app_name_;
};

std::unique_ptr<Plugin> make_autostart_plugin(std::vector<std::string> args = {},
                                              std::optional<std::string> app_name = std::nullopt);
// The registered plugin, or none.
AutostartPlugin* autostart_plugin(App& app);

}  // namespace vantor::fw

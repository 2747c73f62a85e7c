#pragma once
// What the web application runs in: version, platform, secure store, updater.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "context/config.hpp"

namespace vantor {

struct UpdaterConfigCheck {
  bool configured = false;
  std::optional<std::string> reason;  // the first failed test; none when configured
};

struct DesktopRuntimeInfo {
  std::string app_version;
  std::string platform;
  std::string arch;
  bool secure_store_supported = false;
  bool updater_configured = false;
  std::optional<std::string> updater_reason;
};

nlohmann::ordered_json to_json(const DesktopRuntimeInfo& info);

// Only the form of the settings is tested; nothing is fetched.
UpdaterConfigCheck check_updater_config(const nlohmann::ordered_json& serialized_config);
// Serialises the configuration first; a failure there is a reason too.
UpdaterConfigCheck check_updater_config(const context::ShellConfig& config);

DesktopRuntimeInfo desktop_runtime_info(const context::ShellConfig& config,
                                        const std::function<bool()>& secure_store_probe);

}  // namespace vantor

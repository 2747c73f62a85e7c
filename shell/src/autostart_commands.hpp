#pragma once
// Launch at login: the status words the page expects, the tray's check mark kept
// in step with the real state, and the page told when the tray changed it.
#include <functional>
#include <string>

#include "framework/result.hpp"

namespace vantor {
namespace fw {
class App;
}

inline constexpr const char* kAutostartEnabled = "enabled";
inline constexpr const char* kAutostartRequiresApproval = "requiresApproval";  // never on this platform
inline constexpr const char* kAutostartNotRegistered = "notRegistered";

fw::Result<std::string> autostart_status(fw::App& app);
// The status read back after the change.
fw::Result<std::string> set_autostart_enabled(fw::App& app, bool enable);
void sync_tray_autostart_item(fw::App& app, bool checked);
void toggle_autostart_from_tray(fw::App& app);

// The tray toggle's outcome from the status before and the change's answer.
struct AutostartToggle {
  bool enabled = false;
  bool failed = false;
  std::string error;  // when failed
};
AutostartToggle toggle_autostart(const std::function<fw::Result<std::string>()>& status,
                                 const std::function<fw::Result<std::string>(bool enable)>& set);

std::string autostart_changed_script(bool enabled, bool failed);

}  // namespace vantor

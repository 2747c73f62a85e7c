#pragma once
// The tray icon and its menu, and what the menu's items do.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "context/app_context.hpp"
#include "framework/result.hpp"
#include "framework/tray.hpp"
#include "src/menu_labels.hpp"

namespace vantor {
namespace fw {
class App;
}

struct TrayAutostartItem {
  std::mutex mutex;
  std::shared_ptr<fw::CheckMenuItem> item;  // the launch-at-login check item, once the tray is built
};

// The tray glyph compiled into the program (src/tray_icon.cpp).
extern const unsigned char kTrayIconPng[];
extern const size_t kTrayIconPngSize;

inline constexpr const char* kTrayId = "main";
inline constexpr const char* kTrayTooltip = "Vantor";
inline constexpr const char* kTrayIconName = "vantor-tray";
inline constexpr const char* kAutostartItemId = "tray-autostart";

// The tray menu's entries in order, with their texts from the labels.
std::vector<fw::MenuEntry> tray_menu_entries(const LabelMap& labels, bool autostart_checked);

// Builds the tray menu, its check item showing the launch-at-login state, and
// keeps the check item in TrayAutostartItem.
fw::Result<std::shared_ptr<fw::Menu>> build_tray_menu(fw::App& app, const LabelMap& labels);

// The tray's icon: the PNG when it decodes, else the default window icon, else none.
std::optional<fw::Image> tray_icon_image(std::span<const uint8_t> png,
                                         const std::optional<context::DefaultWindowIcon>& fallback);

// Set-up steps: the labels from their file into MenuLabelsState, the menu, the tray.
fw::Status setup_tray(fw::App& app);

// What the menu's items do, by id.
void handle_menu_event(fw::App& app, const std::string& id);

}  // namespace vantor

/*
 * Builds the tray icon and its menu at set-up and routes menu clicks to actions. setup_tray loads
 * the labels from their file, stores a copy in MenuLabelsState under its mutex, then builds the
 * menu from tray_menu_entries and creates the tray with it. build_tray_menu also keeps the
 * launch-at-login check item in TrayAutostartItem, where it stays reachable after the menu is
 * built. handle_menu_event maps an item id to quitting, showing the main window, toggling
 * autostart, dispatching a DOM event to the main window, or opening quick capture.
 */
#include "src/tray.hpp"

#include "framework/app.hpp"
#include "src/autostart_commands.hpp"
#include "src/capture.hpp"
#include "src/lib.hpp"
#include "src/quit.hpp"

namespace vantor {

std::vector<fw::MenuEntry> tray_menu_entries(const LabelMap& labels, bool autostart_checked) {
  // A key missing from the labels gives an empty text rather than a failure, so the menu is still
  // built.
  const auto text = [&](const char* key) {
    auto it = labels.find(key);
    return it == labels.end() ? std::string() : it->second;
  };
  using K = fw::MenuEntryKind;
  return {
      {K::Item, "tray-new-inbox-note", text("newInboxNote")},
      {K::Item, "tray-new-page", text("newPage")},
      {K::Item, "tray-new-note", text("newNote")},
      {K::Item, "tray-new-task", text("newTask")},
      {K::Separator, "", ""},
      {K::Item, "tray-open", text("openVantor")},
      {K::Separator, "", ""},
      {K::Check, kAutostartItemId, text("openAtLogin"), autostart_checked},
      {K::Separator, "", ""},
      {K::Item, "tray-quit", text("quitVantor")},
  };
}

fw::Result<std::shared_ptr<fw::Menu>> build_tray_menu(fw::App& app, const LabelMap& labels) {
  auto status = autostart_status(app);
  // Any failure reading the autostart status shows the item unchecked; only a status equal to
  // kAutostartEnabled checks it.
  const bool checked = status && *status == kAutostartEnabled;
  auto menu = fw::build_menu(app, tray_menu_entries(labels, checked));
  if (!menu) return menu;
  auto& slot = app.state<TrayAutostartItem>();
  std::lock_guard lock(slot.mutex);
  // The item is found by the same id that tray_menu_entries gave it, and stored under the slot's
  // mutex because TrayAutostartItem is shared app state.
  slot.item = (*menu)->check_item(kAutostartItemId);
  return menu;
}

std::optional<fw::Image> tray_icon_image(std::span<const uint8_t> png,
                                         const std::optional<context::DefaultWindowIcon>& fallback) {
  if (auto decoded = fw::decode_png(png)) return std::move(*decoded);
  if (!fallback) return std::nullopt;
  fw::Image img;
  img.width = fallback->width;
  img.height = fallback->height;
  // Copies width × height × 4 bytes of RGBA from the fallback; a 32×32 icon gives 4096 bytes.
  img.rgba.assign(fallback->rgba, fallback->rgba + size_t(fallback->width) * fallback->height * 4);
  return img;
}

fw::Status setup_tray(fw::App& app) {
  LabelMap labels = load_menu_labels(menu_labels_path());
  {
    auto& state = app.state<MenuLabelsState>();
    std::lock_guard lock(state.mutex);
    state.labels = labels;
  }
  auto menu = build_tray_menu(app, labels);
  if (!menu) return std::move(menu).take_error();
  fw::TrayOptions options;
  options.id = kTrayId;
  options.tooltip = kTrayTooltip;
  options.icon = tray_icon_image({kTrayIconPng, kTrayIconPngSize}, app.context().icon);
  options.icon_name = kTrayIconName;
  options.menu = std::move(*menu);
  // The menu also opens on a left click, not only on the platform's usual right click.
  options.menu_on_left_click = true;
  auto tray = fw::create_tray(app, std::move(options));
  if (!tray) return std::move(tray).take_error();
  return {};
}

namespace {

void show_main_and_dispatch(fw::App& app, const char* script) {
  // The script runs only when show_main_window yields a window; the result of eval is discarded.
  if (auto main = show_main_window(app)) (void)app.eval(*main, script);
}

}  // namespace

void handle_menu_event(fw::App& app, const std::string& id) {
  static const std::pair<const char*, const char*> kCaptureItems[] = {
      {"tray-new-inbox-note", "inbox-note"},
      {"tray-new-page", "page"},
      {"tray-new-note", "note"},
      {"tray-new-task", "task"},
  };
  // Also answers ids that tray_menu_entries never produces ("quit-app", "settings", "new-page").
  if (id == "tray-quit" || id == "quit-app") {
    request_quit(app);
  } else if (id == "tray-open") {
    (void)show_main_window(app);
  } else if (id == kAutostartItemId) {
    toggle_autostart_from_tray(app);
  } else if (id == "settings") {
    show_main_and_dispatch(app, "window.dispatchEvent(new CustomEvent('tauri-menu-navigate', { detail: '/settings?tab=desktop' }))");
  } else if (id == "new-page") {
    show_main_and_dispatch(app, "window.dispatchEvent(new CustomEvent('tauri-menu-action', { detail: 'new-page' }))");
  } else {
    // An id that matches none of the cases is ignored.
    for (const auto& [item, kind] : kCaptureItems) {
      if (id == item) return open_quick_capture(app, kind);
    }
  }
}

}  // namespace vantor

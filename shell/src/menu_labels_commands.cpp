// The menu labels command: the labels are kept and saved, then the tray's menu is rebuilt.
#include "framework/app.hpp"
#include "framework/tray.hpp"
#include "src/command_bodies.hpp"
#include "src/menu_labels.hpp"
#include "src/tray.hpp"

namespace vantor {

Result<Json> tauri_set_menu_labels(App& app, const LabelMap& labels) {
  return set_menu_labels(app.state<MenuLabelsState>(), labels, menu_labels_path(),
                         [&app](const LabelMap& merged) -> fw::Status {
                           fw::Tray* tray = fw::find_tray(kTrayId);
                           if (tray == nullptr) return {};
                           auto menu = build_tray_menu(app, merged);
                           if (!menu) return std::move(menu).take_error();
                           return tray->set_menu(std::move(*menu));
                         });
}

}  // namespace vantor

#pragma once
// The tray icon and its menu.
#include <mutex>

namespace vantor {

struct TrayAutostartItem {
  std::mutex mutex;
  void* item = nullptr;  // the launch-at-login check item, once the tray is built
};

}  // namespace vantor

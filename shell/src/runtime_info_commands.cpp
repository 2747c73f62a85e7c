// The runtime-information command, over the running app's configuration.
#include "framework/app.hpp"
#include "src/command_bodies.hpp"
#include "src/runtime_info.hpp"
#include "src/secure_store.hpp"

namespace vantor {

Result<Json> tauri_get_desktop_runtime_info(App& app) {
  return to_json(desktop_runtime_info(app.context().config, secure_store_supported));
}

}  // namespace vantor

// The folder roots command as the dispatcher calls it.
#include "src/command_bodies.hpp"
#include "src/folders/roots.hpp"

namespace vantor {

Result<Json> tauri_register_allowed_folder_root(App&, const std::string& path,
                                                AllowedFolderRootsState& state) {
  auto registered = register_allowed_folder_root(state, path);
  if (!registered) return std::move(registered).take_error();
  return Json(nullptr);
}

}  // namespace vantor

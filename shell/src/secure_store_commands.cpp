// The secure store commands, on the system's secret service.
#include "src/command_bodies.hpp"
#include "src/secure_store.hpp"

namespace vantor {

// Each command ignores the App and hands its arguments to the backend-neutral logic in
// secure_store.hpp, always on the libsecret Secret Service backend.
Result<Json> tauri_secure_store_get(App&, const std::string& key) {
  return secure_store_get(system_secret_backend(), key);
}

Result<Json> tauri_secure_store_set(App&, const std::string& key, const std::string& value) {
  return secure_store_set(system_secret_backend(), key, value);
}

Result<Json> tauri_secure_store_delete(App&, const std::string& key) {
  return secure_store_delete(system_secret_backend(), key);
}

Result<Json> tauri_secure_store_delete_if_value_matches(App&, const std::string& key,
                                                        const std::string& expected_value) {
  return secure_store_delete_if_value_matches(system_secret_backend(), key, expected_value);
}

// Answers the probe result as a JSON boolean; the probe runs again on each call until it has
// succeeded once, after which the cached true is returned.
Result<Json> tauri_secure_store_supported(App&) { return Json(secure_store_supported()); }

}  // namespace vantor

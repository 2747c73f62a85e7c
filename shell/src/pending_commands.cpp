// Bodies whose service has not landed: each answers an explicit error.
// A service that lands removes its block here and defines the body itself.
#include "src/command_bodies.hpp"

namespace vantor {
namespace {
// Builds the error that each pending body below returns in place of its result, so the dispatcher
// hands the caller a plain failure rather than a value. Each body passes its own command name as a
// string literal, so the message names the command that was called; a body whose name is passed
// wrongly would report under the wrong name.
fw::Error not_available(const char* name) {
  // The name is copied into a std::string before the suffix is appended, because two const char*
  // cannot be joined with +; for example tauri_pick_folder yields "tauri_pick_folder is not
  // available yet in this build".
  return fw::err(std::string(name) + " is not available yet in this build");
}
}  // namespace

// --- tauri_path_kind
Result<Json> tauri_path_kind(App&, const std::string&, AllowedFolderRootsState&) { return not_available("tauri_path_kind"); }

// --- tauri_ensure_dir
Result<Json> tauri_ensure_dir(App&, const std::string&, AllowedFolderRootsState&) { return not_available("tauri_ensure_dir"); }

// --- tauri_read_file_bytes
Result<Bytes> tauri_read_file_bytes(App&, const std::string&, AllowedFolderRootsState&) { return not_available("tauri_read_file_bytes"); }

// --- tauri_read_dir_entries
Result<Json> tauri_read_dir_entries(App&, const std::string&, AllowedFolderRootsState&) { return not_available("tauri_read_dir_entries"); }

// --- tauri_write_file_bytes
Result<Json> tauri_write_file_bytes(App&, const std::string&, const Bytes&, AllowedFolderRootsState&) { return not_available("tauri_write_file_bytes"); }

// --- tauri_remove_path
Result<Json> tauri_remove_path(App&, const std::string&, std::optional<bool>, AllowedFolderRootsState&) { return not_available("tauri_remove_path"); }

// --- tauri_probe_directory_access
Result<Json> tauri_probe_directory_access(App&, const std::string&, AllowedFolderRootsState&) { return not_available("tauri_probe_directory_access"); }

// --- tauri_folder_physical_identity
Result<Json> tauri_folder_physical_identity(App&, const std::string&, AllowedFolderRootsState&) { return not_available("tauri_folder_physical_identity"); }

// --- tauri_pick_folder
Result<Json> tauri_pick_folder(App&, const std::string&, AllowedFolderRootsState&) { return not_available("tauri_pick_folder"); }

// --- tauri_register_allowed_folder_root
Result<Json> tauri_register_allowed_folder_root(App&, const std::string&, AllowedFolderRootsState&) { return not_available("tauri_register_allowed_folder_root"); }

// --- tauri_start_folder_watcher
Result<Json> tauri_start_folder_watcher(App&, const std::string&, const std::string&, FolderWatcherState&, AllowedFolderRootsState&) { return not_available("tauri_start_folder_watcher"); }

// --- tauri_stop_folder_watcher
Result<Json> tauri_stop_folder_watcher(App&, const std::string&, FolderWatcherState&) { return not_available("tauri_stop_folder_watcher"); }


// --- tauri_print_webview
Result<Json> tauri_print_webview(App&, const std::string&) { return not_available("tauri_print_webview"); }

// --- tauri_set_vibrancy
Result<Json> tauri_set_vibrancy(App&, bool, const std::string&) { return not_available("tauri_set_vibrancy"); }

// --- tauri_open_external_url
Result<Json> tauri_open_external_url(App&, const std::string&, const OptString&) { return not_available("tauri_open_external_url"); }

// --- tauri_open_custom_scheme_url
Result<Json> tauri_open_custom_scheme_url(App&, const std::string&) { return not_available("tauri_open_custom_scheme_url"); }

// --- tauri_open_path_in_file_manager
Result<Json> tauri_open_path_in_file_manager(App&, const std::string&, AllowedFolderRootsState&) { return not_available("tauri_open_path_in_file_manager"); }

// --- tauri_list_installed_browsers
Result<Json> tauri_list_installed_browsers(App&) { return not_available("tauri_list_installed_browsers"); }

}  // namespace vantor

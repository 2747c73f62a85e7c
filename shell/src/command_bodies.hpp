/*
 * Declares the command bodies the dispatcher's table calls, grouped by area, each taking the App
 * first and any per-app state it needs by reference. The dispatcher checks arguments before
 * calling: required keys must be present with the right type, and optional ones arrive as empty
 * optionals when absent or null. Window arguments are the label of the window the call came from.
 * Bodies marked async are the ones the dispatcher runs as pool tasks; the rest run on the event
 * loop as the call arrives.
 */
#pragma once
// The bodies of the program's own commands, as the dispatcher calls them.
// Each answers a JSON value (null for none) or an error text.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/result.hpp"
#include "src/folders/file_io.hpp"

namespace vantor {
namespace fw {
class App;
}

// Per-app state types, only declared here; the dispatcher fetches each with app.state<T>() and
// passes it in.
struct AllowedFolderRootsState;
struct FolderWatcherState;
struct DesktopUpdateSessionState;

using Json = nlohmann::ordered_json;
using fw::App;
using fw::Result;
using OptString = std::optional<std::string>;
using Bytes = std::vector<uint8_t>;
using LabelMap = std::map<std::string, std::string>;

// Local folder bridge.
Result<Json> tauri_path_kind(App&, const std::string& path, AllowedFolderRootsState&);
Result<Json> tauri_ensure_dir(App&, const std::string& path, AllowedFolderRootsState&);
// Answered as raw bytes through the responder's resolve_bytes rather than as JSON.
Result<Bytes> tauri_read_file_bytes(App&, const std::string& path, AllowedFolderRootsState&);
Result<Json> tauri_read_dir_entries(App&, const std::string& path, AllowedFolderRootsState&);
// Takes the whole content in memory; a streamed body goes through tauri_write_file_with instead.
Result<Json> tauri_write_file_bytes(App&, const std::string& path, const Bytes& bytes,
                                    AllowedFolderRootsState&);
// The same, the content written by fill into the file as it goes (bytes that are still arriving).
Result<Json> tauri_write_file_with(App&, const std::string& path, const FileFill& fill,
                                   AllowedFolderRootsState&);
// recursive is empty when the page sent no value or null for it.
Result<Json> tauri_remove_path(App&, const std::string& path, std::optional<bool> recursive,
                               AllowedFolderRootsState&);
Result<Json> tauri_probe_directory_access(App&, const std::string& path, AllowedFolderRootsState&);
Result<Json> tauri_folder_physical_identity(App&, const std::string& path, AllowedFolderRootsState&);
// window is the label of the window the call came from.
Result<Json> tauri_pick_folder(App&, const std::string& window, AllowedFolderRootsState&);  // async
Result<Json> tauri_register_allowed_folder_root(App&, const std::string& path, AllowedFolderRootsState&);
// Answers through `answer`, on the event loop, once the folder's first walk is done.
void tauri_start_folder_watcher(App&, const std::string& workspace_id, const std::string& folder_path,
                                FolderWatcherState&, AllowedFolderRootsState&,
                                std::function<void(Result<Json>)> answer);
// Answers at once, unlike the start, which answers through its callback.
Result<Json> tauri_stop_folder_watcher(App&, const std::string& workspace_id, FolderWatcherState&);

// Native log, configuration, runtime information.
Result<Json> tauri_append_desktop_native_log(App&, const std::string& level, const std::string& area,
                                             const std::string& message, const OptString& detail);
Result<Json> tauri_get_desktop_native_logs(App&);
Result<Json> tauri_get_desktop_config(App&);
// An absent or null apiUrl arrives as an empty optional.
Result<Json> tauri_set_desktop_api_url(App&, const OptString& api_url);
Result<Json> tauri_get_desktop_runtime_info(App&);

// Quit and relaunch.
Result<Json> tauri_confirm_quit(App&);
// All four texts are required strings; a missing one is refused before this runs.
Result<Json> tauri_confirm_quit_with_unsaved_edits(App&, const std::string& title,
                                                   const std::string& message,
                                                   const std::string& quit_label,
                                                   const std::string& cancel_label);
Result<Json> tauri_relaunch_app(App&);

// Tray labels, launch at login.
Result<Json> tauri_set_menu_labels(App&, const LabelMap& labels);
// Answers null after setting the tray mark from the status read back.
Result<Json> tauri_set_autostart(App&, bool enable);       // async
// Answers a boolean, true only for the enabled status word.
Result<Json> tauri_get_autostart(App&);                    // async
// Answers the status word itself.
Result<Json> tauri_get_autostart_status(App&);             // async
// Answers null and does nothing.
Result<Json> tauri_open_login_items_settings(App&);        // async

// Printing and vibrancy.
Result<Json> tauri_print_webview(App&, const std::string& window);  // async
// Applied to the calling window's label.
Result<Json> tauri_set_vibrancy(App&, bool enabled, const std::string& window);

// Links.
Result<Json> tauri_open_external_url(App&, const std::string& url, const OptString& app);
Result<Json> tauri_open_custom_scheme_url(App&, const std::string& url);
// Takes the folder roots like the folder bridge, unlike the other link commands.
Result<Json> tauri_open_path_in_file_manager(App&, const std::string& path, AllowedFolderRootsState&);
Result<Json> tauri_list_installed_browsers(App&);

// Secure store.
Result<Json> tauri_secure_store_get(App&, const std::string& key);
Result<Json> tauri_secure_store_set(App&, const std::string& key, const std::string& value);
Result<Json> tauri_secure_store_delete(App&, const std::string& key);
// expected_value comes from the page's expectedValue key.
Result<Json> tauri_secure_store_delete_if_value_matches(App&, const std::string& key,
                                                        const std::string& expected_value);
Result<Json> tauri_secure_store_supported(App&);

// OAuth loopback listener.
Result<Json> tauri_start_desktop_oauth_callback(App&, const std::string& provider,
                                                const OptString& flow, const OptString& callback_token);

// Update session.
Result<Json> tauri_check_update_with_channel(App&, const OptString& channel,
                                             DesktopUpdateSessionState&);  // async
// update_id comes from the page's updateId key; both update commands get the same
// DesktopUpdateSessionState from the app.
Result<Json> tauri_download_and_install_update(App&, const std::string& update_id,
                                               DesktopUpdateSessionState&);  // async

}  // namespace vantor

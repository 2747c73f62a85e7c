// The folder file commands as the dispatcher calls them; the logic lives in folder_files.cpp.
#include "src/command_bodies.hpp"
#include "src/folders/folder_files.hpp"

namespace vantor {

namespace {
// Maps a status onto the JSON reply of a command that has no value of its own: JSON null on
// success, otherwise the status's error passed on unchanged.
Result<Json> null_or(fw::Status status) {
  if (!status) return std::move(status).take_error();
  return Json(nullptr);
}
}  // namespace

// The kind text that path_kind settles on ("missing", "directory" or "file") goes back as a JSON
// string; a failed roots check or path check comes back as the error instead.
Result<Json> tauri_path_kind(App&, const std::string& path, AllowedFolderRootsState& state) {
  auto kind = folder_files::path_kind(state, path);
  if (!kind) return std::move(kind).take_error();
  return Json(*kind);
}

Result<Json> tauri_ensure_dir(App&, const std::string& path, AllowedFolderRootsState& state) {
  return null_or(folder_files::ensure_dir(state, path));
}

Result<Bytes> tauri_read_file_bytes(App&, const std::string& path, AllowedFolderRootsState& state) {
  return folder_files::read_file_bytes(state, path);
}

Result<Json> tauri_read_dir_entries(App&, const std::string& path, AllowedFolderRootsState& state) {
  return folder_files::read_dir_entries(state, path);
}

Result<Json> tauri_write_file_bytes(App&, const std::string& path, const Bytes& bytes,
                                    AllowedFolderRootsState& state) {
  return null_or(folder_files::write_file_bytes(state, path, bytes));
}

Result<Json> tauri_write_file_with(App&, const std::string& path, const FileFill& fill,
                                   AllowedFolderRootsState& state) {
  return null_or(folder_files::write_file_with(state, path, fill));
}

// An absent flag counts as false, so a folder is then removed only when it is already empty, since
// only the recursive form empties it first.
Result<Json> tauri_remove_path(App&, const std::string& path, std::optional<bool> recursive,
                               AllowedFolderRootsState& state) {
  return null_or(folder_files::remove_path(state, path, recursive.value_or(false)));
}

Result<Json> tauri_probe_directory_access(App&, const std::string& path,
                                          AllowedFolderRootsState& state) {
  return null_or(folder_files::probe_directory_access(state, path));
}

// The "unix:{dev}:{ino}" text becomes a JSON string; an error, such as the path naming a file
// rather than a folder, passes through.
Result<Json> tauri_folder_physical_identity(App&, const std::string& path,
                                            AllowedFolderRootsState& state) {
  auto identity = folder_files::physical_identity(state, path);
  if (!identity) return std::move(identity).take_error();
  return Json(*identity);
}

}  // namespace vantor

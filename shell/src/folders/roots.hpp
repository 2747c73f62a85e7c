#pragma once
// The allowed folder roots: every file command is confined to them.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/result.hpp"

namespace vantor {

// Lock order: roots, then migrated, then roots_file. migrated and roots_file are
// held only to read or store one value, never together.
struct AllowedFolderRootsState {
  std::mutex roots_mutex;
  std::vector<std::filesystem::path> roots;
  std::mutex migrated_mutex;
  bool migrated = false;  // when true only the folder chooser adds roots
  std::mutex roots_file_mutex;
  std::optional<std::filesystem::path> roots_file;
};

inline constexpr std::string_view kRootsFileName = "allowed-folder-roots.json";
inline constexpr std::string_view kRootsLockFailed = "Failed to lock allowed folder roots";
inline constexpr std::string_view kOutsideRoots =
    "Desktop file path is outside the selected Vantor folder roots.";
inline constexpr std::string_view kFolderNotOpened =
    "Selected Vantor folder could not be opened. Choose an existing folder.";
inline constexpr std::string_view kFolderIsFile =
    "Selected Vantor path is not a folder. Choose or create a folder, not a file.";
inline constexpr std::string_view kTooBroad =
    "This folder is too broad or sensitive to authorize without Vantor's folder picker.";
inline constexpr std::string_view kPickerOnly =
    "This folder wasn't selected through Vantor's folder picker, so it can't be used for local "
    "files. Open it with the folder picker to grant access.";

// Content of the roots file.
struct PersistedAllowedRoots {
  bool migrated = false;
  std::vector<std::string> roots;
};
fw::Result<PersistedAllowedRoots> parse_allowed_roots(std::string_view text);
std::string serialize_allowed_roots(const PersistedAllowedRoots& record);
// Replaces the file through a new sibling and a rename.
fw::Status write_allowed_roots_file(const std::filesystem::path& path,
                                    const PersistedAllowedRoots& record);
// Writes the roots file; a failure is dropped.
void persist_allowed_roots(const std::filesystem::path& roots_file,
                           const std::vector<std::filesystem::path>& roots, bool migrated);

// Start-up: reads the file under the app data directory (nullopt when it does not
// resolve); a file that exists marks the roots migrated for good.
void load_allowed_roots(AllowedFolderRootsState& state,
                        const std::optional<std::filesystem::path>& app_data_dir);

// The canonical path when it exists, else the canonical nearest existing ancestor
// with the missing components appended, else the path unchanged.
std::filesystem::path canonicalize_lenient(const std::filesystem::path& path);
bool is_within_allowed_roots(const std::filesystem::path& path,
                             const std::vector<std::filesystem::path>& roots);
// A lenient form inside a root: the root's canonical path and the components below it.
struct RootedPath {
  std::filesystem::path root;
  std::vector<std::string> below;
};
// The first root holding the lenient form `lenient`; nullopt outside every root.
std::optional<RootedPath> locate_in_roots(const std::filesystem::path& lenient,
                                          const std::vector<std::filesystem::path>& roots);
bool holds_nul(const std::filesystem::path& path);
// The caller holds the roots lock.
fw::Status ensure_path_within_roots(const std::filesystem::path& path,
                                    const std::vector<std::filesystem::path>& roots);
// Takes and releases the roots lock itself.
fw::Status check_path_allowed_locked(const std::filesystem::path& path,
                                     AllowedFolderRootsState& state);
// The canonical path of an existing directory.
fw::Result<std::filesystem::path> validate_folder(const std::filesystem::path& path);
// The caller holds the roots lock and passes the canonical path of a directory.
fw::Status authorize_folder_root(std::vector<std::filesystem::path>& roots, bool migrated,
                                 const std::optional<std::filesystem::path>& roots_file,
                                 const std::filesystem::path& path);

// The roots lock held for a change, with migrated and roots_file read once each.
struct RootsChangeSession {
  std::unique_lock<std::mutex> roots_lock;
  bool migrated = false;
  std::optional<std::filesystem::path> roots_file;
};
fw::Result<RootsChangeSession> begin_roots_change(AllowedFolderRootsState& state);

fw::Status register_allowed_folder_root(AllowedFolderRootsState& state, const std::string& path);

}  // namespace vantor

#pragma once
// The web application's file system, confined to the allowed folder roots. Each
// call checks its path against the roots and runs its body under the roots lock
// (the physical identity excepted), answering a value or an error text.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/result.hpp"
#include "src/folders/file_io.hpp"
#include "src/folders/roots.hpp"

namespace vantor::folder_files {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kDanglingLink =
    "Desktop file path is a symbolic link whose target does not exist.";
inline constexpr std::string_view kNotFileOrDirectory =
    "Desktop path is not a regular file or directory.";
inline constexpr std::string_view kNotAccessibleDirectory = "Path is not an accessible directory.";
inline constexpr std::string_view kNotRegularFile = "Desktop path is not a regular file.";
inline constexpr std::string_view kNulInPath = "Desktop file path contains a NUL character.";
inline constexpr long kStaleTempSeconds = 600;

fw::Result<std::string> path_kind(AllowedFolderRootsState&, const std::string& path);
fw::Status ensure_dir(AllowedFolderRootsState&, const std::string& path);
fw::Result<std::vector<uint8_t>> read_file_bytes(AllowedFolderRootsState&, const std::string& path);
// [{name, kind}] sorted by name bytes.
fw::Result<Json> read_dir_entries(AllowedFolderRootsState&, const std::string& path);
fw::Status write_file_bytes(AllowedFolderRootsState&, const std::string& path,
                            const std::vector<uint8_t>& bytes);
// The same, with the content written by fill as write_file_bytes would write the bytes.
fw::Status write_file_with(AllowedFolderRootsState&, const std::string& path, const FileFill& fill);
fw::Status remove_path(AllowedFolderRootsState&, const std::string& path, bool recursive);
fw::Status probe_directory_access(AllowedFolderRootsState&, const std::string& path);
// "unix:{dev}:{ino}" of the folder.
fw::Result<std::string> physical_identity(AllowedFolderRootsState&, const std::string& path);

// "<target>.<digits>.<digits>.tmp": a leftover of an atomic write of target_name.
bool is_temp_sibling_name(std::string_view name, std::string_view target_name);

}  // namespace vantor::folder_files

#pragma once
// The allowed folder roots: every file command is confined to them.
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

namespace vantor {

struct AllowedFolderRootsState {
  std::mutex roots_mutex;
  std::vector<std::filesystem::path> roots;
  std::mutex migrated_mutex;
  bool migrated = false;
  std::mutex roots_file_mutex;
  std::optional<std::filesystem::path> roots_file;
};

}  // namespace vantor

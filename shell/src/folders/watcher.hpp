#pragma once
// Per-workspace folder watchers: outside changes to a workspace folder's layout
// ("object-types.json", "objects/", "markdown/") reach the web application as events.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/result.hpp"
#include "src/folders/debounced_watcher.hpp"
#include "src/folders/roots.hpp"

namespace vantor {

inline constexpr std::chrono::milliseconds kFolderWatchTimeout{500};
inline constexpr std::chrono::milliseconds kFolderWatchTick{125};
inline constexpr std::string_view kFolderSyncChangeEvent = "vantor-folder-sync-change";
inline constexpr std::string_view kFolderSyncErrorEvent = "vantor-folder-sync-error";
inline constexpr std::string_view kWatcherNotADirectory = "Folder watcher path is not a directory.";
inline constexpr std::string_view kWatcherLockFailed = "Failed to lock folder watcher state";

// Stopped when destroyed.
class FolderWatcher {
 public:
  explicit FolderWatcher(std::unique_ptr<DebouncedWatcher> watcher) : watcher_(std::move(watcher)) {}
  DebouncedWatcher::Backlog backlog() const { return watcher_->backlog(); }

 private:
  std::unique_ptr<DebouncedWatcher> watcher_;
};

// Never held together with a lock of AllowedFolderRootsState.
struct FolderWatcherState {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<FolderWatcher>> watchers;  // by workspace id
};

using FolderEventEmitter =
    std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;

struct FolderWatchContext {
  std::string workspace_id;
  std::filesystem::path root;  // canonical
  FolderEventEmitter emit;
};

struct FolderSyncChange {
  std::string workspace_id;
  std::string kind;    // "object", "objectTypes", "markdown"
  std::string action;  // "upsert", "remove"
  std::optional<std::string> object_id;
  std::optional<std::string> relative_path;
  bool operator==(const FolderSyncChange&) const = default;
};
nlohmann::ordered_json to_json(const FolderSyncChange& change);
// Of the de-duplication key (kind, action, objectId, relativePath).
size_t hash_folder_sync_change(const FolderSyncChange& change);

std::optional<std::string> folder_sync_action(FsEventKind kind);
std::vector<std::string> relative_path_components(const std::filesystem::path& relative);
// The change a path below the root stands for, if the folder layout knows it.
std::optional<FolderSyncChange> classify_folder_path(const FolderWatchContext& ctx,
                                                     const std::filesystem::path& path,
                                                     const std::string& action);
// The watcher's callback: logs and emits each change of the batch once.
void handle_folder_watch_events(const FolderWatchContext& ctx, const WatchBatch& batch);

// The start in its three steps, for a caller that walks off the event loop:
// the checks and the new watcher; its first walk of the folder, which takes
// seconds in a large one; its place in the state.
struct PreparedFolderWatcher {
  std::string workspace_id;
  std::filesystem::path root;  // canonical
  std::unique_ptr<DebouncedWatcher> watcher;
};
fw::Result<PreparedFolderWatcher> prepare_folder_watcher(FolderEventEmitter emit, const std::string& workspace_id,
                                                         const std::string& folder_path,
                                                         AllowedFolderRootsState& roots);
fw::Status walk_folder_watcher(PreparedFolderWatcher& prepared);
fw::Status install_folder_watcher(PreparedFolderWatcher prepared, FolderWatcherState& watchers);
fw::Status start_folder_watcher(FolderEventEmitter emit, const std::string& workspace_id,
                                const std::string& folder_path, FolderWatcherState& watchers,
                                AllowedFolderRootsState& roots);
fw::Status stop_folder_watcher(const std::string& workspace_id, FolderWatcherState& watchers);

}  // namespace vantor

/*
 * Turns file-system events below a workspace folder into change events for the front end.
 * prepare_folder_watcher checks the folder, authorizes it as a root under the roots lock, and
 * creates a debounced watcher whose callback is handle_folder_watch_events. walk_folder_watcher
 * then starts the recursive watch, and install_folder_watcher stores it per workspace, replacing
 * any earlier watcher. Each batch matches paths against the workspace layout (object-types.json,
 * objects/, markdown/), drops duplicates, logs the changes in slices and emits one event per
 * change.
 */
#include "src/folders/watcher.hpp"

#include <algorithm>
#include <unordered_set>

#include "framework/text.hpp"
#include "src/folders/file_io.hpp"
#include "src/folders/lock.hpp"
#include "src/folders/path_text.hpp"
#include "src/native_log.hpp"
#include "src/utf8_text.hpp"

namespace vantor {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kArea = "watcher";
// The number of changes written per log append.
constexpr size_t kLoggedTogether = 200;

std::string with_id(std::string_view message, const std::string& workspace_id) {
  // Message and id are joined with no separator; every message passed in ends with a space.
  return std::string(message) + workspace_id;
}

Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

bool is_object_id_char(char c) {
  // Accepts hex digits of either case and '-', the characters allowed in the id part of an object
  // file name.
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

// join_from(["objects", "a", "b.json"], 1) gives "a/b.json".
std::string join_from(const std::vector<std::string>& parts, size_t first) {
  std::string out;
  for (size_t i = first; i < parts.size(); ++i) {
    if (i > first) out += '/';
    out += parts[i];
  }
  return out;
}

struct ChangeHash {
  size_t operator()(const FolderSyncChange& c) const { return hash_folder_sync_change(c); }
};

void emit_safely(const FolderWatchContext& ctx, std::string_view event, const Json& payload) {
  try {
    // An empty emitter is skipped. Any exception is swallowed, so one failing emit does not stop
    // the rest of the batch.
    if (ctx.emit) ctx.emit(std::string(event), payload);
  } catch (...) {
    // Failures to emit are ignored.
  }
}

}  // namespace

Json to_json(const FolderSyncChange& change) {
  // One per change of a burst: the members are laid down in order, not looked up first.
  Json out = Json::object();
  // Works on the ordered_json's member vector directly; emplace_back appends without the key
  // search that operator[] does.
  auto& members = *out.get_ptr<Json::object_t*>();
  members.reserve(5);
  members.emplace_back("workspaceId", change.workspace_id);
  members.emplace_back("kind", change.kind);
  members.emplace_back("action", change.action);
  members.emplace_back("objectId", text_or_null(change.object_id));
  members.emplace_back("relativePath", text_or_null(change.relative_path));
  return out;
}

size_t hash_folder_sync_change(const FolderSyncChange& c) {
  std::hash<std::string> h;
  size_t seed = h(c.kind);
  // Each field's hash is folded into the seed in turn. An absent object id or relative path mixes
  // in its own fixed value, so absence still changes the seed. workspace_id is not hashed.
  const auto mix = [&seed](size_t v) { seed ^= v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
  mix(h(c.action));
  mix(c.object_id ? h(*c.object_id) : 0x5bd1e995);
  mix(c.relative_path ? h(*c.relative_path) : 0x27d4eb2f);
  return seed;
}

std::optional<std::string> folder_sync_action(FsEventKind kind) {
  // Creation, modification, renaming and the listed access kinds all become "upsert", and removal
  // becomes "remove". Any other kind gives nullopt, and the caller skips that event.
  switch (kind) {
    case FsEventKind::Create:
    case FsEventKind::Modify:
    case FsEventKind::Rename:
    case FsEventKind::AccessAny:
    case FsEventKind::AccessCloseAny:
    case FsEventKind::AccessCloseWrite:
      return "upsert";
    case FsEventKind::Remove:
      return "remove";
    default:
      return std::nullopt;
  }
}

std::vector<std::string> relative_path_components(const fs::path& relative) {
  const PathParts parts = path_parts(relative);
  std::vector<std::string> out;
  // An absolute path keeps a leading "/" component, so it never reads like a relative one.
  if (parts.absolute) out.emplace_back("/");
  for (const auto& p : parts.parts) out.push_back(utf8::to_valid(p));
  return out;
}

namespace {

// The change for a path's components below the root.
std::optional<FolderSyncChange> classify_below(const FolderWatchContext& ctx,
                                               const std::optional<std::vector<std::string>>& below,
                                               const std::string& action) {
  // A path outside the root, or the root itself, gives no change.
  if (!below || below->empty()) return std::nullopt;
  // As relative_path_components of the joined components: splitting them again gives them back.
  std::vector<std::string> c;
  c.reserve(below->size());
  for (const auto& part : *below) c.push_back(utf8::to_valid(part));
  FolderSyncChange change{ctx.workspace_id, "", action, std::nullopt, std::nullopt};
  // Only the file directly below the root matches here.
  if (c.size() == 1 && c[0] == "object-types.json") {
    change.kind = "objectTypes";
    return change;
  }
  // Any .json file at any depth below objects/ matches, except ".manifest.json". Its relative_path
  // is taken below "objects".
  if (c.size() >= 2 && c[0] == "objects" && fw::ends_with(c.back(), ".json") &&
      c.back() != ".manifest.json") {
    change.kind = "object";
    change.relative_path = join_from(c, 1);
    const std::string& name = c.back();
    // Only a file directly in objects/ whose name is 36 id characters plus ".json" (36 + 5 = 41)
    // gets an object_id, the first 36 characters. Deeper files get none.
    if (c.size() == 2 && name.size() == 41 &&
        std::all_of(name.begin(), name.begin() + 36, is_object_id_char)) {
      change.object_id = name.substr(0, 36);
    }
    return change;
  }
  // Any .md file at any depth below markdown/ matches.
  if (c.size() >= 2 && c[0] == "markdown" && fw::ends_with(c.back(), ".md")) {
    change.kind = "markdown";
    change.relative_path = join_from(c, 1);
    return change;
  }
  return std::nullopt;
}

// False when the path's last name rules out every kind of the layout, told
// without splitting the path: the paths of a deep tree's folders are long.
bool may_be_in_layout(const std::string& s) {
  const size_t slash = s.rfind('/');
  const std::string_view last = std::string_view(s).substr(slash == std::string::npos ? 0 : slash + 1);
  if (last.empty() || last == "." || last == "..") return true;  // the last component lies further back
  // A last name ending in neither ".json" nor ".md" fits no kind above, so the caller can skip
  // splitting the path.
  return fw::ends_with(last, ".json") || fw::ends_with(last, ".md");
}

}  // namespace

std::optional<FolderSyncChange> classify_folder_path(const FolderWatchContext& ctx,
                                                     const fs::path& path,
                                                     const std::string& action) {
  // Splits both path and root on every call; the batch handler below splits the root only once.
  return classify_below(ctx, components_below(path, ctx.root), action);
}

void handle_folder_watch_events(const FolderWatchContext& ctx, const WatchBatch& batch) {
  // Every watcher error is logged and emitted on its own, before any change in the same batch.
  for (const auto& error : batch.errors) {
    append_native_log("error", kArea, with_id("Native watcher error for workspace ", ctx.workspace_id),
                      error);
    Json payload = Json::object();
    payload["workspaceId"] = ctx.workspace_id;
    payload["error"] = error;
    payload["folderPath"] = utf8::path_text(ctx.root);
    emit_safely(ctx, kFolderSyncErrorEvent, payload);
  }

  // Paths are kept as pointers into batch.events, valid while the batch lives, for the log lines
  // below.
  std::vector<std::pair<FolderSyncChange, const std::string*>> changes;
  // Repeats are dropped within this batch only: a file modified three times in one batch gives one
  // change.
  std::unordered_set<FolderSyncChange, ChangeHash> seen;
  const PathParts root = path_parts(ctx.root);  // split once for the whole batch
  for (const auto& event : batch.events) {
    const auto action = folder_sync_action(event.kind);
    if (!action) continue;
    for (const auto& path : event.paths) {
      // This cheap test on the last name runs before the path is split.
      if (!may_be_in_layout(path)) continue;
      auto change = classify_below(ctx, components_below(path_parts(path), root), *action);
      if (!change || !seen.insert(*change).second) continue;
      changes.emplace_back(std::move(*change), &path);
    }
  }
  // Logged a slice at a time: one append per change would read the log back
  // for each of a burst's thousands of changes.
  const std::string message = with_id("Folder watcher event for workspace ", ctx.workspace_id);
  const auto log_path = native_log_path();
  // With 450 changes the slices are 0–199, 200–399 and 400–449. Each slice is logged, then
  // emitted, before the next is built.
  for (size_t first = 0; first < changes.size(); first += kLoggedTogether) {
    const size_t end = std::min(changes.size(), first + kLoggedTogether);
    std::vector<std::string> details;
    details.reserve(end - first);
    for (size_t i = first; i < end; ++i) {
      const auto& [change, path] = changes[i];
      details.push_back("action=" + change.action + " kind=" + change.kind + " path=" + utf8::to_valid(*path) +
                        " object_id=" + change.object_id.value_or("-") +
                        " relative_path=" + change.relative_path.value_or("-"));
    }
    // With no log path, the slice is still emitted.
    if (log_path) append_native_log_lines(*log_path, make_native_log_entries("info", kArea, message, details));
    for (size_t i = first; i < end; ++i) emit_safely(ctx, kFolderSyncChangeEvent, to_json(changes[i].first));
  }
}

fw::Result<PreparedFolderWatcher> prepare_folder_watcher(FolderEventEmitter emit, const std::string& workspace_id,
                                                         const std::string& folder_path,
                                                         AllowedFolderRootsState& roots) {
  append_native_log("info", kArea, with_id("Starting folder watcher for workspace ", workspace_id),
                    folder_path);
  // A missing folder is logged and refused here without taking the roots lock; it is checked again
  // under the lock below.
  if (!is_existing_directory(folder_path)) {
    append_native_log("error", kArea,
                      with_id("Failed to start folder watcher for workspace ", workspace_id),
                      kWatcherNotADirectory);
    return fw::err(std::string(kWatcherNotADirectory));
  }

  fs::path watched_root = folder_path;
  fw::Status authorized = [&]() -> fw::Status {
    auto session = begin_roots_change(roots);
    if (!session) return std::move(session).take_error();
    // This is checked again under the lock, since the folder may have changed since the first
    // check.
    if (!is_existing_directory(folder_path)) return fw::err(std::string(kWatcherNotADirectory));
    // If realpath fails, the raw text stays as the root passed to authorize_folder_root.
    if (auto canonical = real_path(folder_path)) watched_root = *canonical;
    return authorize_folder_root(roots.roots, session->migrated, session->roots_file, watched_root);
  }();  // the roots lock ends here, before the watchers lock is taken
  if (!authorized) {
    append_native_log("error", kArea, with_id("Refused folder watcher for workspace ", workspace_id),
                      authorized.error());
    return std::move(authorized).take_error();
  }

  // Logged only when resolving changed the components, for example through a link.
  if (!same_components(folder_path, watched_root)) {
    append_native_log("info", kArea, with_id("Resolved watcher path for workspace ", workspace_id),
                      "raw=" + utf8::to_valid(folder_path) + " canonical=" + utf8::path_text(watched_root));
  }

  // The context moves into the callback, which keeps the id, root and emitter for the watcher's
  // whole lifetime.
  FolderWatchContext ctx{workspace_id, watched_root, std::move(emit)};
  auto created = DebouncedWatcher::create(
      kFolderWatchTimeout, kFolderWatchTick,
      [ctx = std::move(ctx)](const WatchBatch& batch) { handle_folder_watch_events(ctx, batch); });
  if (!created) return std::move(created).take_error();
  return PreparedFolderWatcher{workspace_id, watched_root, std::move(*created)};
}

fw::Status walk_folder_watcher(PreparedFolderWatcher& prepared) {
  // The recursive walk runs with no lock held.
  auto watching = prepared.watcher->watch_recursive(prepared.root);
  if (!watching) {
    append_native_log("error", kArea, with_id("Failed to watch folder for workspace ", prepared.workspace_id),
                      watching.error());
    // On failure the watcher is dropped here, so it delivers no events, and installing is never
    // reached.
    prepared.watcher.reset();  // stopped
  }
  return watching;
}

fw::Status install_folder_watcher(PreparedFolderWatcher prepared, FolderWatcherState& watchers) {
  auto lock = lock_usable(watchers.mutex);
  if (!lock) return fw::err(std::string(kWatcherLockFailed));
  // The earlier watcher of this workspace, if any, stops here, under the lock.
  watchers.watchers[prepared.workspace_id] = std::make_shared<FolderWatcher>(std::move(prepared.watcher));
  return {};
}

fw::Status start_folder_watcher(FolderEventEmitter emit, const std::string& workspace_id,
                                const std::string& folder_path, FolderWatcherState& watchers,
                                AllowedFolderRootsState& roots) {
  auto prepared = prepare_folder_watcher(std::move(emit), workspace_id, folder_path, roots);
  if (!prepared) return std::move(prepared).take_error();
  // The steps run as prepare, then walk, then install. A failure at any step leaves the watchers
  // map unchanged.
  if (auto walked = walk_folder_watcher(*prepared); !walked) return walked;
  return install_folder_watcher(std::move(*prepared), watchers);
}

fw::Status stop_folder_watcher(const std::string& workspace_id, FolderWatcherState& watchers) {
  append_native_log("info", kArea, with_id("Stopping folder watcher for workspace ", workspace_id));
  auto lock = lock_usable(watchers.mutex);
  if (!lock) return fw::err(std::string(kWatcherLockFailed));
  // Erasing an id that has no watcher still succeeds.
  watchers.watchers.erase(workspace_id);
  return {};
}

}  // namespace vantor

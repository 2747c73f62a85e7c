/*
 * Keeps the list of folders that every file command is confined to, stored as JSON under the app
 * data directory. load_allowed_roots reads the file at start-up and fills the shared state.
 * begin_roots_change takes the roots lock and reads migrated and the file path.
 * authorize_folder_root then refuses broad or sensitive folders and, only before migration, adds
 * and persists the root. Membership is tested component by component against the lenient canonical
 * form of both the path and each root, recomputed on every check.
 */
#include "src/folders/roots.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include <nlohmann/json.hpp>

#include "framework/json_parse.hpp"
#include "src/folders/file_io.hpp"
#include "src/folders/lock.hpp"
#include "src/folders/path_text.hpp"
#include "src/temp_file.hpp"
#include "src/utf8_text.hpp"

namespace vantor {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

fw::Error error_text(std::string_view text) { return fw::err(std::string(text)); }

// Any element that is not a string rejects the whole array; no partial list is returned.
fw::Result<std::vector<std::string>> string_array(const Json& v) {
  if (!v.is_array()) return fw::err("roots must be an array of strings");
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return fw::err("roots must be an array of strings");
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

fw::Result<PersistedAllowedRoots> parse_allowed_roots(std::string_view text) {
  if (!utf8::is_valid(text)) return fw::err("not UTF-8");
  // The parser would skip a byte-order mark, which is not JSON whitespace.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return fw::err("unexpected byte-order mark");
  bool duplicate = false;
  std::set<std::string> seen;
  const fw::RootKeyFilter track = [&](const std::string& key) -> fw::Result<bool> {
    // Each key handed to the filter is recorded. A second "migrated" or "roots" marks the text for
    // rejection below, while other keys pass whether repeated or not.
    if ((key == "migrated" || key == "roots") && !seen.insert(key).second) duplicate = true;
    return true;
  };
  auto parsed = fw::parse_json(text, track);
  if (!parsed) return fw::err("malformed JSON");
  const Json& doc = *parsed;
  // This is checked after the parse, so malformed text reports "malformed JSON" first.
  if (duplicate) return fw::err("duplicate field");
  PersistedAllowedRoots out;
  // In the object form either member may be absent and keeps its default (false, empty list);
  // other members are ignored.
  if (doc.is_object()) {
    if (auto it = doc.find("migrated"); it != doc.end()) {
      if (!it->is_boolean()) return fw::err("migrated must be a boolean");
      out.migrated = it->get<bool>();
    }
    if (auto it = doc.find("roots"); it != doc.end()) {
      auto roots = string_array(*it);
      if (!roots) return std::move(roots).take_error();
      out.roots = std::move(*roots);
    }
    return out;
  }
  // In the array form [migrated, roots], "[]" gives the defaults and "[true]" sets only migrated;
  // more than two elements are refused.
  if (doc.is_array()) {
    if (doc.size() > 2) return fw::err("too many elements");
    if (doc.size() >= 1) {
      if (!doc[0].is_boolean()) return fw::err("migrated must be a boolean");
      out.migrated = doc[0].get<bool>();
    }
    if (doc.size() == 2) {
      auto roots = string_array(doc[1]);
      if (!roots) return std::move(roots).take_error();
      out.roots = std::move(*roots);
    }
    return out;
  }
  return fw::err("expected an object or an array");
}

std::string serialize_allowed_roots(const PersistedAllowedRoots& record) {
  Json doc = Json::object();
  doc["migrated"] = record.migrated;
  Json roots = Json::array();
  for (const auto& r : record.roots) roots.push_back(utf8::to_valid(r));
  doc["roots"] = std::move(roots);
  // The replace error handler makes dump substitute invalid UTF-8 instead of throwing.
  return doc.dump(2, ' ', false, Json::error_handler_t::replace);
}

fw::Status write_allowed_roots_file(const fs::path& path, const PersistedAllowedRoots& record) {
  // The containing directory is created first; a path with no parent skips this step.
  if (auto parent = parent_of(path)) {
    if (auto made = create_dir_all(*parent); !made) return made;
  }
  const std::string text = serialize_allowed_roots(record);
  return replace_file_atomically(path, text.data(), text.size());
}

void persist_allowed_roots(const fs::path& roots_file, const std::vector<fs::path>& roots,
                           bool migrated) {
  PersistedAllowedRoots record;
  record.migrated = migrated;
  for (const auto& r : roots) record.roots.push_back(utf8::to_valid(r.native()));
  (void)write_allowed_roots_file(roots_file, record);
}

void load_allowed_roots(AllowedFolderRootsState& state, const std::optional<fs::path>& app_data_dir) {
  // With no data directory the state is left untouched: no roots and no file.
  if (!app_data_dir) return;
  const fs::path file = *app_data_dir / kRootsFileName;
  struct stat st {};
  // Existence comes from stat, not from a successful read. A file that exists but cannot be read
  // or parsed still counts: it is rewritten as migrated with whatever loaded holds, which may be
  // an empty list.
  const bool exists = ::stat(file.c_str(), &st) == 0;

  PersistedAllowedRoots loaded;
  if (auto text = read_whole_file(file)) {
    std::string_view view(reinterpret_cast<const char*>(text->data()), text->size());
    if (auto parsed = parse_allowed_roots(view)) loaded = std::move(*parsed);
  }
  bool migrated = false;
  if (exists) {
    migrated = true;
    loaded.migrated = true;
    (void)write_allowed_roots_file(file, loaded);
  }

  // Each field is set under its own lock, taken one at a time in the documented order. A lock that
  // fails leaves its field as it was.
  if (auto lock = lock_usable(state.roots_mutex)) {
    state.roots.assign(loaded.roots.begin(), loaded.roots.end());
  }
  if (auto lock = lock_usable(state.migrated_mutex)) state.migrated = migrated;
  if (auto lock = lock_usable(state.roots_file_mutex)) state.roots_file = file;
}

fs::path canonicalize_lenient(const fs::path& path) {
  // For an existing path this is the full realpath, with every link resolved.
  if (auto canonical = real_path(path)) return *canonical;
  PathParts current = path_parts(path);
  std::vector<std::string> missing;  // innermost first
  // Walks up one name at a time until some ancestor resolves. For "/home/u/new/sub" where only
  // "/home/u" exists, missing becomes ["sub", "new"] and the result is canonical "/home/u" plus
  // "new/sub".
  while (!current.parts.empty()) {
    const std::string& last = current.parts.back();
    // A "." or ".." cannot be re-appended as a plain name, so the walk stops and the path is
    // returned unchanged.
    if (last == "." || last == "..") break;
    missing.push_back(last);
    current.parts.pop_back();
    if (auto canonical = real_path(current.join())) {
      fs::path out = *canonical;
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) out /= *it;
      return out;
    }
  }
  return path;
}

namespace {

// A ".." left in the lenient form follows a folder that does not exist yet. The kernel
// resolves it only once that folder exists, and writing the path creates it first: from
// "root/new/../../x" a write lands in x, beside the root. Such a path lies within no root.
bool keeps_dot_dot(const fs::path& lenient) {
  const auto parts = path_parts(lenient).parts;
  return std::find(parts.begin(), parts.end(), "..") != parts.end();
}

}  // namespace

bool holds_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

std::optional<RootedPath> locate_in_roots(const fs::path& lenient, const std::vector<fs::path>& roots) {
  // The canonical root is returned, not the stored text, so callers build on the resolved
  // location.
  if (holds_nul(lenient) || keeps_dot_dot(lenient)) return std::nullopt;
  // Afresh for every root: a root moved on disk is judged by its current state.
  for (const auto& root : roots) {
    fs::path canonical = canonicalize_lenient(root);
    // A path equal to the root matches too, with an empty below.
    if (auto below = components_below(lenient, canonical)) {
      return RootedPath{std::move(canonical), std::move(*below)};
    }
  }
  return std::nullopt;
}

// A path holding NUL would be cut short by every system call: it lies in no root.
bool is_within_allowed_roots(const fs::path& path, const std::vector<fs::path>& roots) {
  // An empty list allows nothing.
  if (roots.empty() || holds_nul(path)) return false;
  // Because the path is canonicalized, a link inside a root that points outside it is judged by
  // its target.
  return locate_in_roots(canonicalize_lenient(path), roots).has_value();
}

fw::Status ensure_path_within_roots(const fs::path& path, const std::vector<fs::path>& roots) {
  if (is_within_allowed_roots(path, roots)) return {};
  return error_text(kOutsideRoots);
}

fw::Status check_path_allowed_locked(const fs::path& path, AllowedFolderRootsState& state) {
  auto lock = lock_usable(state.roots_mutex);
  if (!lock) return error_text(kRootsLockFailed);
  return ensure_path_within_roots(path, state.roots);
}

fw::Result<fs::path> validate_folder(const fs::path& path) {
  // NUL is tested first, so such a path gets the not-opened message rather than a realpath error.
  if (holds_nul(path)) return error_text(kFolderNotOpened);
  auto canonical = real_path(path);
  if (!canonical) return error_text(kFolderNotOpened);
  struct stat st {};
  // A path that resolves but is not a directory, or whose stat fails, gets kFolderIsFile.
  if (::stat(canonical->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return error_text(kFolderIsFile);
  return *canonical;
}

fw::Status authorize_folder_root(std::vector<fs::path>& roots, bool migrated,
                                 const std::optional<fs::path>& roots_file, const fs::path& path) {
  if (holds_nul(path)) return error_text(kFolderNotOpened);
  // A path already inside a root succeeds with nothing added or written, even when migrated.
  if (is_within_allowed_roots(path, roots)) return {};
  const char* home = std::getenv("HOME");
  const fs::path c = canonicalize_lenient(path);
  // No parent means "/" or an empty path, which is refused as too broad.
  if (!parent_of(c)) return error_text(kTooBroad);
  // A folder named ".ssh" is refused wherever it lies.
  if (last_name(c) == ".ssh") return error_text(kTooBroad);
  if (home != nullptr) {
    const fs::path h = canonicalize_lenient(home);
    // HOME itself, and anything at or below HOME/.ssh, is refused; other folders under HOME pass.
    // An unset HOME skips this check.
    if (same_components(c, h) || starts_with_components(c, h / ".ssh")) return error_text(kTooBroad);
  }
  // The breadth checks come first, so a broad folder gets kTooBroad even when migrated.
  if (migrated) return error_text(kPickerOnly);
  bool present = false;
  // A root already listed is not added again, but the file is still rewritten.
  for (const auto& r : roots) present = present || same_components(r, path);
  if (!present) roots.push_back(path);
  // The file is written as not migrated, since this point is reached only when migrated is false.
  if (roots_file) persist_allowed_roots(*roots_file, roots, false);
  return {};
}

fw::Result<RootsChangeSession> begin_roots_change(AllowedFolderRootsState& state) {
  RootsChangeSession session;
  // The session takes ownership of the roots lock, so it stays held until the session is destroyed
  // and the caller's check-and-add runs under it.
  auto roots = lock_usable(state.roots_mutex);
  if (!roots) return error_text(kRootsLockFailed);
  session.roots_lock = std::move(*roots);
  {
    // The migrated lock is released at the end of this block, before roots_file is taken, so the
    // two are never held together.
    auto migrated = lock_usable(state.migrated_mutex);
    if (!migrated) return error_text(kRootsLockFailed);
    session.migrated = state.migrated;
  }
  // An unusable roots_file lock means no file is known: nothing gets written.
  if (auto file = lock_usable(state.roots_file_mutex)) session.roots_file = state.roots_file;
  return session;
}

fw::Status register_allowed_folder_root(AllowedFolderRootsState& state, const std::string& path) {
  auto session = begin_roots_change(state);
  if (!session) return std::move(session).take_error();
  // The folder is resolved while the roots lock is held. The canonical path, not the caller's
  // text, is what gets stored.
  auto canonical = validate_folder(path);
  if (!canonical) return std::move(canonical).take_error();
  return authorize_folder_root(state.roots, session->migrated, session->roots_file, *canonical);
}

}  // namespace vantor

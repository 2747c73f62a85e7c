#include "src/folders/folder_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>

#include "framework/fd.hpp"
#include "src/folders/confined_path.hpp"
#include "src/folders/file_io.hpp"
#include "src/folders/lock.hpp"
#include "src/native_log.hpp"
#include "src/temp_file.hpp"
#include "src/utf8_text.hpp"

namespace vantor::folder_files {
namespace fs = std::filesystem;

namespace {

fw::Error system_error() { return fw::err(errno_text(errno)); }
fw::Error system_error(int error) { return fw::err(errno_text(error)); }
fw::Error text(std::string_view t) { return fw::err(std::string(t)); }

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

using Handle = fw::Result<ConfinedPath>;

// The roots check and the body are one critical section. The body acts only on the
// handle that one confinement of the path gave it (or on the text of its failed step).
template <class Body>
auto guarded(AllowedFolderRootsState& state, const std::string& path, Walk walk, Body&& body)
    -> decltype(body(std::declval<Handle&>())) {
  // Every system call would stop at the NUL and act on a shorter path.
  if (holds_nul(path)) return text(kNulInPath);
  auto lock = lock_usable(state.roots_mutex);
  if (!lock) return text(kRootsLockFailed);
  auto at = confine(path, state.roots, walk);
  if (!at) return text(kOutsideRoots);
  return body(*at);
}

constexpr Walk kFollow{FinalLink::Follow, MissingFolders::Refuse};

// The target's own metadata, never following a link.
std::optional<struct stat> own_stat(const ConfinedPath& at) {
  struct stat st {};
  if (::fstatat(at.parent.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

// Opens a folder to list it, by a descriptor that cannot have been swapped for a link.
fw::Result<DirPtr> open_listing(int dirfd, const char* name) {
  const int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A link left at the end of a resolved path had no target when it was resolved.
  if (fd < 0) return system_error(errno == ELOOP ? ENOENT : errno);
  DirPtr dir(::fdopendir(fd));
  if (!dir) {
    const int error = errno;
    ::close(fd);
    return system_error(error);
  }
  return dir;
}

// Every name in an open directory except "." and "..".
fw::Result<std::vector<std::string>> list_names(DIR* dir) {
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return system_error();
      return names;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
}

// Empties the directory open as dirfd. Works only through descriptors opened
// without following links, so a link swapped in anywhere below is removed
// itself and never leads outside.
fw::Status remove_contents(int dirfd) {
  auto dir = open_listing(dirfd, ".");
  if (!dir) return std::move(dir).take_error();
  auto names = list_names(dir->get());
  if (!names) return std::move(names).take_error();
  for (const auto& name : *names) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return system_error();
    }
    if (S_ISDIR(st.st_mode)) {
      fw::Fd child(::openat(dirfd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child.valid()) {
        if (errno == ENOENT) continue;
        if (errno != ENOTDIR) return system_error();
        // Replaced by a link or a file since the query: remove that entry itself.
        if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) return system_error();
        continue;
      }
      if (auto emptied = remove_contents(child.get()); !emptied) return emptied;
      child.reset();
      if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return system_error();
      }
    } else if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return system_error();
    }
  }
  return {};
}

fw::Status remove_tree(const ConfinedPath& at) {
  fw::Fd dir(::openat(at.parent.get(), at.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return system_error();
  if (auto emptied = remove_contents(dir.get()); !emptied) return emptied;
  dir.reset();
  if (::unlinkat(at.parent.get(), at.name.c_str(), AT_REMOVEDIR) != 0) return system_error();
  return {};
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Leftovers of earlier writes of this target that a crash or a failed removal left.
// Siblings are named from the target's name as UTF-8, so names are compared that way;
// a name too long for the folder's limit gives the shortened form.
void remove_stale_siblings(int dirfd, const std::string& target_name) {
  auto listing = open_listing(dirfd, ".");
  if (!listing) return;
  auto names = list_names(listing->get());
  if (!names) return;
  const std::string target_text = utf8::to_valid(target_name);
  long name_max = 0;
  const auto folder_limit = [&] { return name_max > 0 ? name_max : (name_max = folder_name_max(dirfd)); };
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  for (const auto& name : *names) {
    if (!is_temp_sibling_name(utf8::to_valid(name), target_text) &&
        !is_shortened_temp_sibling_name(name, target_name, folder_limit)) {
      continue;
    }
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    const auto age_ns = (static_cast<int64_t>(now.tv_sec) - st.st_mtim.tv_sec) * 1'000'000'000LL +
                        (now.tv_nsec - st.st_mtim.tv_nsec);
    if (age_ns <= kStaleTempSeconds * 1'000'000'000LL) continue;  // recent, or in the future
    ::unlinkat(dirfd, name.c_str(), 0);
  }
}

// The content goes into a sibling in the deepest folder on the way that exists. Only once it
// is whole (a streamed body can still turn out cut short) are the missing folders made, the
// target's leftovers swept and the sibling renamed over the target: a write that fails on
// the way leaves the folders as they were.
fw::Status replace_when_whole(const ConfinedPath& at, const FileFill& fill) {
  const int here = at.parent.get();
  const uint64_t ms = now_ms();
  auto temp = at.unmade.empty() ? create_unique_temp_file_at(here, at.name, ms)
                                : create_new_file_temp_at(here, at.name, ms);
  if (!temp) return std::move(temp).take_error();
  fw::Status status = fill_sibling(*temp, fill);
  fw::Fd made;
  if (status && !at.unmade.empty()) {
    if (auto folder = make_unmade_folders(at)) {
      made = std::move(*folder);
    } else {
      status = std::move(folder).take_error();
    }
  }
  const int there = made.valid() ? made.get() : here;
  if (status) {
    remove_stale_siblings(there, at.name);
    if (::renameat(here, temp->path.c_str(), there, at.name.c_str()) != 0) status = system_error();
  }
  if (!status) {
    temp->fd.reset();
    ::unlinkat(here, temp->path.c_str(), 0);
  }
  return status;
}

}  // namespace

bool is_temp_sibling_name(std::string_view name, std::string_view target_name) {
  if (name.size() <= target_name.size() + 1 || name.substr(0, target_name.size()) != target_name ||
      name[target_name.size()] != '.') {
    return false;
  }
  std::string_view rest = name.substr(target_name.size() + 1);
  constexpr std::string_view kSuffix = ".tmp";
  if (rest.size() < kSuffix.size() || rest.substr(rest.size() - kSuffix.size()) != kSuffix) {
    return false;
  }
  rest.remove_suffix(kSuffix.size());
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return false;
  return all_digits(rest.substr(0, dot)) && all_digits(rest.substr(dot + 1));
}

fw::Result<std::string> path_kind(AllowedFolderRootsState& state, const std::string& path) {
  return guarded(state, path, kFollow, [&](Handle& at) -> fw::Result<std::string> {
    const auto st = at ? own_stat(*at) : std::nullopt;
    if (!st) return std::string("missing");
    if (S_ISDIR(st->st_mode)) return std::string("directory");
    if (S_ISREG(st->st_mode) && !at->names_folder) return std::string("file");
    return std::string("missing");
  });
}

fw::Status ensure_dir(AllowedFolderRootsState& state, const std::string& path) {
  return guarded(state, path, {FinalLink::Follow, MissingFolders::MakeAll}, [&](Handle& at) -> fw::Status {
    if (!at) return std::move(at).take_error();
    return {};
  });
}

fw::Result<std::vector<uint8_t>> read_file_bytes(AllowedFolderRootsState& state,
                                                 const std::string& path) {
  return guarded(state, path, kFollow, [&](Handle& at) -> fw::Result<std::vector<uint8_t>> {
    if (!at) return std::move(at).take_error();
    const auto st = own_stat(*at);
    if (!st) return system_error();
    if (S_ISLNK(st->st_mode)) return system_error(ENOENT);  // dangling when resolved
    if (S_ISDIR(st->st_mode)) return system_error(EISDIR);
    if (at->names_folder) return system_error(ENOTDIR);
    if (!S_ISREG(st->st_mode)) return text(kNotRegularFile);
    // Non-blocking, and checked again on the descriptor: whatever was swapped in
    // since the query is never waited on.
    fw::Fd fd(::openat(at->parent.get(), at->name.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) return system_error(errno == ELOOP ? ENOENT : errno);
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return system_error();
    if (!S_ISREG(opened.st_mode)) return text(kNotRegularFile);
    return read_to_end(fd.get());
  });
}

fw::Result<Json> read_dir_entries(AllowedFolderRootsState& state, const std::string& path) {
  return guarded(state, path, kFollow, [&](Handle& at) -> fw::Result<Json> {
    if (!at) return std::move(at).take_error();
    auto dir = open_listing(at->parent.get(), at->name.c_str());
    if (!dir) return std::move(dir).take_error();
    auto names = list_names(dir->get());
    if (!names) return std::move(names).take_error();
    const int dfd = ::dirfd(dir->get());
    struct Entry {
      std::string name;
      bool directory;
    };
    std::vector<Entry> entries;
    entries.reserve(names->size());
    for (const auto& raw : *names) {
      struct stat st {};
      const bool directory = ::fstatat(dfd, raw.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
      entries.push_back({utf8::to_valid(raw), directory});
    }
    // std::string compares as unsigned bytes, shorter first on a common prefix.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.name < b.name; });
    Json out = Json::array();
    for (auto& e : entries) {
      Json item = Json::object();
      item["name"] = std::move(e.name);
      item["kind"] = e.directory ? "directory" : "file";
      out.push_back(std::move(item));
    }
    return out;
  });
}

fw::Status write_file_bytes(AllowedFolderRootsState& state, const std::string& path,
                            const std::vector<uint8_t>& bytes) {
  return write_file_with(state, path, [&bytes](int fd) {
    return fw::write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  });
}

fw::Status write_file_with(AllowedFolderRootsState& state, const std::string& path, const FileFill& fill) {
  // A final link is followed by the resolution: its target's content is replaced
  // and the link stays. "x/" names a folder: nothing is made, as the system's own
  // open would refuse.
  const bool names_folder = names_a_folder(path);
  const Walk walk{FinalLink::Follow, names_folder ? MissingFolders::Refuse : MissingFolders::MakeLater};
  return guarded(state, path, walk, [&](Handle& at) -> fw::Status {
    if (names_folder) {
      const auto st = at ? own_stat(*at) : std::nullopt;
      return system_error(st && !S_ISDIR(st->st_mode) ? ENOTDIR : EISDIR);
    }
    if (!at) return std::move(at).take_error();
    if (const auto st = at->unmade.empty() ? own_stat(*at) : std::nullopt) {
      if (S_ISLNK(st->st_mode)) return text(kDanglingLink);
      if (S_ISDIR(st->st_mode)) return system_error(EISDIR);
      if (!S_ISREG(st->st_mode)) return text(kNotRegularFile);
    }
    return replace_when_whole(*at, fill);
  });
}

fw::Status remove_path(AllowedFolderRootsState& state, const std::string& path, bool recursive) {
  return guarded(state, path, {FinalLink::Keep, MissingFolders::Refuse}, [&](Handle& at) -> fw::Status {
    if (!at) return {};
    const auto own = own_stat(*at);
    if (!own) return {};
    struct stat st = *own;
    const bool link = S_ISLNK(own->st_mode);
    if (link && ::fstatat(at->parent.get(), at->name.c_str(), &st, 0) != 0) return {};
    if (at->names_folder && !S_ISDIR(st.st_mode)) return {};  // "file/" names nothing
    const int dirfd = at->parent.get();
    const char* name = at->name.c_str();
    if (S_ISREG(st.st_mode)) {
      if (::unlinkat(dirfd, name, 0) != 0) return system_error();
      return {};
    }
    if (S_ISDIR(st.st_mode)) {
      // "link/" names the folder the link leads to, which is never emptied through it.
      if (link && (at->names_folder || !recursive)) return system_error(ENOTDIR);
      if (link) return ::unlinkat(dirfd, name, 0) == 0 ? fw::Status{} : system_error();
      if (!recursive) return ::unlinkat(dirfd, name, AT_REMOVEDIR) == 0 ? fw::Status{} : system_error();
      return remove_tree(*at);
    }
    return text(kNotFileOrDirectory);
  });
}

fw::Status probe_directory_access(AllowedFolderRootsState& state, const std::string& path) {
  return guarded(state, path, kFollow, [&](Handle& at) -> fw::Status {
    const auto st = at ? own_stat(*at) : std::nullopt;
    if (!st || !S_ISDIR(st->st_mode)) return text(kNotAccessibleDirectory);
    auto dir = open_listing(at->parent.get(), at->name.c_str());
    if (!dir) return std::move(dir).take_error();
    const int dfd = ::dirfd(dir->get());
    const std::string probe = ".vantor-permission-probe-" + std::to_string(now_ms()) + ".tmp";
    fw::Fd fd(::openat(dfd, probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid()) return system_error();
    fd.reset();
    if (::unlinkat(dfd, probe.c_str(), 0) != 0) return system_error();
    return {};
  });
}

fw::Result<std::string> physical_identity(AllowedFolderRootsState& state, const std::string& path) {
  auto resolved = guarded(state, path, kFollow, [&](Handle& at) -> fw::Result<std::optional<ConfinedPath>> {
    if (!at) return std::optional<ConfinedPath>();
    return std::optional<ConfinedPath>(std::move(*at));
  });
  if (!resolved) return std::move(resolved).take_error();
  // Outside the roots lock: only the folder's identity is read.
  const auto st = *resolved ? own_stat(**resolved) : std::nullopt;
  if (!st || S_ISLNK(st->st_mode)) return text(kFolderNotOpened);
  if (!S_ISDIR(st->st_mode)) return text(kFolderIsFile);
  return "unix:" + std::to_string(static_cast<uint64_t>(st->st_dev)) + ":" +
         std::to_string(static_cast<uint64_t>(st->st_ino));
}

}  // namespace vantor::folder_files

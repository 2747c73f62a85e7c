/*
 * Carries out the page's file commands on folders under the allowed roots. Each command in
 * folder_files except physical_identity runs its body through guarded, which holds the roots lock
 * while the path is checked against the roots and while the body acts, so the roots cannot change
 * between the check and the act. Removing a tree works through descriptors opened without
 * following links. A write replaces the file with a flushed sibling renamed over it, after
 * clearing old leftover siblings. The tauri_ functions at the end turn each result into the JSON
 * or bytes a command answers, null for commands that answer only success.
 */
#include "src/folders/file_commands.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include "framework/fd.hpp"
#include "src/command_bodies.hpp"
#include "src/folders/file_io.hpp"
#include "src/folders/lock.hpp"
#include "src/folders/path_text.hpp"

namespace vantor::folder_files {
namespace fs = std::filesystem;

namespace {

fw::Error system_error() { return fw::err(errno_text(errno)); }
fw::Error text(std::string_view t) { return fw::err(std::string(t)); }

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// The roots check and the body are one critical section.
template <class Body>
auto guarded(AllowedFolderRootsState& state, const fs::path& path, Body&& body)
    -> decltype(body()) {
  // If the lock cannot be taken, the body never runs and the answer is the kRootsLockFailed text.
  auto lock = lock_usable(state.roots_mutex);
  if (!lock) return text(kRootsLockFailed);
  // The roots check's own error is passed on unchanged; body() runs only for a path it accepted,
  // with the lock still held.
  if (auto inside = ensure_path_within_roots(path, state.roots); !inside) {
    return std::move(inside).take_error();
  }
  return body();
}

// Every name in an open directory except "." and "..".
fw::Result<std::vector<std::string>> list_names(DIR* dir) {
  std::vector<std::string> names;
  for (;;) {
    // readdir answers null both at the end and on an error, so errno is cleared first and then
    // tells the two apart.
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
  // fdopendir takes ownership of the descriptor it is given, and closedir closes it, so a
  // duplicate is handed over and dirfd stays open for the unlinkat calls below.
  const int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return system_error();
  DirPtr dir(::fdopendir(dup));
  if (!dir) {
    // Saved before close, which may overwrite errno; the duplicate is closed here because no DIR
    // owns it yet.
    const int error = errno;
    ::close(dup);
    return fw::err(errno_text(error));
  }
  // All names are listed before any is removed, so the directory is not changed while readdir is
  // still walking it.
  auto names = list_names(dir.get());
  if (!names) return std::move(names).take_error();
  for (const auto& name : *names) {
    struct stat st {};
    // Without following links, a link to a directory is seen as a link and unlinked, never
    // entered. An entry already gone (ENOENT) is skipped, here and below.
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return system_error();
    }
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW with O_DIRECTORY fails with ELOOP on a link and with ENOTDIR on a
      // non-directory, which is how a swap made since fstatat is recognised.
      fw::Fd child(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child.valid()) {
        if (errno == ENOENT) continue;
        if (errno != ELOOP && errno != ENOTDIR) return system_error();
        // Replaced by a link or a file since the query: remove that entry itself.
        if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) return system_error();
        continue;
      }
      // Recursion goes one level per directory depth, and each level keeps its listing and its
      // child's descriptor open until the child is emptied.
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

fw::Status remove_tree(const fs::path& path) {
  // ELOOP under O_NOFOLLOW means the path itself is a link: the link is unlinked and its target is
  // left alone.
  fw::Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    if (errno == ELOOP) return ::unlink(path.c_str()) == 0 ? fw::Status{} : system_error();
    return system_error();
  }
  if (auto emptied = remove_contents(dir.get()); !emptied) return emptied;
  dir.reset();
  // The emptied folder is removed by its path text, not through a descriptor.
  if (::rmdir(path.c_str()) != 0) return system_error();
  return {};
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Leftovers of earlier writes of this target that a crash or a failed removal left.
void remove_stale_siblings(const fs::path& dir, const std::string& target_name) {
  // An empty dir stands for a target named without a folder, so the current directory is listed.
  // Any failure to list ends the cleanup quietly and never fails the write.
  DirPtr listing(::opendir(dir.empty() ? "." : dir.c_str()));
  if (!listing) return;
  auto names = list_names(listing.get());
  if (!names) return;
  const int dfd = ::dirfd(listing.get());
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  for (const auto& name : *names) {
    // Only names shaped as this target's temporary siblings are considered, and a failed unlink is
    // ignored.
    if (!is_temp_sibling_name(name, target_name)) continue;
    struct stat st {};
    // Because links are not followed, only regular files themselves are removed, never a link or
    // folder that matches the name.
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    // The age is counted in nanoseconds from the modification time. For example, now at 100 s 0 ns
    // and a sibling modified at 98 s 500000000 ns give 2·10^9 − 5·10^8 = 1.5·10^9 ns.
    const auto age_ns = (static_cast<int64_t>(now.tv_sec) - st.st_mtim.tv_sec) * 1'000'000'000LL +
                        (now.tv_nsec - st.st_mtim.tv_nsec);
    if (age_ns <= kStaleTempSeconds * 1'000'000'000LL) continue;  // recent, or in the future
    ::unlinkat(dfd, name.c_str(), 0);
  }
}

}  // namespace

// Accepts only target + "." + digits + "." + digits + ".tmp". With target "a.txt",
// "a.txt.17.3.tmp" matches. "a.txt.17.tmp" does not, since "17" has no dot; "a.txt..3.tmp" does
// not, since its first part is empty; and "a.txt.1.2.3.tmp" does not, since it splits at the first
// dot into "1" and "2.3", which is not all digits.
bool is_temp_sibling_name(std::string_view name, std::string_view target_name) {
  // The name must be longer than the target plus the dot, start with the target and have a dot
  // right after it.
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

// stat follows links, so a link to a folder answers "directory". A failing stat, a dangling link
// among them, answers "missing" rather than an error, as does any kind other than folder or
// regular file.
fw::Result<std::string> path_kind(AllowedFolderRootsState& state, const std::string& path) {
  return guarded(state, path, [&]() -> fw::Result<std::string> {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::string("missing");
    if (S_ISDIR(st.st_mode)) return std::string("directory");
    if (S_ISREG(st.st_mode)) return std::string("file");
    return std::string("missing");
  });
}

fw::Status ensure_dir(AllowedFolderRootsState& state, const std::string& path) {
  return guarded(state, path, [&] { return create_dir_all(path); });
}

fw::Result<std::vector<uint8_t>> read_file_bytes(AllowedFolderRootsState& state,
                                                 const std::string& path) {
  return guarded(state, path, [&] { return read_whole_file(path); });
}

fw::Result<Json> read_dir_entries(AllowedFolderRootsState& state, const std::string& path) {
  return guarded(state, path, [&]() -> fw::Result<Json> {
    DirPtr dir(::opendir(path.c_str()));
    if (!dir) return system_error();
    auto names = list_names(dir.get());
    if (!names) return std::move(names).take_error();
    const int dfd = ::dirfd(dir.get());
    struct Entry {
      std::string name;
      bool directory;
    };
    std::vector<Entry> entries;
    entries.reserve(names->size());
    for (const auto& raw : *names) {
      struct stat st {};
      // Flags 0 follow links, so a link to a folder is listed as "directory", and an entry fstatat
      // cannot reach is listed as "file".
      const bool directory = ::fstatat(dfd, raw.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
      // Names are converted before sorting, so the order is that of the converted text;
      // stable_sort keeps listing order for raw names that convert to the same text.
      entries.push_back({lossy_utf8(raw), directory});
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
  return guarded(state, path, [&]() -> fw::Status {
    fs::path target = path;
    struct stat own {};
    // lstat looks at the path itself. Only when it is a link is the link resolved, and the
    // resolved path is then checked against the roots in its own right before anything is written
    // there.
    if (::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) {
      // The link stays; its target's content is replaced.
      auto canonical = real_path(path);
      if (!canonical) return text(kDanglingLink);
      if (!is_within_allowed_roots(*canonical, state.roots)) return text(kOutsideRoots);
      target = *canonical;
    }
    const auto parent = parent_of(target);
    // Any missing folders above the target are made before writing.
    if (parent) {
      if (auto made = create_dir_all(*parent); !made) return made;
    }
    const auto name = last_name(target);
    // Without a parent or a name, the content is written straight into the target, truncating it,
    // with no sibling and no rename; a failing close fails the command.
    if (!parent || !name) {
      fw::Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
      if (!fd.valid()) return system_error();
      if (auto written = write_all(fd.get(), bytes.data(), bytes.size()); !written) return written;
      if (::close(fd.release()) != 0) return system_error();
      return {};
    }
    // Leftover siblings of this target old enough to be stale are removed first, as a best effort.
    remove_stale_siblings(*parent, *name);
    // An empty parent means a bare name, which is resolved against the current directory.
    return replace_file_atomically(parent->empty() ? fs::path(*name) : *parent / *name,
                                   bytes.data(), bytes.size());
  });
}

fw::Status remove_path(AllowedFolderRootsState& state, const std::string& path, bool recursive) {
  return guarded(state, path, [&]() -> fw::Status {
    struct stat st {};
    // When stat fails, for a missing path or otherwise, nothing is removed and success is
    // answered. stat follows links, so the kind tested below is that of a link's target.
    if (::stat(path.c_str(), &st) != 0) return {};
    if (S_ISREG(st.st_mode)) {
      // On a link to a file, unlink removes the link, not the file.
      if (::unlink(path.c_str()) != 0) return system_error();
      return {};
    }
    if (S_ISDIR(st.st_mode)) {
      // Without recursive, rmdir succeeds only on an empty folder.
      if (!recursive) return ::rmdir(path.c_str()) == 0 ? fw::Status{} : system_error();
      struct stat own {};
      // A link to a folder is itself unlinked, and its target's contents are never touched.
      if (::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) {
        return ::unlink(path.c_str()) == 0 ? fw::Status{} : system_error();
      }
      return remove_tree(path);
    }
    // Fifos, sockets and devices, or links to them, are refused with kNotFileOrDirectory.
    return text(kNotFileOrDirectory);
  });
}

fw::Status probe_directory_access(AllowedFolderRootsState& state, const std::string& path) {
  return guarded(state, path, [&]() -> fw::Status {
    struct stat st {};
    // stat follows links. Reading is tested by opening the folder as a listing, and writing by
    // creating and removing a file.
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return text(kNotAccessibleDirectory);
    {
      DirPtr dir(::opendir(path.c_str()));
      if (!dir) return system_error();
    }
    // The name carries the current milliseconds. O_EXCL fails with EEXIST on an existing file of
    // that name rather than truncating it.
    const fs::path probe =
        fs::path(path) / (".vantor-permission-probe-" + std::to_string(now_ms()) + ".tmp");
    fw::Fd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd.valid()) return system_error();
    fd.reset();
    // The probe file is closed before it is removed, and a failed removal fails the probe.
    if (::unlink(probe.c_str()) != 0) return system_error();
    return {};
  });
}

fw::Result<std::string> physical_identity(AllowedFolderRootsState& state, const std::string& path) {
  // Unlike the commands above, this one does not go through guarded: the check is
  // check_path_allowed_locked, then validate_folder answers the canonical path.
  if (auto allowed = check_path_allowed_locked(path, state); !allowed) {
    return std::move(allowed).take_error();
  }
  auto canonical = validate_folder(path);
  if (!canonical) return std::move(canonical).take_error();
  struct stat st {};
  if (::stat(canonical->c_str(), &st) != 0) return system_error();
  // Device and inode numbers name the folder whatever path reaches it; for example, device 2049
  // and inode 131 give "unix:2049:131".
  return "unix:" + std::to_string(static_cast<uint64_t>(st.st_dev)) + ":" +
         std::to_string(static_cast<uint64_t>(st.st_ino));
}

}  // namespace vantor::folder_files

namespace vantor {

namespace {
// A success becomes JSON null; an error is passed on.
Result<Json> null_or(fw::Status status) {
  if (!status) return std::move(status).take_error();
  return Json(nullptr);
}
}  // namespace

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

Result<Json> tauri_remove_path(App&, const std::string& path, std::optional<bool> recursive,
                               AllowedFolderRootsState& state) {
  // An absent recursive flag counts as false.
  return null_or(folder_files::remove_path(state, path, recursive.value_or(false)));
}

Result<Json> tauri_probe_directory_access(App&, const std::string& path,
                                          AllowedFolderRootsState& state) {
  return null_or(folder_files::probe_directory_access(state, path));
}

Result<Json> tauri_folder_physical_identity(App&, const std::string& path,
                                            AllowedFolderRootsState& state) {
  auto identity = folder_files::physical_identity(state, path);
  if (!identity) return std::move(identity).take_error();
  return Json(*identity);
}

}  // namespace vantor

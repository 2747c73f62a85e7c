// The updater's private folders: made locked, removed with their owner, swept once stale;
// and the sealed copy of a package that is checked and installed.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "framework/updater_parts.hpp"

namespace vantor::fw::updater::detail {
namespace {

// A folder younger than this may be between its creation and its lock.
constexpr auto kStaleFolderAge = std::chrono::minutes(1);

}  // namespace

// mkdtemp adds a random suffix. The folder's descriptor is then held under a non-blocking
// exclusive flock for its whole lifetime, and sweep_stale_folders skips any folder it cannot lock.
// If the lock is already taken, make fails.
Result<TempFolder> TempFolder::make(const std::filesystem::path& parent, std::string_view prefix) {
  std::string tmpl = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return err(errno_text(errno));  // mode 0700
  TempFolder folder{std::filesystem::path(tmpl)};
  folder.lock_.reset(::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.lock_.valid() || ::flock(folder.lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    return err(errno_text(errno));
  }
  return folder;
}

// An empty path means there is nothing to remove. Removal errors are ignored.
TempFolder::~TempFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Removes folders under parent that match prefix. Each must be a real directory (lstat does not
// follow symlinks), owned by the effective user, last changed at least a minute ago, and free to
// lock. Any failure skips that entry.
void sweep_stale_folders(const std::filesystem::path& parent, std::string_view prefix) {
  std::error_code ec;
  std::filesystem::directory_iterator it(parent, ec);
  if (ec) return;
  const auto now = std::chrono::system_clock::now();
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    struct stat st{};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    const auto changed = std::chrono::system_clock::from_time_t(st.st_mtime);
    if (now - changed < kStaleFolderAge) continue;
    Fd dir(::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid() || ::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) continue;
    std::filesystem::remove_all(entry.path(), ec);
  }
}

// Loops until every byte is written, because write may write fewer. An interrupted write is
// retried, and any other error is returned.
Status write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errno_text(errno));
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

// Copies exactly size bytes from offset 0 of from. sendfile is used in steps of up to 1 GiB; when
// it cannot take the files, pread and write go through a 64 KiB buffer. A source shorter than size
// is an error.
Status copy_bytes(int from, int to, uint64_t size) {
  off_t offset = 0;
  bool by_sendfile = true;
  char buf[1 << 16];
  while (static_cast<uint64_t>(offset) < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size - static_cast<uint64_t>(offset), 1 << 30));
    ssize_t n;
    if (by_sendfile) {
      n = ::sendfile(to, from, &offset, want);
      // Files sendfile cannot take are copied through a buffer.
      if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
        by_sendfile = false;
        continue;
      }
    } else {
      n = ::pread(from, buf, std::min(want, sizeof buf), offset);
      if (n > 0) {
        if (auto st = write_all(to, buf, static_cast<size_t>(n)); !st) return st;
        offset += n;
      }
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errno_text(errno));
    }
    if (n == 0) {
      return err("The file ended after " + std::to_string(offset) + " of its " + std::to_string(size) + " bytes.");
    }
  }
  return {};
}

}  // namespace vantor::fw::updater::detail

namespace vantor::fw::updater {

// Without a given size, the file's current size from fstat is used. The bytes go into an anonymous
// memory file, which is then sealed against writing, shrinking, growing and further seal changes.
Result<SealedPackage> SealedPackage::copy_of(const std::filesystem::path& file, std::optional<uint64_t> size) {
  Fd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return err(detail::errno_text(errno));
  if (!size) {
    struct stat st{};
    if (::fstat(in.get(), &st) != 0) return err(detail::errno_text(errno));
    size = static_cast<uint64_t>(st.st_size);
  }
  const auto failure = [](const std::string& why) {
    return err("Could not hold the update package in memory: " + why);
  };
  Fd copy(::memfd_create("vantor-update", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!copy.valid()) return failure(detail::errno_text(errno));
  if (auto st = detail::copy_bytes(in.get(), copy.get(), *size); !st) return failure(st.error());
  // Whoever opens it from now on, root included, reads these bytes and no others.
  if (::fcntl(copy.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    return failure(detail::errno_text(errno));
  }
  return SealedPackage(std::move(copy), *size);
}

// The path exists only while this object's descriptor stays open in this process.
std::filesystem::path SealedPackage::path() const {
  // Our own process id: the name is opened by other processes.
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_.get());
}

}  // namespace vantor::fw::updater

// The updater's private folders: made locked, removed with their owner, swept once stale.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "framework/updater_parts.hpp"

namespace vantor::fw::updater::detail {
namespace {

// A folder younger than this may be between its creation and its lock.
constexpr auto kStaleFolderAge = std::chrono::minutes(1);

}  // namespace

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

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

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

}  // namespace vantor::fw::updater::detail

#pragma once
// What the updater's files share: the private folders a download and an AppImage
// staging live in, and the steps download_and_install chains.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "framework/fd.hpp"
#include "framework/result.hpp"
#include "framework/updater.hpp"

namespace vantor::fw::updater::detail {

inline std::string errno_text(int e) { return std::strerror(e); }

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A private folder, removed with everything in it when the owner goes. It is
// locked for its whole life, so a sweep can tell a folder in use from one a
// killed process left behind: the kernel drops the lock with the process.
class TempFolder {
 public:
  static Result<TempFolder> make(const std::filesystem::path& parent, std::string_view prefix);
  TempFolder(TempFolder&& o) noexcept : path_(std::exchange(o.path_, {})), lock_(std::move(o.lock_)) {}
  TempFolder& operator=(TempFolder&&) = delete;
  ~TempFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempFolder(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
  Fd lock_;
};

// Removes what earlier runs left under `parent`: our own real folders with
// the prefix, old enough, and not locked by a running download.
void sweep_stale_folders(const std::filesystem::path& parent, std::string_view prefix);

constexpr std::string_view kDownloadFolderPrefix = "vantor-update-";
constexpr std::string_view kStagingFolderPrefix = ".vantor-update-";

Status write_all(int fd, const char* data, size_t len);
// The first `size` bytes of `from` (read by offset, its own offset untouched) written to
// `to`; fails when `from` is shorter.
Status copy_bytes(int from, int to, uint64_t size);

// A downloaded package, in its folder until the owner goes.
struct DownloadedPackage {
  TempFolder folder;
  std::filesystem::path file;
  uint64_t size = 0;  // the bytes received
};
// The transfer into a fresh private temporary folder; nothing is checked yet.
Result<DownloadedPackage> download_package(const PendingUpdate& update, const ChunkCallback& on_chunk);

// A deb or rpm is installed only when it holds the announced version, newer than
// the running one.
Status check_package_version(const UpdaterState& s, const SemVer& announced, const SealedPackage& package);

Status install_appimage(const UpdaterState& s, const SealedPackage& package);
// dpkg or rpm with `mode`, as administrator; a password prompt names the product.
Status install_system_package(const UpdaterState& s, const char* tool, const char* mode,
                              const SealedPackage& package);

}  // namespace vantor::fw::updater::detail

// Installing an AppImage: the new file is staged beside the running one and renamed over it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "framework/fd.hpp"
#include "framework/updater_parts.hpp"

namespace vantor::fw::updater::detail {

Status install_appimage(const UpdaterState& s, const SealedPackage& package) {
  if (!s.appimage) return err("The running AppImage is not known (APPIMAGE was not set at start-up).");
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::canonical(*s.appimage, ec);
  if (ec) return err("The running AppImage cannot be found: " + ec.message());
  struct stat old_stat{};
  if (::stat(target.c_str(), &old_stat) != 0) return err(errno_text(errno));

  // Staged beside the target so that the final rename stays on one file system.
  sweep_stale_folders(target.parent_path(), kStagingFolderPrefix);
  auto folder = TempFolder::make(target.parent_path(), kStagingFolderPrefix);
  if (!folder) return err("Could not create a temporary folder beside the AppImage: " + folder.error());
  const std::filesystem::path staged = folder->path() / target.filename();

  Fd out(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700));
  if (!out.valid()) return err(errno_text(errno));
  // The bytes that were verified, from the sealed copy.
  if (auto st = copy_bytes(package.fd(), out.get(), package.size()); !st) return st;
  // Same permission bits as the file it replaces, executable at least by the owner.
  if (::fchmod(out.get(), (old_stat.st_mode & 07777) | S_IRUSR | S_IXUSR) != 0) return err(errno_text(errno));
  if (::fsync(out.get()) != 0) return err(errno_text(errno));
  out.reset();
  // The running process keeps its mapping of the old file; the path switches at once.
  if (::rename(staged.c_str(), target.c_str()) != 0) return err(errno_text(errno));
  Fd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
  return {};
}

}  // namespace vantor::fw::updater::detail

#include "src/temp_file.hpp"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace vantor {

fw::Result<UniqueTempFile> create_unique_temp_file(const std::filesystem::path& target) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const std::filesystem::path dir = target.parent_path();
  const std::string name = target.filename().string();
  for (int attempt = 0; attempt < 32; ++attempt) {
    std::filesystem::path candidate =
        dir / (name + "." + std::to_string(ms) + "." + std::to_string(attempt) + ".tmp");
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return UniqueTempFile{std::move(candidate), fw::Fd(fd)};
    if (errno != EEXIST) return fw::err(std::strerror(errno));
  }
  return fw::err("Could not allocate a unique temporary desktop config file");
}

}  // namespace vantor

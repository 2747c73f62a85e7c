#include "src/temp_file.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "src/native_log.hpp"
#include "src/utf8_text.hpp"

namespace vantor {

fw::Result<UniqueTempFile> create_unique_temp_file_at(int dirfd, const std::filesystem::path& target,
                                                      uint64_t ms) {
  const std::string name = utf8::path_text(target.filename());
  const std::filesystem::path dir = target.parent_path();
  for (int attempt = 0; attempt < 32; ++attempt) {
    std::filesystem::path candidate =
        dir / (name + "." + std::to_string(ms) + "." + std::to_string(attempt) + ".tmp");
    const int fd = ::openat(dirfd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return UniqueTempFile{std::move(candidate), fw::Fd(fd)};
    if (errno != EEXIST) return fw::err(std::strerror(errno));
  }
  return fw::err("Could not allocate a unique temporary desktop config file");
}

fw::Result<UniqueTempFile> create_unique_temp_file(const std::filesystem::path& target, uint64_t ms) {
  return create_unique_temp_file_at(AT_FDCWD, target, ms);
}

fw::Result<UniqueTempFile> create_unique_temp_file(const std::filesystem::path& target) {
  return create_unique_temp_file(target, now_ms());
}

}  // namespace vantor

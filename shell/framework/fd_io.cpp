/*
 * Writes a whole buffer to a descriptor, resuming after short writes and EINTR; any other failure
 * comes back as strerror text.
 */
#include "framework/fd_io.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vantor::fw {

std::string errno_text(int error) { return std::strerror(error); }

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errno_text(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace vantor::fw

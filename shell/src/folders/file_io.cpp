/*
 * Implements small POSIX file helpers for the folder code, each failing with the system error's
 * text: making folder chains, reading a whole file and replacing a file through a sibling. A
 * replacement creates a unique temporary sibling and lets a FileFill write it. fill_sibling then
 * flushes and closes it, and it is renamed over the target, both names resolved against one
 * directory descriptor. The byte-buffer overloads take the same route with a fill that writes the
 * buffer.
 */
#include "src/folders/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "context/large_memory.hpp"
#include "framework/fd.hpp"
#include "src/folders/path_text.hpp"
#include "src/native_log.hpp"
#include "src/temp_file.hpp"

namespace vantor {
namespace fs = std::filesystem;

bool is_existing_directory(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

fw::Status create_dir_all(const fs::path& path) {
  if (path.empty()) return {};
  // mkdir is tried first. ENOENT means a parent is missing, so the parent chain is made
  // recursively before one retry. For "a/b/c" with only "a" present, mkdir of c fails, "a/b" is
  // made, and then c is made.
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int error = errno;
  if (error == ENOENT) {
    if (auto parent = parent_of(path)) {
      if (auto made = create_dir_all(*parent); !made) return made;
      if (::mkdir(path.c_str(), 0777) == 0) return {};
      error = errno;
    }
  }
  // Covers EEXIST and a folder made meanwhile by something else; otherwise the answer is the mkdir
  // error, not a stat error.
  if (is_existing_directory(path)) return {};
  return fw::err(errno_text(error));
}

fw::Result<std::vector<uint8_t>> read_whole_file(const fs::path& path) {
  fw::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fw::err(errno_text(errno));
  return read_to_end(fd.get());
}

fw::Result<std::vector<uint8_t>> read_to_end(int fd) {
  std::vector<uint8_t> out;
  struct stat st {};
  size_t expected = 0;
  // Only a regular file's size is used; other kinds start from an empty buffer.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) expected = size_t(st.st_size);
  // The size the file has now, read straight into the answer; a file that grows meanwhile
  // (or one that tells no size, like a pipe) goes on in pieces.
  context::reserve_large(out, expected);
  out.resize(expected);
  size_t used = 0;
  uint8_t probe[4096];  // the end is found here, without growing a full answer first
  for (;;) {
    // Once the buffer is full, reads go to probe. A 10-byte file fills its 10 bytes, the probe
    // read answers 0 and the buffer never grows. A pipe starts full at size 0, so its first 100
    // bytes grow the buffer to 65536 and are copied in.
    const bool full = used == out.size();
    uint8_t* into = full ? probe : out.data() + used;
    const ssize_t n = ::read(fd, into, full ? sizeof probe : out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fw::err(errno_text(errno));
    }
    if (n == 0) break;
    if (full) {
      out.resize(std::max<size_t>(out.size() * 2, 65536));
      std::memcpy(out.data() + used, probe, size_t(n));
    }
    used += size_t(n);
  }
  // Trims to the bytes actually read, which also covers a file that shrank after fstat.
  out.resize(used);
  return out;
}

fw::Status replace_file_atomically(const fs::path& target, const void* data, size_t size) {
  // AT_FDCWD resolves a relative target against the current directory.
  return replace_file_atomically_at(AT_FDCWD, target, data, size);
}

fw::Status replace_file_atomically_at(int dirfd, const fs::path& target, const void* data,
                                      size_t size) {
  return replace_file_atomically_at(dirfd, target, [data, size](int fd) {
    return fw::write_all(fd, std::string_view(static_cast<const char*>(data), size));
  });
}

fw::Status fill_sibling(UniqueTempFile& temp, const FileFill& fill) {
  fw::Status status = fill(temp.fd.get());
  // Each step runs only if the one before succeeded; release hands the descriptor to close, so it
  // is not closed a second time.
  if (status && ::fsync(temp.fd.get()) != 0) status = fw::err(errno_text(errno));
  if (status && ::close(temp.fd.release()) != 0) status = fw::err(errno_text(errno));
  return status;
}

fw::Status replace_file_atomically_at(int dirfd, const fs::path& target, const FileFill& fill) {
  auto temp = create_unique_temp_file_at(dirfd, target, now_ms());
  if (!temp) return std::move(temp).take_error();
  fw::Status status = fill_sibling(*temp, fill);
  // Both the sibling's name and the target are resolved against the same dirfd.
  if (status && ::renameat(dirfd, temp->path.c_str(), dirfd, target.c_str()) != 0) {
    status = fw::err(errno_text(errno));
  }
  // On any failure the sibling's descriptor is closed and the sibling is unlinked, and the
  // unlink's own result is ignored.
  if (!status) {
    temp->fd.reset();
    ::unlinkat(dirfd, temp->path.c_str(), 0);
  }
  return status;
}

}  // namespace vantor

#include "src/temp_file.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string>

#include "src/native_log.hpp"
#include "src/utf8_text.hpp"

namespace vantor {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSuffix = ".tmp";
constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;

fw::Error system_error(int error) { return fw::err(std::strerror(error)); }

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool all_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string name_digest(std::string_view name) {
  g_autofree char* hex = g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(name.data()), name.size());
  return std::string(hex, kNameDigestLength);
}

// The longest start of the (valid UTF-8) text within limit bytes that ends between characters.
std::string_view cut_text(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// raw: the target's name as bytes, for the digest; text: the same as UTF-8 text.
std::string sibling_name(std::string_view raw, std::string_view text, std::string_view ms,
                         std::string_view attempt, long name_max) {
  const size_t limit = name_max > 0 ? static_cast<size_t>(name_max) : SIZE_MAX;
  std::string tail;
  tail.reserve(kNameDigestLength + ms.size() + attempt.size() + 8);
  tail.append(".").append(ms).append(".").append(attempt).append(kSuffix);
  if (text.size() + tail.size() <= limit) return std::string(text).append(tail);
  // The digest tells apart long names that begin alike, so each target's sweep finds only its own.
  tail = "~" + name_digest(raw) + tail;
  return std::string(cut_text(text, limit > tail.size() ? limit - tail.size() : 0)).append(tail);
}

// The file the sibling is to replace, when the target is one.
std::optional<struct stat> replaced_file(int dirfd, const fs::path& target) {
  struct stat st {};
  if (::fstatat(dirfd, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return st;
}

// The target's owner, group and permission bits. Never its set-user-ID or set-group-ID bit:
// new content would run with the rights of the target's owner or group (a shell run as root
// keeps them through every write). Nor the sticky bit, which means nothing on a file.
fw::Status take_permissions(int fd, const struct stat& target) {
  struct stat own {};
  if (::fstat(fd, &own) != 0) return system_error(errno);
  if ((own.st_uid != target.st_uid || own.st_gid != target.st_gid) &&
      ::fchown(fd, target.st_uid, target.st_gid) != 0) {
    if (errno != EPERM) return system_error(errno);
    // The owner is not the process's to give; the group may be, when the process is one of its members.
    if (own.st_gid != target.st_gid && ::fchown(fd, static_cast<uid_t>(-1), target.st_gid) != 0 &&
        errno != EPERM) {
      return system_error(errno);
    }
  }
  if (::fchmod(fd, target.st_mode & 0777) != 0) return system_error(errno);
  return {};
}

}  // namespace

std::string temp_sibling_name(std::string_view target_name, std::string_view ms, std::string_view attempt,
                              long name_max) {
  return sibling_name(target_name, utf8::to_valid(target_name), ms, attempt, name_max);
}

bool is_shortened_temp_sibling_name(std::string_view name, std::string_view target_name,
                                    const std::function<long()>& name_max) {
  // "<cut name>~<digest>.<digits>.<digits>.tmp", read from the end.
  if (!name.ends_with(kSuffix)) return false;
  std::string_view rest = name.substr(0, name.size() - kSuffix.size());
  std::string_view runs[2];
  for (auto& run : runs) {
    const size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos || !all_digits(rest.substr(dot + 1))) return false;
    run = rest.substr(dot + 1);
    rest = rest.substr(0, dot);
  }
  if (rest.size() <= kNameDigestLength || rest[rest.size() - kNameDigestLength - 1] != '~' ||
      !all_lower_hex(rest.substr(rest.size() - kNameDigestLength))) {
    return false;
  }
  const std::string text = utf8::to_valid(target_name);
  if (!text.starts_with(rest.substr(0, rest.size() - kNameDigestLength - 1))) return false;
  // Exactly what the writer makes of this target in this folder: the cut, the digest, the length.
  return name == sibling_name(target_name, text, runs[1], runs[0], name_max());
}

long folder_name_max(int dirfd, const fs::path& dir) {
  long limit = -1;
  if (dir.empty()) {
    limit = dirfd == AT_FDCWD ? ::pathconf(".", _PC_NAME_MAX) : ::fpathconf(dirfd, _PC_NAME_MAX);
  } else if (fw::Fd fd(::openat(dirfd, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)); fd.valid()) {
    limit = ::fpathconf(fd.get(), _PC_NAME_MAX);
  }
  return limit > 0 ? limit : NAME_MAX;
}

namespace {

// replaced: the file whose owner, group and permission bits the sibling takes, if any.
fw::Result<UniqueTempFile> create_sibling(int dirfd, const fs::path& target, uint64_t ms,
                                          const std::optional<struct stat>& replaced) {
  const std::string raw = target.filename().native();
  const std::string text = utf8::to_valid(raw);
  const fs::path dir = target.parent_path();
  const std::string stamp = std::to_string(ms);
  // Nobody but the owner may open the sibling before it has the target's owner, group and mode.
  const mode_t mode = replaced ? (replaced->st_mode & S_IRWXU) : 0666;
  std::optional<long> name_max;  // asked of the folder only once a name is refused as too long
  for (int attempt = 0; attempt < 32; ++attempt) {
    const std::string number = std::to_string(attempt);
    fs::path candidate = dir / sibling_name(raw, text, stamp, number, name_max.value_or(LONG_MAX));
    int fd = ::openat(dirfd, candidate.c_str(), kCreate, mode);
    if (fd < 0 && errno == ENAMETOOLONG && !name_max) {
      name_max = folder_name_max(dirfd, dir);
      fs::path shorter = dir / sibling_name(raw, text, stamp, number, *name_max);
      if (shorter == candidate) return system_error(ENAMETOOLONG);  // the folder's path is too long
      candidate = std::move(shorter);
      fd = ::openat(dirfd, candidate.c_str(), kCreate, mode);
    }
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return system_error(errno);
    }
    UniqueTempFile out{std::move(candidate), fw::Fd(fd)};
    if (replaced) {
      if (auto taken = take_permissions(fd, *replaced); !taken) {
        out.fd.reset();
        ::unlinkat(dirfd, out.path.c_str(), 0);
        return std::move(taken).take_error();
      }
    }
    return out;
  }
  return fw::err("Could not allocate a unique temporary desktop config file");
}

}  // namespace

fw::Result<UniqueTempFile> create_unique_temp_file_at(int dirfd, const std::filesystem::path& target,
                                                      uint64_t ms) {
  return create_sibling(dirfd, target, ms, replaced_file(dirfd, target));
}

fw::Result<UniqueTempFile> create_new_file_temp_at(int dirfd, const std::filesystem::path& target,
                                                   uint64_t ms) {
  return create_sibling(dirfd, target, ms, std::nullopt);
}

fw::Result<UniqueTempFile> create_unique_temp_file(const std::filesystem::path& target, uint64_t ms) {
  return create_unique_temp_file_at(AT_FDCWD, target, ms);
}

fw::Result<UniqueTempFile> create_unique_temp_file(const std::filesystem::path& target) {
  return create_unique_temp_file(target, now_ms());
}

}  // namespace vantor

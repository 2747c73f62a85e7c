#pragma once
// A new file beside a target, for replacing the target by a rename.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "framework/fd.hpp"
#include "framework/result.hpp"

namespace vantor {

struct UniqueTempFile {
  std::filesystem::path path;
  fw::Fd fd;  // open for writing
};

// "<file name>.<ms>.<attempt>.tmp" beside the target (shortened as temp_sibling_name
// says when the folder refuses it as too long), created exclusively for attempts 0
// to 31; when all 32 names are taken, "Could not allocate a unique
// temporary desktop config file"; any other failure answers the system error's
// text. A new target gets mode 0666 before the umask; when the target is a
// regular file, the sibling gets its permission bits (0777: never a set-ID or
// sticky bit), and its owner and group as far as the process may set them,
// before anything is written to it.
fw::Result<UniqueTempFile> create_unique_temp_file(const std::filesystem::path& target, uint64_t ms);
// The same relative to an open directory: the sibling's path is then relative to it too.
fw::Result<UniqueTempFile> create_unique_temp_file_at(int dirfd, const std::filesystem::path& target,
                                                      uint64_t ms);
// The same for a target that is not there yet (its folder is still to be made): the sibling
// lies in dirfd, mode 0666 before the umask, whatever dirfd holds under the target's name.
fw::Result<UniqueTempFile> create_new_file_temp_at(int dirfd, const std::filesystem::path& target,
                                                   uint64_t ms);
// The same, stamped with the current time.
fw::Result<UniqueTempFile> create_unique_temp_file(const std::filesystem::path& target);

// The sibling's name for the target's file name (its bytes) and two runs of digits:
// "<name>.<ms>.<attempt>.tmp", the name as UTF-8 text. Only when that is longer than
// name_max bytes: the name cut at a character boundary, "~" and kNameDigestLength hex
// digits of the name's SHA-256, then ".<ms>.<attempt>.tmp", name_max bytes at most.
std::string temp_sibling_name(std::string_view target_name, std::string_view ms,
                              std::string_view attempt, long name_max);
inline constexpr size_t kNameDigestLength = 16;

// True when name is exactly the shortened form that temp_sibling_name gives the
// target for some two runs of digits. name_max is asked only of a name of that shape.
bool is_shortened_temp_sibling_name(std::string_view name, std::string_view target_name,
                                    const std::function<long()>& name_max);

// The longest file name the folder takes (NAME_MAX when it does not say).
long folder_name_max(int dirfd, const std::filesystem::path& dir = {});

}  // namespace vantor

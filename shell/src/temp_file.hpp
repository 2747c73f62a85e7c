#pragma once
// A new file beside a target, for replacing the target by a rename.
#include <cstdint>
#include <filesystem>

#include "framework/fd.hpp"
#include "framework/result.hpp"

namespace vantor {

struct UniqueTempFile {
  std::filesystem::path path;
  fw::Fd fd;  // open for writing
};

// "<file name>.<ms>.<attempt>.tmp" beside the target, created exclusively with
// mode 0666 before the umask, for attempts 0 to 31; when all 32 names are
// taken, "Could not allocate a unique temporary desktop config file"; any other
// failure answers the system error's text.
fw::Result<UniqueTempFile> create_unique_temp_file(const std::filesystem::path& target, uint64_t ms);
// The same relative to an open directory: the sibling's path is then relative to it too.
fw::Result<UniqueTempFile> create_unique_temp_file_at(int dirfd, const std::filesystem::path& target,
                                                      uint64_t ms);
// The same, stamped with the current time.
fw::Result<UniqueTempFile> create_unique_temp_file(const std::filesystem::path& target);

}  // namespace vantor

#pragma once
// A new file beside a target, for replacing the target by a rename.
#include <filesystem>

#include "framework/fd.hpp"
#include "framework/result.hpp"

namespace vantor {

struct UniqueTempFile {
  std::filesystem::path path;
  fw::Fd fd;  // open for writing
};

// "<file name>.<ms>.<attempt>.tmp" beside the target, created new with mode 0666
// (attempts 0 to 31), else "Could not allocate a unique temporary desktop config file".
fw::Result<UniqueTempFile> create_unique_temp_file(const std::filesystem::path& target);

}  // namespace vantor

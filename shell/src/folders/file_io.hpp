#pragma once
// Small POSIX file operations answering the system error's text.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "framework/fd_io.hpp"
#include "framework/result.hpp"
#include "src/temp_file.hpp"

namespace vantor {

using fw::errno_text;
// True for a directory or a link to one.
bool is_existing_directory(const std::filesystem::path& p);
// mkdir -p with mode 0777 before the umask; an existing directory is success.
fw::Status create_dir_all(const std::filesystem::path& path);
fw::Result<std::vector<uint8_t>> read_whole_file(const std::filesystem::path& path);
// Reads an open file from its current offset to its end.
fw::Result<std::vector<uint8_t>> read_to_end(int fd);
// Writes a unique sibling, flushes it to storage and renames it over the target,
// so a reader finds the old content or the new one. The sibling is removed on failure.
fw::Status replace_file_atomically(const std::filesystem::path& target, const void* data,
                                   size_t size);
// The same with the target relative to an open directory.
fw::Status replace_file_atomically_at(int dirfd, const std::filesystem::path& target,
                                      const void* data, size_t size);
// Writes the new content into the sibling's descriptor (bytes that arrive in pieces go on as
// they come); an error from it fails the write.
using FileFill = std::function<fw::Status(int fd)>;
fw::Status replace_file_atomically_at(int dirfd, const std::filesystem::path& target,
                                      const FileFill& fill);
// The first steps of that: fills the new sibling, flushes it to storage and closes it.
fw::Status fill_sibling(UniqueTempFile& temp, const FileFill& fill);

}  // namespace vantor

#pragma once
// Whole writes to a file descriptor, failures answered as the system error's text.
#include <string>
#include <string_view>

#include "framework/result.hpp"

namespace vantor::fw {

// strerror(3) of the error number.
std::string errno_text(int error);

// Writes every byte, going on after short writes and signals.
Status write_all(int fd, std::string_view data);

}  // namespace vantor::fw

#pragma once
// Locking a managed state's mutex, with a failed lock as a value.
#include <mutex>
#include <optional>
#include <system_error>

namespace vantor {

template <class M>
std::optional<std::unique_lock<M>> lock_usable(M& m) noexcept {
  try {
    return std::unique_lock<M>(m);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

}  // namespace vantor

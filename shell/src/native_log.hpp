#pragma once
// The native diagnostic log: JSON Lines under "diagnostics" in the app data directory.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantor {

std::optional<std::filesystem::path> native_log_path();

// Appends one redacted entry. Never fails its caller.
void append_native_log(std::string_view level, std::string_view area, std::string_view message,
                       std::optional<std::string_view> detail = std::nullopt) noexcept;

}  // namespace vantor

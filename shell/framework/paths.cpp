#include "framework/paths.hpp"

#include <cstdlib>

namespace vantor::fw {

std::optional<std::filesystem::path> xdg_dir(const char* xdg_value, const char* home,
                                             std::string_view home_relative,
                                             std::string_view identifier) {
  std::filesystem::path base;
  if (xdg_value != nullptr && xdg_value[0] == '/') {
    base = xdg_value;
  } else if (home != nullptr && home[0] == '/') {
    base = std::filesystem::path(home) / home_relative;
  } else {
    return std::nullopt;
  }
  return base / identifier;
}

std::optional<std::filesystem::path> app_data_dir() {
  return xdg_dir(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"), ".local/share", kIdentifier);
}

std::optional<std::filesystem::path> app_config_dir() {
  return xdg_dir(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"), ".config", kIdentifier);
}

}  // namespace vantor::fw

#pragma once
// "config.json" in the app data directory: the API endpoint the web
// application uses instead of its built-in one, and its boot-tracing flag.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/result.hpp"

namespace vantor {

struct DesktopConfigFile {
  std::optional<std::string> api_url;
  std::optional<bool> debug_boot;
};

struct DesktopConfigStatus {
  std::string path;
  bool exists = false;
  std::optional<std::string> api_url;
  bool debug_boot = false;
  bool dev_mode = false;
  std::optional<std::string> parse_error;
};

nlohmann::ordered_json to_json(const DesktopConfigStatus& status);

std::optional<std::filesystem::path> desktop_config_path();

// The trimmed text without trailing "/" when it is an absolute http(s) URL with a host.
std::optional<std::string> is_valid_api_url(std::string_view text);

// The reader's error text on failure.
fw::Result<DesktopConfigFile> parse_desktop_config(std::string_view text);
// Pretty JSON, 2-space indent, absent keys left out; no final newline.
fw::Result<std::string> write_desktop_config_json(const DesktopConfigFile& config);

DesktopConfigStatus load_desktop_config(const std::filesystem::path& path);

// (title, message, confirm label, cancel label) -> true only when confirmed.
using ConfirmFn = std::function<bool(const std::string&, const std::string&, const std::string&,
                                     const std::string&)>;

// Sets (a text) or removes (nothing) the endpoint. A different endpoint needs
// confirm's consent. On any failure the file's bytes are unchanged and no
// temporary file remains. `clock` gives the milliseconds that name the
// temporary sibling, read once the consent is given.
fw::Status set_desktop_api_url(const std::filesystem::path& path, const std::optional<std::string>& api_url,
                               const ConfirmFn& confirm, const std::function<uint64_t()>& clock);

}  // namespace vantor

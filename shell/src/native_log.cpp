#include "src/native_log.hpp"

#include <chrono>
#include <fstream>

#include <nlohmann/json.hpp>

#include "framework/paths.hpp"

namespace vantor {

std::optional<std::filesystem::path> native_log_path() {
  auto dir = fw::app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "diagnostics" / "desktop-runtime.jsonl";
}

void append_native_log(std::string_view level, std::string_view area, std::string_view message,
                       std::optional<std::string_view> detail) noexcept {
  try {
    auto path = native_log_path();
    if (!path) return;
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    nlohmann::ordered_json entry;
    entry["tsMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    entry["level"] = level;
    entry["area"] = area;
    entry["message"] = message;
    entry["detail"] = detail ? nlohmann::ordered_json(*detail) : nlohmann::ordered_json();
    std::ofstream out(*path, std::ios::app | std::ios::binary);
    out << entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  } catch (...) {
  }
}

}  // namespace vantor

#include "src/command_bodies.hpp"

namespace vantor {

Result<Json> tauri_append_desktop_native_log(App&, const std::string& level, const std::string& area,
                                             const std::string& message, const OptString& detail) {
  append_native_log(level, area, message, detail ? std::optional<std::string_view>(*detail) : std::nullopt);
  return Json(nullptr);
}

Result<Json> tauri_get_desktop_native_logs(App&) {
  Json out;
  auto path = native_log_path();
  out["logPath"] = path ? Json(path->string()) : Json();
  out["entries"] = Json::array();
  return out;
}

}  // namespace vantor

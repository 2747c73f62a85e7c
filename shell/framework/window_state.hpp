#pragma once
// Keeps each window's size, position, maximized, visible, decorations and full
// screen state in a file, restoring it when the window is built again.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/app.hpp"

namespace vantor::fw {

inline constexpr const char* kWindowStateFile = ".window-state.json";

struct WindowGeometry {
  int width = 0, height = 0;
  int x = 0, y = 0;
  bool has_position = false;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
};

// The file's content, for tests.
std::map<std::string, WindowGeometry> parse_window_state(const std::string& text);
std::string serialize_window_state(const std::map<std::string, WindowGeometry>& states);

// Replaces the whole file with the text, or leaves it as it was.
using StateFileWriter = std::function<void(const std::filesystem::path& file, const std::string& text)>;
std::unique_ptr<Plugin> make_window_state_plugin(std::optional<std::filesystem::path> file, StateFileWriter write);

}  // namespace vantor::fw

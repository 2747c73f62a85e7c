#pragma once
// The texts of the native menus. The page sends its translated labels; they are
// kept here, saved to "menu-labels.json" so the next start can build the tray
// before the page loads, and the tray menu is rebuilt with them.
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/result.hpp"

namespace vantor {
namespace fw {
class App;
}

// Keys in ascending byte order, each with its text.
using LabelMap = std::map<std::string, std::string>;

struct MenuLabelsState {
  std::mutex mutex;
  LabelMap labels;
  MenuLabelsState();  // starts with the defaults
};

inline constexpr size_t kMaxMenuLabelChars = 80;
inline constexpr const char* kMenuLabelsFile = "menu-labels.json";

// The 25 keys and their default texts.
const LabelMap& default_menu_labels();

// The defaults, overridden by every known key whose text, trimmed of white
// space, is not empty and has at most 80 characters.
LabelMap merge_menu_labels(const LabelMap& incoming);

// Trims Unicode White_Space from both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view text);
// The number of Unicode scalar values in valid UTF-8 text.
size_t count_chars(std::string_view text);

// The labels file's path; none without an app data directory.
std::optional<std::filesystem::path> menu_labels_path();
// The file's content: the object of strings; none for anything else.
std::optional<LabelMap> parse_menu_labels_file(std::string_view text);
// The labels at start-up: the file merged, or the defaults when it is missing or not an object of strings.
LabelMap load_menu_labels(const std::optional<std::filesystem::path>& path);
// The file's bytes: two-space indent, one key per line, no final newline.
std::string serialize_menu_labels(const LabelMap& labels);
// Writes the file in place, creating its folder.
fw::Status save_menu_labels(const std::filesystem::path& path, const LabelMap& labels);

// tauri_set_menu_labels with its surroundings supplied: `rebuild` sets the tray's
// menu from the labels (success when there is no tray).
fw::Result<nlohmann::ordered_json> set_menu_labels(MenuLabelsState& state, const LabelMap& incoming,
                                                   const std::optional<std::filesystem::path>& file,
                                                   const std::function<fw::Status(const LabelMap&)>& rebuild);

}  // namespace vantor

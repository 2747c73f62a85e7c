/*
 * Keeps the texts of the native menus: a fixed set of keys with default texts, overlaid by texts
 * that the page sends or that were saved earlier. Every incoming map passes through
 * merge_menu_labels, so a merged result has exactly the default keys. load_menu_labels reads the
 * JSON file at start-up and falls back to the defaults on any read or parse failure.
 * set_menu_labels swaps the merged labels into the shared state under its mutex, saves them, and
 * then calls rebuild, restoring the previous labels in memory if the rebuild fails.
 */
#include "src/menu_labels.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "framework/fd.hpp"
#include "framework/fd_io.hpp"
#include "framework/json_parse.hpp"
#include "framework/paths.hpp"
#include "src/native_log.hpp"
#include "src/utf8_text.hpp"

namespace vantor {
namespace fs = std::filesystem;

const LabelMap& default_menu_labels() {
  // The map is allocated once and never destroyed, so the returned reference stays valid even
  // while static objects are being torn down.
  static const auto* labels = new LabelMap{
      {"file", "File"},
      {"edit", "Edit"},
      {"window", "Window"},
      {"settings", "Settings\u2026"},
      {"newPage", "New Page"},
      {"bringAllToFront", "Bring All to Front"},
      {"newInboxNote", "New Inbox Note"},
      {"newNote", "New Note"},
      {"newTask", "New Task"},
      {"openVantor", "Open Vantor"},
      {"openAtLogin", "Open at Login"},
      {"quitVantor", "Quit Vantor"},
      {"about", "About Vantor"},
      {"hide", "Hide Vantor"},
      {"hideOthers", "Hide Others"},
      {"showAll", "Show All"},
      {"undo", "Undo"},
      {"redo", "Redo"},
      {"cut", "Cut"},
      {"copy", "Copy"},
      {"paste", "Paste"},
      {"selectAll", "Select All"},
      {"minimize", "Minimize"},
      {"zoom", "Zoom"},
      {"closeWindow", "Close Window"},
  };
  return *labels;
}

MenuLabelsState::MenuLabelsState() : labels(default_menu_labels()) {}

// By shape: an ill-formed byte counts as one non-space character, and a sequence of the
// right shape counts as one character whatever value it spells.
std::string_view trim_white_space(std::string_view text) { return utf8::trim(text, utf8::Decode::by_shape); }

size_t count_chars(std::string_view text) { return utf8::length(text, utf8::Decode::by_shape); }

LabelMap merge_menu_labels(const LabelMap& incoming) {
  LabelMap out = default_menu_labels();
  for (const auto& [key, text] : incoming) {
    auto slot = out.find(key);
    // Keys that have no default are dropped, so the page cannot add new menu entries.
    if (slot == out.end()) continue;
    const std::string_view trimmed = trim_white_space(text);
    // For example, "  Edit  " trims to "Edit" (4 characters) and is kept, while an 81-character
    // text leaves the default in place.
    if (trimmed.empty() || count_chars(trimmed) > kMaxMenuLabelChars) continue;
    slot->second = std::string(trimmed);
  }
  return out;
}

std::optional<fs::path> menu_labels_path() {
  auto dir = fw::app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / kMenuLabelsFile;
}

std::optional<LabelMap> parse_menu_labels_file(std::string_view text) {
  // A file that starts with a byte-order mark is rejected as a whole, so loading falls back to
  // every default.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;  // a byte-order mark is not JSON
  const auto json = fw::parse_json(text);
  if (!json || !json->is_object()) return std::nullopt;
  LabelMap out;
  for (const auto& [key, value] : json->items()) {
    // A single non-string value rejects the whole file, not just that key.
    if (!value.is_string()) return std::nullopt;
    out[key] = value.get<std::string>();
  }
  return out;
}

LabelMap load_menu_labels(const std::optional<fs::path>& path) {
  if (!path) return default_menu_labels();
  std::ifstream in(*path, std::ios::binary);
  if (!in) return default_menu_labels();
  std::ostringstream text;
  text << in.rdbuf();
  // Only a read error on the input stream falls back here; the text that was read still goes to
  // the parser.
  if (in.bad()) return default_menu_labels();
  auto parsed = parse_menu_labels_file(text.str());
  return parsed ? merge_menu_labels(*parsed) : default_menu_labels();
}

std::string serialize_menu_labels(const LabelMap& labels) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, text] : labels) object[key] = text;
  // The replace handler substitutes invalid UTF-8 instead of throwing, and the map's key order
  // keeps the output stable between saves.
  return object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

fw::Status save_menu_labels(const fs::path& path, const LabelMap& labels) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fw::err(ec.message());
  // The file is truncated and rewritten in place, and the 0666 mode is narrowed by the process
  // umask.
  fw::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return fw::err(fw::errno_text(errno));
  if (fw::Status written = fw::write_all(fd.get(), serialize_menu_labels(labels)); !written) return written;
  // The descriptor is released before close so that the Fd does not close it a second time, and a
  // close error is reported as a failure.
  if (::close(fd.release()) != 0) return fw::err(fw::errno_text(errno));
  return {};
}

fw::Result<nlohmann::ordered_json> set_menu_labels(MenuLabelsState& state, const LabelMap& incoming,
                                                   const std::optional<fs::path>& file,
                                                   const std::function<fw::Status(const LabelMap&)>& rebuild) {
  const LabelMap merged = merge_menu_labels(incoming);
  LabelMap previous;
  {
    std::lock_guard lock(state.mutex);
    // When nothing changed, the call succeeds without saving or rebuilding.
    if (state.labels == merged) return nlohmann::ordered_json(nullptr);
    previous = std::exchange(state.labels, merged);
  }
  if (file) {
    // A save failure is only logged, so the menu is still rebuilt with the new labels.
    if (fw::Status saved = save_menu_labels(*file, merged); !saved) {
      append_native_log("warn", "menu", "Could not save the menu labels: " + saved.error());
    }
  }
  // rebuild runs outside the lock, so the mutex is not held while the tray menu is built.
  if (fw::Status rebuilt = rebuild(merged); !rebuilt) {
    std::lock_guard lock(state.mutex);
    state.labels = std::move(previous);
    return std::move(rebuilt).take_error();  // the file keeps the new labels
  }
  return nlohmann::ordered_json(nullptr);
}

}  // namespace vantor

#pragma once
// The desktop's folder chooser and what a chosen folder does to the roots.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/folders/roots.hpp"

namespace vantor {

inline constexpr std::string_view kFolderPickerTitle = "Select Vantor workspace folder";

enum class ChooserOutcome { Chosen, Cancelled, Unavailable };
struct ChooserResult {
  ChooserOutcome outcome = ChooserOutcome::Unavailable;
  std::string path;  // file-system bytes when chosen
};

// The desktop portal's file chooser in folder mode, on the session bus; blocks
// until the user answers. Unavailable when no portal with folder choice answers.
ChooserResult choose_folder_with_portal(const std::string& parent_window, const std::string& title);

// What the chooser needs from the event-loop thread.
struct FolderPickerHost {
  std::function<void(const std::function<void()>&)> run_on_main_sync;
  std::function<void*()> native_window;  // the calling GtkWindow*, or null; event-loop thread only
};

// Portal first, GtkFileChooserNative when no portal answers; parented to the
// calling window when its handle can be had. nullopt: cancelled or failed.
std::optional<std::string> choose_folder(const FolderPickerHost& host, const std::string& title);

// Makes a chosen folder a root (no broad-or-sensitive rule: the user picked it),
// logs the outcome and answers the chosen path as text.
std::string accept_picked_folder(AllowedFolderRootsState& state, const std::string& chosen);

// The whole command on an asynchronous worker: the chosen path's text, or nullopt
// when cancelled.
std::optional<std::string> pick_folder(const FolderPickerHost& host, AllowedFolderRootsState& state);

}  // namespace vantor

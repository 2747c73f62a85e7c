#pragma once
// Assembly and start-up of the application.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "context/asset_data.hpp"
#include "framework/app.hpp"

namespace vantor {

// Builds and runs the application; never returns. `after_setup` runs once right after
// setup_app, on the event-loop thread: a seam for test binaries, unused by the product.
[[noreturn]] void run(int argc, char** argv, const context::EmbeddedAssetData& assets,
                      std::function<void(fw::App&)> after_setup = {});

// The window-state keeper's writer: the program's atomic replace; a failure is logged.
void save_window_state_file(const std::filesystem::path& file, const std::string& text);

// The setup hook: runs once on the event-loop thread after "main" exists.
fw::Status setup_app(fw::App& app);

void handle_run_event(fw::App& app, fw::RunEventKind event);

// Unminimises, shows and focuses "main", building it again when it is gone.
// Gives the label of the window it showed, or nothing.
std::optional<std::string> show_main_window(fw::App& app);

// The window operations show_main_window asks for, in the order it asks.
struct MainWindowOps {
  std::function<bool()> exists;
  std::function<fw::Status()> unminimize, show, focus;
  std::function<bool()> has_definition;  // the configuration defines a window to build
  std::function<fw::Status()> create;
};
std::optional<std::string> show_main_window(const MainWindowOps& ops);

}  // namespace vantor

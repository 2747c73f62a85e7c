/*
 * Assembles the application and starts it. run installs the terminate handler and exit on
 * termination signals, registers the shared state objects and plugins, wires the event, command
 * and byte-stream handlers, then hands the built context to the event loop. setup_app runs later
 * as the setup hook: it prepares the native log and its panic hook, loads the allowed folder
 * roots, builds the tray and listens for two page events. show_main_window brings "main" forward
 * through a set of callbacks, so the same order of steps can run against the real app or against
 * supplied functions.
 */
#include "src/lib.hpp"

#include "context/app_context.hpp"
#include "framework/autostart_entry.hpp"
#include "framework/core_plugins.hpp"
#include "framework/leak_check.hpp"
#include "framework/panic.hpp"
#include "framework/paths.hpp"
#include "framework/router.hpp"
#include "framework/signals.hpp"
#include "framework/updater_plugin.hpp"
#include "framework/window_state.hpp"
#include "src/capture.hpp"
#include "src/commands.hpp"
#include "src/folders/file_io.hpp"
#include "src/folders/roots.hpp"
#include "src/folders/watcher.hpp"
#include "src/menu_labels.hpp"
#include "src/log_redaction.hpp"
#include "src/native_log.hpp"
#include "src/quit.hpp"
#include "src/tray.hpp"
#include "src/update_session.hpp"

namespace vantor {

void save_window_state_file(const std::filesystem::path& file, const std::string& text) {
  // A failed write is only logged: nothing is handed back to the window-state plugin that calls
  // this writer.
  if (auto written = replace_file_atomically(file, text.data(), text.size()); !written) {
    append_native_log("warn", "window-state", "Could not save the window state", written.error());
  }
}

void run(int argc, char** argv, const context::EmbeddedAssetData& assets,
         std::function<void(fw::App&)> after_setup) {
  fw::install_terminate_handler();
  auto* app = new fw::App();  // lives until the process ends
  fw::record_argv(*app, argc, argv);
  fw::exit_on_termination_signals(*app);

  // Registered here, before the event loop starts, so setup_app can already read
  // AllowedFolderRootsState through app.state when the setup hook runs.
  app->manage(std::make_shared<FolderWatcherState>());
  app->manage(std::make_shared<DesktopUpdateSessionState>());
  app->manage(std::make_shared<AllowedFolderRootsState>());
  app->manage(std::make_shared<QuitState>());
  app->manage(std::make_shared<MenuLabelsState>());
  app->manage(std::make_shared<TrayAutostartItem>());
  app->manage(std::make_shared<CaptureCloseState>());

  // Built first: the updater plugin reads its configuration.
  context::AppContext ctx = context::build_app_context_on_thread(assets);
  app->add_plugin(std::make_unique<fw::updater::UpdaterPlugin>(ctx.config));
  app->add_plugin(fw::make_autostart_plugin());
  std::optional<std::filesystem::path> state_file;
  // With no configuration directory state_file stays empty, and the plugin is given no file to
  // keep the state in.
  if (auto dir = fw::app_config_dir()) state_file = *dir / fw::kWindowStateFile;
  app->add_plugin(fw::make_window_state_plugin(state_file, save_window_state_file));
  app->add_plugin(fw::make_unprovided_plugin("notification"));
  fw::add_core_plugins(*app);

  // after_setup is moved into the hook and runs only when setup_app succeeded; the setup status is
  // returned either way.
  app->on_setup([after_setup = std::move(after_setup)](fw::App& a) {
    fw::Status s = setup_app(a);
    if (s && after_setup) after_setup(a);
    return s;
  });
  app->on_window_event(handle_window_event);
  app->on_menu_event(handle_menu_event);
  app->set_command_handler(invoke_command);
  // A file's bytes go to the file as they arrive: the body is not held a second time.
  app->stream_byte_array("tauri_write_file_bytes", "bytes");
  app->on_frame_refused([](fw::App&, const std::string& page, const std::string& top) {
    append_native_log("warn", "external-url", "Refused to show the app page in a frame",
                      redact_log_url(page) + " in " + redact_log_url(top));
  });

  app->run(std::move(ctx), handle_run_event);
}

fw::Status setup_app(fw::App& app) {
  if (auto log_path = native_log_path()) {
    compact_native_log(*log_path);
    // The new hook writes the panic to the native log first, then passes it on to whatever hook
    // was installed before, so an earlier hook keeps working.
    fw::set_panic_hook([path = *log_path, previous = fw::take_panic_hook()](const fw::PanicInfo& info) {
      log_panic(path, info.message, info.file, info.line, info.column);
      if (previous) previous(info);
    });
    append_native_log("info", "lifecycle", "Desktop runtime initialized");
  }
  // Roots load before the tray; a tray failure ends setup with its status, and then neither
  // listener below is added.
  load_allowed_roots(app.state<AllowedFolderRootsState>(), fw::app_data_dir());
  if (fw::Status tray = setup_tray(app); !tray) return tray;
  // Both listeners capture app by reference, so the app must outlive them.
  app.listen("vantor-open-object", [&app](const fw::Json& payload) { on_open_object_event(app, payload); });
  app.listen("vantor-close-capture", [&app](const fw::Json& payload) { on_close_capture_event(app, payload); });
  return {};
}

void handle_run_event(fw::App&, fw::RunEventKind kind) {
  // The last moment before _exit, every exit cleanup done.
  if (kind == fw::RunEventKind::Exit) fw::check_leaks_before_exit();
}

std::optional<std::string> show_main_window(const MainWindowOps& ops) {
  if (ops.exists()) {
    // Each is asked whatever the one before answered.
    (void)ops.unminimize();
    (void)ops.show();
    (void)ops.focus();
    // The label is given even when unminimize, show or focus failed.
    return "main";
  }
  // No window definition, or a failed build, gives nothing; the result of focus after a build
  // never changes the answer.
  if (!ops.has_definition()) return std::nullopt;
  if (!ops.create()) return std::nullopt;
  (void)ops.focus();  // its definition already makes it visible
  return "main";
}

std::optional<std::string> show_main_window(fw::App& app) {
  MainWindowOps ops;
  ops.exists = [&app] { return app.window_exists("main"); };
  ops.unminimize = [&app] { return app.unminimize_window("main"); };
  ops.show = [&app] { return app.show_window("main"); };
  ops.focus = [&app] { return app.focus_window("main"); };
  // Counted as defined when the configuration lists any window at all.
  ops.has_definition = [&app] { return !app.context().config.windows.empty(); };
  ops.create = [&app] { return app.create_main_window(); };
  return show_main_window(ops);
}

}  // namespace vantor

#pragma once
// The application object's own state, shared by the files that make it up: app.cpp (the
// object, plugins, answers), app_run.cpp (start-up, threads, turns, exit), app_windows.cpp
// and app_events.cpp.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/event_listeners.hpp"

namespace vantor::fw {

struct WindowRec {
  GtkWindow* window = nullptr;  // owned by GTK (toplevel)
  WebKitWebView* webview = nullptr;
  uint64_t page = 0;  // the page load the webview committed last
};

struct App::Impl {
  App& app;
  std::string invoke_key;
  WebKitWebContext* web_context = nullptr;
  std::map<std::string, WindowRec> windows;  // event-loop thread only
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::vector<std::function<void()>> exit_cleanups;
  std::string exe_path;
  std::vector<std::string> argv;
  App::RunEventHandler on_run_event;
  App::FrameRefusedHandler frame_refused;

  // Turns (event-loop thread only).
  struct Turn {
    std::function<void()> run;
    bool call = false;  // a page's call, counted against the bound
    size_t bytes = 0;
  };
  int turn_holds = 0;
  std::string turns_wait_behind = "an open question";  // what the first hold of the run waits for
  std::deque<Turn> waiting_turns;
  size_t waiting_calls = 0;
  size_t waiting_call_bytes = 0;
  size_t freed_call_bytes = 0;  // since the allocator was last asked to give memory back
  bool trim_scheduled = false;
  bool turn_drain_scheduled = false;
  void schedule_turn_drain();
  static gboolean drain_one_turn(gpointer impl);
  void call_bytes_freed(size_t bytes);

  uint64_t last_page = 0;  // event-loop thread only
  void page_committed(WebKitWebView* view);

  EventListeners listeners;
  GThreadPool* pool = nullptr;
  std::mutex pool_mutex;

  explicit Impl(App& a) : app(a) {}

  Status build_window(const WindowOptions& o, const context::WindowDefinition* def);
  void deliver_to_pages(const std::string& event, const Json& payload,
                        const std::optional<std::string>& only_label);
  bool cleaned_up = false;  // event-loop thread only
  void run_cleanups() {
    // Once: a watchdog and a page's answer may both end the process.
    if (cleaned_up) return;
    cleaned_up = true;
    auto cleanups = std::move(exit_cleanups);
    exit_cleanups.clear();
    for (auto& plugin : plugins) plugin->on_exit(app);
    for (auto& fn : cleanups) fn();
  }
};

}  // namespace vantor::fw

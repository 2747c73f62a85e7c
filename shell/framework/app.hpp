#pragma once
// The application object of our webview-application layer: managed state,
// hooks, windows by label, events both ways, script evaluation, the event-loop
// thread and the task pool, exit and restart. GTK and WebKit stay out of this header.
#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "framework/result.hpp"

namespace vantor::fw {

using Json = nlohmann::ordered_json;
class App;
class StreamedBytes;  // call_args.hpp

// One-shot answer channel to a page's pending call. Safe to use from any thread.
class Responder {
 public:
  using Sink = std::function<void(bool ok, std::string json_text)>;
  // A transport that carries bytes faster than as JSON text takes them here.
  using BytesSink = std::function<void(std::vector<uint8_t> bytes)>;
  Responder() = default;
  explicit Responder(Sink sink, BytesSink bytes_sink = {})
      : sink_(std::make_shared<Sinks>(Sinks{std::move(sink), std::move(bytes_sink)})) {}
  void resolve(const Json& value);
  void resolve_json_text(std::string json_text);  // an already serialised JSON value
  // The page sees a JSON array of numbers 0 to 255, however the bytes travel.
  void resolve_bytes(std::vector<uint8_t> bytes);
  void reject(const std::string& message);
  bool valid() const { return sink_ && sink_->text; }

 private:
  struct Sinks {
    Sink text;
    BytesSink bytes;
  };
  void send(bool ok, std::string text);
  std::shared_ptr<Sinks> sink_;
};

struct Invocation {
  std::string name;
  Json args;                  // the JSON argument object
  bool raw_body = false;      // the call carried raw bytes instead of a JSON object
  std::string window_label;   // label of the window holding the calling webview
  std::string webview_label;
  Responder responder;
  // The body was meant as JSON but could not be read as any value; each argument says so.
  bool args_unreadable = false;
  // A byte array still in the request's body (see App::stream_byte_array); its key is not in args.
  std::string streamed_key;
  std::shared_ptr<StreamedBytes> streamed;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused, Moved, Resized };
struct WindowEvent {
  WindowEventKind kind;
  // A handler of CloseRequested sets this to keep the window open.
  bool close_prevented = false;
  void prevent_close() { close_prevented = true; }
};

enum class RunEventKind { Ready, ExitRequested, Exit };

// A window to build in code (the main window comes from its definition).
struct WindowOptions {
  std::string label;
  std::string url;  // relative to the application's origin, e.g. "page.html?tab=2"
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool center = false;
  bool visible = true;
  bool focus = true;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  virtual void initialize(App&) {}
  // Handles "plugin:<name>|<command>"; false when the plugin has no such command.
  virtual bool invoke(App&, const std::string& command, Invocation& call) = 0;
  virtual void on_window_created(App&, const std::string& /*label*/) {}
  virtual void on_exit(App&) {}
};

class App {
 public:
  using SetupHook = std::function<Status(App&)>;
  using WindowEventHandler = std::function<void(App&, const std::string& label, WindowEvent&)>;
  using MenuEventHandler = std::function<void(App&, const std::string& id)>;
  using RunEventHandler = std::function<void(App&, RunEventKind)>;
  using CommandHandler = std::function<bool(App&, Invocation&)>;
  using EventHandler = std::function<void(const Json& payload)>;
  // A page of our scheme refused in a frame: its URL, and the URL of the window's top page.
  using FrameRefusedHandler = std::function<void(App&, const std::string& page, const std::string& top)>;

  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The running application; set by run().
  static App* current();

  // ---- Managed state, keyed by type.
  template <class T>
  void manage(std::shared_ptr<T> state) {
    states_[std::type_index(typeid(T))] = std::move(state);
  }
  template <class T>
  T* try_state() {
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>&>(it->second).get();
  }
  template <class T>
  T& state() {
    T* s = try_state<T>();
    if (s == nullptr) throw std::logic_error("state not managed");
    return *s;
  }

  // ---- Hooks and plugins (before run()).
  void on_setup(SetupHook hook) { setup_ = std::move(hook); }
  void on_window_event(WindowEventHandler h) { window_event_ = std::move(h); }
  void on_menu_event(MenuEventHandler h) { menu_event_ = std::move(h); }
  void set_command_handler(CommandHandler h) { command_ = std::move(h); }
  // A large byte array under key of a program command's packed call stays in the request's
  // body for the command to read as it goes (a file's bytes written as they arrive).
  void stream_byte_array(std::string command, std::string key) {
    streamed_arrays_.emplace_back(std::move(command), std::move(key));
  }
  bool streams_byte_array(std::string_view command, std::string_view key) const {
    for (const auto& [c, k] : streamed_arrays_) {
      if (c == command && k == key) return true;
    }
    return false;
  }
  void on_frame_refused(FrameRefusedHandler h);
  void add_plugin(std::unique_ptr<Plugin> plugin);
  Plugin* plugin(const std::string& name);

  // Builds the application from the context and runs the event loop; never returns.
  [[noreturn]] void run(context::AppContext ctx, RunEventHandler on_run_event);
  const context::AppContext& context() const { return *ctx_; }
  // This run's invoke key (made by run() before the setup hook); test binaries hand it on.
  const std::string& invoke_key() const;

  // ---- Threads.
  static bool on_main_thread();
  // Queues work on the event-loop thread.
  static void run_on_main(std::function<void()> fn);
  // Runs on the event-loop thread and waits for it (directly when already there).
  static void run_on_main_sync(const std::function<void()>& fn);
  // Runs work on the asynchronous task pool.
  void spawn_task(std::function<void()> fn);

  // ---- Turns. Page calls and menu events run on the event-loop thread one at a time, in
  // arrival order. A question to the user waits in a nested loop that would hand them on
  // meanwhile; its hold makes them wait in a queue instead, which runs, still in order, once
  // the last hold is gone and the work that took it has returned.
  class TurnHold {
   public:
    explicit TurnHold(App* app) : app_(app) {}
    TurnHold(TurnHold&& other) noexcept : app_(std::exchange(other.app_, nullptr)) {}
    TurnHold& operator=(TurnHold&&) = delete;
    ~TurnHold();

   private:
    App* app_;
  };
  // Event-loop thread only. `behind` names what the turns wait for, in the refusal of a call
  // beyond the bound.
  [[nodiscard]] TurnHold hold_turns(std::string behind = "an open question");
  // Event-loop thread only: runs fn now, or queues it behind the waiting turns.
  void take_turn(std::function<void()> fn);
  bool turns_held() const;
  // A page's calls may wait only within a bound, so that a page cannot fill the memory behind a
  // question: at most kMaxWaitingCalls calls and kMaxWaitingCallBytes of what they hold. The first
  // call to wait always may, whatever its size: its body has arrived whole already. Event-loop
  // thread only: why one more call holding `bytes` may not wait (the end of its refusal's text),
  // or nothing when it may; and queueing one that may.
  static constexpr size_t kMaxWaitingCalls = 1024;
  static constexpr size_t kMaxWaitingCallBytes = size_t(64) << 20;
  std::optional<std::string> queue_refusal(size_t bytes) const;
  bool call_fits_queue(size_t bytes) const { return !queue_refusal(bytes); }
  void queue_call(size_t bytes, std::function<void()> fn);
  // A call of `bytes` refused instead: what its body took is handed back like that of one drained.
  void release_call_bytes(size_t bytes);

  // ---- Windows by label. Callable from any thread: the work is carried to the event loop.
  bool window_exists(const std::string& label);
  std::vector<std::string> window_labels();
  Status create_main_window();  // from the first window definition
  Status create_window(const WindowOptions& options);
  Status show_window(const std::string& label);
  Status hide_window(const std::string& label);
  Status unminimize_window(const std::string& label);
  Status minimize_window(const std::string& label);
  Status focus_window(const std::string& label);
  Status close_window(const std::string& label);
  Result<bool> window_is_visible(const std::string& label);
  Result<bool> window_is_focused(const std::string& label);
  Status request_user_attention(const std::string& label);
  Status start_dragging(const std::string& label);
  // Evaluates script in the window's page (main world).
  Status eval(const std::string& label, const std::string& script);
  // The GtkWindow* / WebKitWebView* of a window, for edge code (event-loop thread only).
  void* native_window(const std::string& label);
  void* native_webview(const std::string& label);
  // The label of the window holding this webview, or empty (event-loop thread).
  std::string label_of_webview(const void* webview) const;
  // The page this webview shows now: each page load it commits gets a number no other page of
  // the run has; 0 when the webview is gone (event-loop thread).
  uint64_t page_of_webview(const void* webview) const;

  // ---- Events.
  void emit(const std::string& event, const Json& payload);
  void emit_to(const std::string& label, const std::string& event, const Json& payload);
  // Listens on the application as a whole; the handler runs on the event-loop thread.
  uint64_t listen(const std::string& event, EventHandler handler);
  // Removes one of the program's own listeners (pages keep ids of their own).
  void unlisten(uint64_t id);

  // Passes a menu or tray item activation to the menu-event handler.
  void dispatch_menu_event(const std::string& id);

  // ---- Lifecycle.
  [[noreturn]] void exit(int code);
  // Starts the executable recorded at start-up again, then exits.
  [[noreturn]] void restart();
  // The running executable's path as recorded at start-up (before run(): as it is now).
  std::string executable_path() const;
  // Runs before every orderly exit (window state saved and the like).
  void add_exit_cleanup(std::function<void()> fn);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unordered_map<std::type_index, std::any> states_;
  SetupHook setup_;
  WindowEventHandler window_event_;
  MenuEventHandler menu_event_;
  CommandHandler command_;
  std::vector<std::pair<std::string, std::string>> streamed_arrays_;
  std::unique_ptr<context::AppContext> ctx_;
  std::unique_ptr<Impl> impl_;
  friend struct Impl;
};

}  // namespace vantor::fw

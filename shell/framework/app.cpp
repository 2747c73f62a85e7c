#include "framework/app.hpp"

#include <gtk/gtk.h>
#include <sodium.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "framework/asset_protocol.hpp"
#include "framework/bridge.hpp"
#include "framework/call_args.hpp"
#include "framework/event_listeners.hpp"
#include "framework/ipc.hpp"
#include "framework/panic.hpp"
#include "framework/paths.hpp"
#include "framework/router.hpp"
#include "framework/web_process/bytes_message.hpp"
#include "framework/z85.hpp"

namespace vantor::fw {

// ---------------------------------------------------------------- Responder

void Responder::send(bool ok, std::string text) {
  if (!sink_) return;
  std::shared_ptr<Sinks> sink = std::move(sink_);
  if (sink->text) sink->text(ok, std::move(text));
}

void Responder::resolve_bytes(std::vector<uint8_t> bytes) {
  if (sink_ && sink_->bytes) {
    std::shared_ptr<Sinks> sink = std::move(sink_);
    sink->bytes(std::move(bytes));
    return;
  }
  send(true, bytes_to_json(bytes));
}

void Responder::resolve(const Json& value) {
  send(true, value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void Responder::resolve_json_text(std::string json_text) { send(true, std::move(json_text)); }

void Responder::reject(const std::string& message) {
  send(false, Json(message).dump(-1, ' ', false, Json::error_handler_t::replace));
}

// ---------------------------------------------------------------- Impl

namespace {

App* g_current = nullptr;
std::thread::id g_main_thread;

struct WindowRec {
  GtkWindow* window = nullptr;  // owned by GTK (toplevel)
  WebKitWebView* webview = nullptr;
};

gboolean run_idle(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void delete_fn(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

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
  int turn_holds = 0;
  std::deque<std::function<void()>> waiting_turns;
  bool turn_drain_scheduled = false;
  void schedule_turn_drain();
  static gboolean drain_one_turn(gpointer impl);

  EventListeners listeners;
  GThreadPool* pool = nullptr;
  std::mutex pool_mutex;

  explicit Impl(App& a) : app(a) {}

  std::string label_of(WebKitWebView* view) const {
    for (const auto& [label, rec] : windows) {
      if (rec.webview == view) return label;
    }
    return {};
  }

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

App::App() : impl_(std::make_unique<Impl>(*this)) {}
App::~App() {
  // Only tests end an App; their tasks have answered by then.
  if (impl_->pool != nullptr) g_thread_pool_free(impl_->pool, FALSE, TRUE);
}

App* App::current() { return g_current; }

const std::string& App::invoke_key() const { return impl_->invoke_key; }

void App::on_frame_refused(FrameRefusedHandler h) { impl_->frame_refused = std::move(h); }

void App::add_plugin(std::unique_ptr<Plugin> plugin) { impl_->plugins.push_back(std::move(plugin)); }

Plugin* App::plugin(const std::string& name) {
  for (auto& p : impl_->plugins) {
    if (p->name() == name) return p.get();
  }
  return nullptr;
}

void App::add_exit_cleanup(std::function<void()> fn) {
  run_on_main_sync([&] { impl_->exit_cleanups.push_back(std::move(fn)); });
}

// ---------------------------------------------------------------- threads

bool App::on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

void App::run_on_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_idle, new std::function<void()>(std::move(fn)), delete_fn);
}

void App::run_on_main_sync(const std::function<void()>& fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  run_on_main([&] {
    fn();
    std::lock_guard lock(m);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return done; });
}

void pool_worker(gpointer data, gpointer);

void App::spawn_task(std::function<void()> fn) {
  {
    std::lock_guard lock(impl_->pool_mutex);
    if (impl_->pool == nullptr) impl_->pool = g_thread_pool_new(pool_worker, nullptr, 8, FALSE, nullptr);
  }
  g_thread_pool_push(impl_->pool, new std::function<void()>(std::move(fn)), nullptr);
}

// ---------------------------------------------------------------- turns

void App::Impl::schedule_turn_drain() {
  if (turn_drain_scheduled || turn_holds > 0 || waiting_turns.empty()) return;
  turn_drain_scheduled = true;
  g_idle_add(drain_one_turn, this);
}

// One turn per pass of the loop, so that a turn that takes a hold stops the rest.
gboolean App::Impl::drain_one_turn(gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  impl->turn_drain_scheduled = false;
  if (impl->turn_holds > 0 || impl->waiting_turns.empty()) return G_SOURCE_REMOVE;
  std::function<void()> turn = std::move(impl->waiting_turns.front());
  impl->waiting_turns.pop_front();
  turn();
  impl->schedule_turn_drain();
  return G_SOURCE_REMOVE;
}

App::TurnHold::~TurnHold() {
  if (app_ == nullptr) return;
  Impl& impl = app_->impl();
  --impl.turn_holds;
  // Scheduled, not run: the work that held the turns finishes (and answers) first.
  impl.schedule_turn_drain();
}

App::TurnHold App::hold_turns() {
  ++impl_->turn_holds;
  return TurnHold(this);
}

bool App::turns_held() const { return impl_->turn_holds > 0 || !impl_->waiting_turns.empty(); }

void App::take_turn(std::function<void()> fn) {
  if (turns_held()) {
    impl_->waiting_turns.push_back(std::move(fn));
    impl_->schedule_turn_drain();
    return;
  }
  fn();
}

// ---------------------------------------------------------------- windows

namespace {

void apply_transparency(GtkWidget* window, WebKitWebView* view) {
  GdkScreen* screen = gtk_widget_get_screen(window);
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, visual);
  gtk_widget_set_app_paintable(window, TRUE);
  const GdkRGBA clear = {0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);
}

// Our pages show only as a window's top page. A frame of another page (a foreign page in
// the window, or our own) would get a full copy of the interface to dress up, and WebKit does
// not enforce frame-ancestors for a custom scheme. Deciding on the response catches every
// frame's document and no subresource: only documents are asked about.
gboolean refuse_framed_app_page(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
  const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
  const std::string scheme = std::string(kAppScheme) + ":";
  if (uri == nullptr || g_ascii_strncasecmp(uri, scheme.c_str(), scheme.size()) != 0) return FALSE;
  webkit_policy_decision_ignore(decision);
  App* app = App::current();
  if (app && app->impl().frame_refused) {
    const char* top = webkit_web_view_get_uri(view);
    app->impl().frame_refused(*app, uri, top ? top : "");
  }
  return TRUE;
}

}  // namespace

Status App::Impl::build_window(const WindowOptions& o, const context::WindowDefinition* def) {
  if (windows.count(o.label) != 0) return err("a window with the label " + o.label + " already exists");

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // The bridge and its key reach only the top frame of pages of our own origin.
  const std::string pattern = std::string(kAppOrigin) + "/*";
  const char* allow[] = {pattern.c_str(), nullptr};
  const std::string script = bridge_script(invoke_key, o.label, o.label);
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                            "user-content-manager", ucm, nullptr));
  // JSON calls come as messages answered by the message's reply; the handler is told its webview.
  const std::string handler_name(kIpcMessageHandler);
  g_signal_connect(ucm, ("script-message-with-reply-received::" + handler_name).c_str(),
                   G_CALLBACK(ipc_handle_message), view);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, handler_name.c_str(), nullptr);
  g_object_unref(ucm);
  g_signal_connect(view, "decide-policy", G_CALLBACK(refuse_framed_app_page), nullptr);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), o.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), int(o.width), int(o.height));
  if (o.min_width || o.min_height) {
    GdkGeometry hints{};
    hints.min_width = int(o.min_width.value_or(0));
    hints.min_height = int(o.min_height.value_or(0));
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(GTK_WINDOW(window), o.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), o.decorations);
  gtk_window_set_keep_above(GTK_WINDOW(window), o.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), o.skip_taskbar);
  if (o.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  if (app.ctx_ && app.ctx_->icon) {
    const auto& icon = *app.ctx_->icon;
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                             int(icon.height), int(icon.width * 4), nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window), pb);
    g_object_unref(pb);
  }
  if (!o.minimizable || !o.maximizable) {
    // The window manager's functions are set on the GDK window once it exists.
    const int functions = GDK_FUNC_ALL | (o.minimizable ? 0 : GDK_FUNC_MINIMIZE) | (o.maximizable ? 0 : GDK_FUNC_MAXIMIZE);
    g_signal_connect(window, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                       gdk_window_set_functions(gtk_widget_get_window(w), GdkWMFunction(GPOINTER_TO_INT(data)));
                     }),
                     GINT_TO_POINTER(functions));
  }
  if (o.transparent) apply_transparency(window, view);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  (void)def;

  windows[o.label] = WindowRec{GTK_WINDOW(window), view};
  auto* label_copy = g_strdup(o.label.c_str());
  g_object_set_data_full(G_OBJECT(window), "vantor-label", label_copy, g_free);

  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     App* a = App::current();
                     const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "vantor-label"));
                     WindowEvent event{WindowEventKind::CloseRequested};
                     if (a && a->window_event_) a->window_event_(*a, label, event);
                     // TRUE keeps the window and stops the other close handlers (state saving).
                     return event.close_prevented ? TRUE : FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     App* a = App::current();
                     const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "vantor-label"));
                     WindowEvent event{WindowEventKind::Focused};
                     if (a && a->window_event_) a->window_event_(*a, label, event);
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     App* a = App::current();
                     const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "vantor-label"));
                     WindowEvent event{WindowEventKind::Unfocused};
                     if (a && a->window_event_) a->window_event_(*a, label, event);
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                     App* a = App::current();
                     if (!a) return;
                     const std::string label = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "vantor-label"));
                     auto& impl = a->impl();
                     impl.windows.erase(label);
                     impl.listeners.drop_window(label);
                     WindowEvent event{WindowEventKind::Destroyed};
                     if (a->window_event_) a->window_event_(*a, label, event);
                     // The last window closing ends the application.
                     if (impl.windows.empty()) a->exit(0);
                   }),
                   nullptr);

  for (auto& plugin : plugins) plugin->on_window_created(app, o.label);

  const std::string uri = std::string(kAppOrigin) + "/" + o.url;
  webkit_web_view_load_uri(view, uri.c_str());
  gtk_widget_show(GTK_WIDGET(view));
  if (o.visible) {
    gtk_widget_show(window);
    if (o.focus) gtk_window_present(GTK_WINDOW(window));
  }
  return {};
}

namespace {

WindowOptions options_from_definition(const context::WindowDefinition& d) {
  WindowOptions o;
  o.label = d.label;
  o.url = d.url;
  o.title = d.title;
  o.width = d.width;
  o.height = d.height;
  o.min_width = d.min_width;
  o.min_height = d.min_height;
  o.resizable = d.resizable;
  o.decorations = d.decorations;
  o.transparent = d.transparent;
  o.center = d.center;
  o.visible = d.visible;
  o.focus = d.focus;
  return o;
}

// Runs fn on the event-loop thread and gives its result.
template <class R>
R on_main(const std::function<R()>& fn) {
  std::optional<R> out;
  App::run_on_main_sync([&] { out.emplace(fn()); });
  return std::move(*out);
}

}  // namespace

Status App::create_main_window() {
  return on_main<Status>([&]() -> Status {
    if (!ctx_ || ctx_->config.windows.empty()) return err("no window definition");
    const auto& def = ctx_->config.windows.front();
    return impl_->build_window(options_from_definition(def), &def);
  });
}

Status App::create_window(const WindowOptions& options) {
  return on_main<Status>([&] { return impl_->build_window(options, nullptr); });
}

bool App::window_exists(const std::string& label) {
  return on_main<bool>([&] { return impl_->windows.count(label) != 0; });
}

std::vector<std::string> App::window_labels() {
  return on_main<std::vector<std::string>>([&] {
    std::vector<std::string> out;
    for (const auto& [label, _] : impl_->windows) out.push_back(label);
    return out;
  });
}

namespace {

Status with_window(App::Impl& impl, const std::string& label, const std::function<void(WindowRec&)>& fn) {
  return on_main<Status>([&]() -> Status {
    auto it = impl.windows.find(label);
    if (it == impl.windows.end()) return err("window not found: " + label);
    fn(it->second);
    return {};
  });
}

}  // namespace

Status App::show_window(const std::string& label) {
  return with_window(*impl_, label, [](WindowRec& w) { gtk_widget_show(GTK_WIDGET(w.window)); });
}

Status App::hide_window(const std::string& label) {
  return with_window(*impl_, label, [](WindowRec& w) { gtk_widget_hide(GTK_WIDGET(w.window)); });
}

Status App::unminimize_window(const std::string& label) {
  return with_window(*impl_, label, [](WindowRec& w) { gtk_window_deiconify(w.window); });
}

Status App::minimize_window(const std::string& label) {
  return with_window(*impl_, label, [](WindowRec& w) { gtk_window_iconify(w.window); });
}

Status App::focus_window(const std::string& label) {
  return with_window(*impl_, label, [](WindowRec& w) {
    gtk_window_present_with_time(w.window, GDK_CURRENT_TIME);
    gtk_widget_grab_focus(GTK_WIDGET(w.webview));
  });
}

Status App::close_window(const std::string& label) {
  return with_window(*impl_, label, [](WindowRec& w) { gtk_window_close(w.window); });
}

Status App::request_user_attention(const std::string& label) {
  return with_window(*impl_, label, [](WindowRec& w) { gtk_window_set_urgency_hint(w.window, TRUE); });
}

Status App::start_dragging(const std::string& label) {
  return with_window(*impl_, label, [](WindowRec& w) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window));
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(w.window, 1, x, y, GDK_CURRENT_TIME);
  });
}

Result<bool> App::window_is_visible(const std::string& label) {
  bool visible = false;
  Status s = with_window(*impl_, label, [&](WindowRec& w) { visible = gtk_widget_is_visible(GTK_WIDGET(w.window)); });
  if (!s) return std::move(s).take_error();
  return visible;
}

Result<bool> App::window_is_focused(const std::string& label) {
  bool focused = false;
  Status s = with_window(*impl_, label, [&](WindowRec& w) { focused = gtk_window_is_active(w.window); });
  if (!s) return std::move(s).take_error();
  return focused;
}

Status App::eval(const std::string& label, const std::string& script) {
  return with_window(*impl_, label, [&](WindowRec& w) {
    webkit_web_view_evaluate_javascript(w.webview, script.c_str(), gssize(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

void* App::native_window(const std::string& label) {
  auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? nullptr : it->second.window;
}

void* App::native_webview(const std::string& label) {
  auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? nullptr : it->second.webview;
}

std::string App::label_of_webview(const void* webview) const {
  for (const auto& [label, w] : impl_->windows) {
    if (w.webview == webview) return label;
  }
  return {};
}

// ---------------------------------------------------------------- events

void App::Impl::deliver_to_pages(const std::string& event, const Json& payload,
                                 const std::optional<std::string>& only_label) {
  const auto ids_by_window = listeners.page_ids_for(event, only_label);
  if (ids_by_window.empty()) return;
  const std::string payload_json = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  for (const auto& [label, ids] : ids_by_window) {
    // A window that closed since the listener was registered simply misses it.
    (void)app.eval(label, event_delivery_script(event, payload_json, ids.dump()));
  }
}

void App::emit(const std::string& event, const Json& payload) {
  std::vector<EventHandler> natives = impl_->listeners.native_for(event);
  run_on_main([this, natives = std::move(natives), event, payload] {
    for (const auto& h : natives) h(payload);
    impl_->deliver_to_pages(event, payload, std::nullopt);
  });
}

void App::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  run_on_main([this, label, event, payload] { impl_->deliver_to_pages(event, payload, label); });
}

uint64_t App::listen(const std::string& event, EventHandler handler) {
  return impl_->listeners.add_native(event, std::move(handler));
}

void App::unlisten(uint64_t id) { impl_->listeners.remove_native(id); }

uint64_t listen_from_page(App& app, const std::string& window, const std::string& event, const Json& target) {
  return app.impl().listeners.add_page(window, event, target);
}

bool unlisten_from_page(App& app, const std::string& window, uint64_t id, const std::optional<std::string>& event) {
  return app.impl().listeners.remove_page(window, id, event);
}

void App::dispatch_menu_event(const std::string& id) {
  auto handle = [this, id] {
    if (menu_event_) menu_event_(*this, id);
  };
  // Behind the turns already waiting, from the moment of the click.
  if (on_main_thread() && turns_held()) {
    take_turn(std::move(handle));
    return;
  }
  run_on_main([this, handle = std::move(handle)] { take_turn(handle); });
}

// ---------------------------------------------------------------- lifecycle

namespace {

void cleanup_on_loop(App::Impl& impl) {
  if (App::on_main_thread()) {
    impl.run_cleanups();
  } else {
    App::run_on_main_sync([&] { impl.run_cleanups(); });
  }
}

}  // namespace

void App::exit(int code) {
  cleanup_on_loop(*impl_);
  if (impl_->on_run_event) impl_->on_run_event(*this, RunEventKind::Exit);
  std::fflush(nullptr);
  // Detached threads may still run: end without static destructors.
  _exit(code);
}

void App::restart() {
  cleanup_on_loop(*impl_);
  // The path recorded at start-up: after an upgrade /proc/self/exe names a deleted file.
  std::string exe = impl_->exe_path;
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && appimage[0] == '/') exe = appimage;
  std::vector<char*> argv;
  argv.push_back(exe.data());
  for (size_t i = 1; i < impl_->argv.size(); ++i) argv.push_back(impl_->argv[i].data());
  argv.push_back(nullptr);
  GError* error = nullptr;
  // Without G_SPAWN_LEAVE_DESCRIPTORS_OPEN the child keeps only 0, 1 and 2; without
  // G_SPAWN_DO_NOT_REAP_CHILD it is started through an intermediate process, so it
  // outlives this one as nobody's zombie.
  if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
    std::fprintf(stderr, "failed to restart: %s\n", error ? error->message : "unknown error");
    g_clear_error(&error);
  }
  if (impl_->on_run_event) impl_->on_run_event(*this, RunEventKind::Exit);
  std::fflush(nullptr);
  _exit(0);
}

// ---------------------------------------------------------------- run

namespace {

void serve_app_scheme(WebKitURISchemeRequest* request, gpointer) {
  App* app = App::current();
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const auto& ctx = app->context();
  HttpResponse r = serve_asset(ctx.assets, ctx.config.security.csp, uri ? uri : "", kAppOrigin,
                               !ctx.config.security.dangerous_disable_asset_csp_modification);
  ipc_finish_request(request, std::move(r));
}

}  // namespace

void pool_worker(gpointer data, gpointer) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  delete fn;
}

namespace {

std::string read_exe_path() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, size_t(n));
}

}  // namespace

std::string App::executable_path() const { return impl_->exe_path.empty() ? read_exe_path() : impl_->exe_path; }

void App::run(context::AppContext ctx, RunEventHandler on_run_event) {
  g_current = this;
  g_main_thread = std::this_thread::get_id();
  ctx_ = std::make_unique<context::AppContext>(std::move(ctx));
  impl_->on_run_event = std::move(on_run_event);
  impl_->exe_path = read_exe_path();
  if (impl_->invoke_key.empty()) {
    if (sodium_init() < 0) panic("no random bytes from the operating system");
    unsigned char raw[16];
    randombytes_buf(raw, sizeof raw);
    impl_->invoke_key = z85_encode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
  }

  if (!gtk_init_check(nullptr, nullptr)) panic("failed to build the application: no display");

  // One web context for every window: our own origin, the IPC scheme, persistent storage.
  WebKitWebsiteDataManager* data_manager = nullptr;
  if (auto dir = app_data_dir()) {
    const std::string base = (*dir / "webview").string();
    const std::string cache = (*dir / "webview-cache").string();
    data_manager = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                                   cache.c_str(), nullptr);
  }
  impl_->web_context = data_manager ? webkit_web_context_new_with_website_data_manager(data_manager)
                                    : webkit_web_context_new();
  if (data_manager) g_object_unref(data_manager);
  // The extension that carries large file bytes to the page, where it is built or installed;
  // without it they travel as text.
  if (auto extensions = web_extension_dir(impl_->exe_path)) {
    webkit_web_context_set_web_extensions_directory(impl_->web_context, extensions->c_str());
  }
  // WebKit's default cache model: the document-viewer one keeps no memory cache, and a page
  // of many scripts and styles then loads about twice as slowly, for no idle-memory gain.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
  webkit_web_context_register_uri_scheme(impl_->web_context, std::string(kAppScheme).c_str(), serve_app_scheme,
                                         nullptr, nullptr);
  webkit_web_context_register_uri_scheme(impl_->web_context, "ipc", ipc_handle_request, nullptr, nullptr);

  for (auto& plugin : impl_->plugins) plugin->initialize(*this);
  ipc_configure(*this, impl_->invoke_key, &command_);

  run_on_main([this] {
    if (!ctx_->config.windows.empty() && ctx_->config.windows.front().create) {
      if (Status s = create_main_window(); !s) panic("failed to set up the application: " + s.error());
    }
    if (setup_) {
      if (Status s = setup_(*this); !s) panic("failed to set up the application: " + s.error());
    }
    if (impl_->on_run_event) impl_->on_run_event(*this, RunEventKind::Ready);
  });
  gtk_main();
  exit(0);
}

void record_argv(App& app, int argc, char** argv) {
  app.impl().argv.assign(argv, argv + argc);
}

}  // namespace vantor::fw

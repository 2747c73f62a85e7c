// The application's windows: creation, labels, webviews and window events.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/app_impl.hpp"
#include "framework/asset_protocol.hpp"
#include "framework/bridge.hpp"
#include "framework/ipc.hpp"

namespace vantor::fw {

namespace {

// The window's label, kept on the GtkWindow for its signal handlers.
constexpr const char* kLabelKey = "fw-window-label";

// Uses an RGBA visual only if the screen offers one. App-paintable keeps GTK from painting the
// window background, and the webview's background is made fully clear.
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
  // Returning FALSE lets WebKit decide as usual, so navigation and new-window decisions pass
  // untouched.
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  // The window's own top-level document may be one of our pages.
  if (webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
  const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
  const std::string scheme = std::string(kAppScheme) + ":";
  if (uri == nullptr || g_ascii_strncasecmp(uri, scheme.c_str(), scheme.size()) != 0) return FALSE;
  webkit_policy_decision_ignore(decision);
  App* app = App::current();
  // The handler gets the refused frame's address and the top page's address, or an empty string
  // when the view has none.
  if (app && app->impl().frame_refused) {
    const char* top = webkit_web_view_get_uri(view);
    app->impl().frame_refused(*app, uri, top ? top : "");
  }
  // TRUE tells WebKit the decision was handled here.
  return TRUE;
}

}  // namespace

// A new document in the webview: what the page before it listened to goes with it, and its
// calls still waiting are told apart from those of the new page.
void App::Impl::page_committed(WebKitWebView* view) {
  // Every window whose webview matches gets a number from the one counter shared by all windows.
  // For example, two commits in window A and then one in window B give pages 1, 2 and 3, so no two
  // loads share a number. Its page listeners are dropped.
  for (auto& [label, rec] : windows) {
    if (rec.webview != view) continue;
    rec.page = ++last_page;
    listeners.drop_window(label);
  }
}

Status App::Impl::build_window(const WindowOptions& o, const context::WindowDefinition* def) {
  // A duplicate label is refused before any GTK or WebKit object is made.
  if (windows.count(o.label) != 0) return err("a window with the label " + o.label + " already exists");

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // The bridge and its key reach only the top frame of pages of our own origin.
  const std::string pattern = std::string(kAppOrigin) + "/*";
  const char* allow[] = {pattern.c_str(), nullptr};
  const std::string script = bridge_script(invoke_key, o.label, o.label);
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  // The content manager keeps its own reference to the script, so this one can go.
  webkit_user_script_unref(us);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                            "user-content-manager", ucm, nullptr));
  // JSON calls come as messages answered by the message's reply; the handler is told its webview.
  const std::string handler_name(kIpcMessageHandler);
  // The detailed signal name picks out the one handler. The view is the user data, so the IPC code
  // knows which window a message came from.
  g_signal_connect(ucm, ("script-message-with-reply-received::" + handler_name).c_str(),
                   G_CALLBACK(ipc_handle_message), view);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, handler_name.c_str(), nullptr);
  // The webview holds the content manager from here on.
  g_object_unref(ucm);
  g_signal_connect(view, "decide-policy", G_CALLBACK(refuse_framed_app_page), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer) {
                     App* a = App::current();
                     // Each committed load gets a new page number and loses its listeners.
                     if (a && event == WEBKIT_LOAD_COMMITTED) a->impl().page_committed(v);
                   }),
                   nullptr);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // Developer tools and swipe navigation are off; page scripts may use the clipboard.
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), o.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), int(o.width), int(o.height));
  // Hints are set only if either minimum is given; the missing one becomes 0. For example,
  // min_width 400 alone gives a minimum of 400 by 0.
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
    // The pixbuf is read as 8-bit RGBA rows of width × 4 bytes, for example 1024 bytes per row for
    // a 256-pixel icon.
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                             int(icon.height), int(icon.width * 4), nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window), pb);
    g_object_unref(pb);
  }
  if (!o.minimizable || !o.maximizable) {
    // The window manager's functions are set on the GDK window once it exists.
    const int functions = GDK_FUNC_ALL | (o.minimizable ? 0 : GDK_FUNC_MINIMIZE) | (o.maximizable ? 0 : GDK_FUNC_MAXIMIZE);
    // The GDK window exists only once the widget is realized, so the functions wait for that
    // signal; the int travels in the pointer.
    g_signal_connect(window, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                       gdk_window_set_functions(gtk_widget_get_window(w), GdkWMFunction(GPOINTER_TO_INT(data)));
                     }),
                     GINT_TO_POINTER(functions));
  }
  if (o.transparent) apply_transparency(window, view);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  (void)def;

  // The page stays 0 until the first load commits.
  windows[o.label] = WindowRec{GTK_WINDOW(window), view};
  auto* label_copy = g_strdup(o.label.c_str());
  // The window owns the copy and frees it with g_free; the signal handlers below read the label
  // from it.
  g_object_set_data_full(G_OBJECT(window), kLabelKey, label_copy, g_free);

  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     App* a = App::current();
                     const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(w), kLabelKey));
                     WindowEvent event{WindowEventKind::CloseRequested};
                     // The window-event handler may set close_prevented to keep the window open.
                     if (a && a->window_event_) a->window_event_(*a, label, event);
                     // TRUE keeps the window and stops the other close handlers (state saving).
                     return event.close_prevented ? TRUE : FALSE;
                   }),
                   nullptr);
  // Focus in and out: one handler, the event's kind in its data.
  auto on_focus = +[](GtkWidget* w, GdkEvent*, gpointer kind) -> gboolean {
    App* a = App::current();
    const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(w), kLabelKey));
    // The kind travels in the signal's data.
    WindowEvent event{static_cast<WindowEventKind>(GPOINTER_TO_INT(kind))};
    if (a && a->window_event_) a->window_event_(*a, label, event);
    // FALSE lets GTK's own focus handling go on.
    return FALSE;
  };
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus),
                   GINT_TO_POINTER(static_cast<int>(WindowEventKind::Focused)));
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus),
                   GINT_TO_POINTER(static_cast<int>(WindowEventKind::Unfocused)));
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                     App* a = App::current();
                     if (!a) return;
                     // The label is copied first, because erasing the record must not leave it
                     // dangling.
                     const std::string label = static_cast<const char*>(g_object_get_data(G_OBJECT(w), kLabelKey));
                     auto& impl = a->impl();
                     // The record and the listeners go before the event, so a handler already sees
                     // the window as gone.
                     impl.windows.erase(label);
                     impl.listeners.drop_window(label);
                     WindowEvent event{WindowEventKind::Destroyed};
                     if (a->window_event_) a->window_event_(*a, label, event);
                     // The last window closing ends the application.
                     if (impl.windows.empty()) a->exit(0);
                   }),
                   nullptr);

  // Plugins learn of the window before its page starts loading.
  for (auto& plugin : plugins) plugin->on_window_created(app, o.label);

  const std::string uri = std::string(kAppOrigin) + "/" + o.url;
  webkit_web_view_load_uri(view, uri.c_str());
  gtk_widget_show(GTK_WIDGET(view));
  // The webview is always shown. The window shows only if visible, and focus is honoured only for
  // a visible window.
  if (o.visible) {
    gtk_widget_show(window);
    if (o.focus) gtk_window_present(GTK_WINDOW(window));
  }
  return {};
}

namespace {

WindowOptions options_from_definition(const context::WindowDefinition& d) {
  // Fields not copied here keep the defaults of WindowOptions.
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
  // The optional allows an R with no default constructor. run_on_main_sync returns only after fn
  // ran, or runs it inline on the loop thread, so out is always set.
  std::optional<R> out;
  App::run_on_main_sync([&] { out.emplace(fn()); });
  return std::move(*out);
}

}  // namespace

Status App::create_main_window() {
  return on_main<Status>([&]() -> Status {
    // A missing context or an empty window list gives an error instead of a window.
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
    // Labels come out in std::map order, sorted.
    for (const auto& [label, _] : impl_->windows) out.push_back(label);
    return out;
  });
}

namespace {

Status with_window(App::Impl& impl, const std::string& label, const std::function<void(WindowRec&)>& fn) {
  // fn runs only if the label is found, on the loop thread; otherwise the error names the label.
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
    // Focus goes to the webview so keystrokes reach the page.
    gtk_window_present_with_time(w.window, GDK_CURRENT_TIME);
    gtk_widget_grab_focus(GTK_WIDGET(w.webview));
  });
}

Status App::close_window(const std::string& label) {
  // This acts like the title bar's close button, so the CloseRequested handler can still keep the
  // window.
  return with_window(*impl_, label, [](WindowRec& w) { gtk_window_close(w.window); });
}

Status App::request_user_attention(const std::string& label) {
  // The urgency hint asks the window manager to draw attention to the window.
  return with_window(*impl_, label, [](WindowRec& w) { gtk_window_set_urgency_hint(w.window, TRUE); });
}

Status App::start_dragging(const std::string& label) {
  return with_window(*impl_, label, [](WindowRec& w) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window));
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    // With no pointer nothing happens, yet the call still reports success.
    if (!pointer) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // The pointer position is in root coordinates, and the move acts as if button 1 is held.
    gtk_window_begin_move_drag(w.window, 1, x, y, GDK_CURRENT_TIME);
  });
}

Result<bool> App::window_is_visible(const std::string& label) {
  bool visible = false;
  Status s = with_window(*impl_, label, [&](WindowRec& w) { visible = gtk_widget_is_visible(GTK_WIDGET(w.window)); });
  // A missing window gives the lookup's error instead of a value.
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
    // No callback is given, so the script's result and errors are not reported; the Status tells
    // only whether the window exists.
    webkit_web_view_evaluate_javascript(w.webview, script.c_str(), gssize(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

void* App::native_window(const std::string& label) {
  // This reads the map without going to the loop thread, so it is only for callers already on it.
  // An unknown label gives null.
  auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? nullptr : it->second.window;
}

void* App::native_webview(const std::string& label) {
  auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? nullptr : it->second.webview;
}

std::string App::label_of_webview(const void* webview) const {
  for (const auto& [label, w] : impl_->windows) {
    // A linear scan over all windows; an unknown webview gives an empty label.
    if (w.webview == webview) return label;
  }
  return {};
}

uint64_t App::page_of_webview(const void* webview) const {
  for (const auto& [label, w] : impl_->windows) {
    if (w.webview == webview) return w.page;
  }
  // Page numbers start at 1, so 0 means no such webview or no committed load yet.
  return 0;
}

}  // namespace vantor::fw

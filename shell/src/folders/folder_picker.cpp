/*
 * Lets the user choose a folder and adds it to the allowed roots. pick_folder calls choose_folder,
 * which first gets the calling window's handle on the main thread (an X11 id, or an exported
 * Wayland handle) and then asks the desktop portal's file chooser over a private bus connection.
 * That connection is driven by a private main context, iterated only by the calling thread while
 * it waits for the Request's Response signal. Only when the portal reports itself unavailable is
 * the toolkit's own dialog shown instead. The exported Wayland handle is released afterwards,
 * whichever path ran. accept_picked_folder then validates the choice, adds it to the roots if it
 * is new, and persists them.
 */
#include "src/folders/folder_picker.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>

#include "src/folders/path_text.hpp"
#include "src/native_log.hpp"
#include "src/utf8_text.hpp"

// Last: the X11 headers define macros such as None and Status.
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace vantor {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kFileChooser = "org.freedesktop.portal.FileChooser";
constexpr std::string_view kArea = "folder-picker";

// Pushes a fresh main context as this thread's default for the scope, so the
// bus's callbacks run only while this thread iterates it.
class ThreadContext {
 public:
  // The destructor pops before it unrefs, so the pushed context is still alive while it is taken
  // off this thread's stack.
  ThreadContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~ThreadContext() {
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  GMainContext* get() const { return context_; }

 private:
  GMainContext* context_;
};

// Shared by on_response and on_portal_vanished through a pointer. `answered` lets only the first
// of the two count. A response left at 2 never counts as a choice, because only 0 does.
struct PortalWait {
  GMainLoop* loop = nullptr;
  std::string portal_owner;  // unique name: answers from anyone else are ignored
  bool answered = false;
  guint32 response = 2;
  std::string path;
};

void on_response(GDBusConnection*, const char* sender, const char*, const char*, const char*,
                 GVariant* parameters, gpointer data) {
  auto* wait = static_cast<PortalWait*>(data);
  // Signals are dispatched only while the loop runs, and by then portal_owner is set. So a
  // Response from any other bus name is dropped, including one that reaches the expected object
  // path.
  if (wait->answered || sender == nullptr || wait->portal_owner != sender) return;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
  guint32 response = 2;
  g_autoptr(GVariant) results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &response, &results);
  wait->answered = true;
  wait->response = response;
  g_autofree const char** uris = nullptr;
  // Only the first URI is used. A URI that g_filename_from_uri cannot turn into a local path
  // leaves `path` empty, and the outcome then becomes Cancelled.
  if (response == 0 && g_variant_lookup(results, "uris", "^a&s", &uris) && uris && uris[0]) {
    g_autofree char* path = g_filename_from_uri(uris[0], nullptr, nullptr);
    if (path) wait->path = path;
  }
  g_main_loop_quit(wait->loop);
}

// Reached when the watched portal name loses its owner. The wait ends with response 2, so the
// caller sees a cancellation rather than waiting forever.
void on_portal_vanished(GDBusConnection*, const char*, gpointer data) {
  auto* wait = static_cast<PortalWait*>(data);
  if (wait->answered) return;
  wait->answered = true;
  wait->response = 2;
  g_main_loop_quit(wait->loop);
}

// The object path the portal will use for the request. For example, unique name ":1.42" and token
// "vantor4321_1" give "/org/freedesktop/portal/desktop/request/1_42/vantor4321_1".
std::string request_path(GDBusConnection* bus, const std::string& token) {
  std::string sender = g_dbus_connection_get_unique_name(bus) + 1;  // without the ':'
  std::replace(sender.begin(), sender.end(), '.', '_');
  return "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
}

// Any failure, or a value that is not a uint32, yields 0, which fails the version check in
// choose_folder_with_portal.
guint32 chooser_version(GDBusConnection* bus) {
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kFileChooser, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      -1, nullptr, nullptr);
  if (!reply) return 0;
  g_autoptr(GVariant) value = nullptr;
  g_variant_get(reply, "(v)", &value);
  return g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(value) : 0;
}

// An empty result, from a failed call, keeps the wait loop from running at all.
std::string name_owner(GDBusConnection* bus, const char* name) {
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!reply) return {};
  const char* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  return owner;
}

// ---- The calling window's handle for the portal.

struct ParentWindow {
  std::string handle;  // "" when there is none
  // Holds a reference taken in find_parent. release_parent unexports the handle and drops that
  // reference.
  GdkWindow* exported = nullptr;  // a Wayland window whose handle we exported
};

#ifdef GDK_WINDOWING_WAYLAND
// The promise can be set only once, so `set` guards it. Each callback registration owns a heap
// copy of the shared_ptr, freed by free_wayland_export. This keeps the state alive even if the
// export arrives after find_parent stopped waiting.
struct WaylandExport {
  std::promise<std::string> handle;
  std::atomic<bool> set{false};
};
void on_wayland_exported(GdkWindow*, const char* handle, gpointer data) {
  auto* exp = static_cast<std::shared_ptr<WaylandExport>*>(data);
  if (!(*exp)->set.exchange(true)) (*exp)->handle.set_value(std::string("wayland:") + handle);
}
void free_wayland_export(gpointer data) { delete static_cast<std::shared_ptr<WaylandExport>*>(data); }
#endif

// The GTK work runs on the main thread. The Wayland export is then awaited here for at most 2
// seconds. On a timeout the handle stays empty but `exported` is still set, so release_parent
// still unexports.
ParentWindow find_parent(const FolderPickerHost& host) {
  ParentWindow parent;
  if (!host.run_on_main_sync || !host.native_window) return parent;
#ifdef GDK_WINDOWING_WAYLAND
  auto wayland = std::make_shared<WaylandExport>();
  bool waiting = false;
#endif
  host.run_on_main_sync([&] {
    auto* window = static_cast<GtkWidget*>(host.native_window());
    if (window == nullptr) return;
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    if (gdk_window == nullptr) return;
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_WINDOW(gdk_window)) {
      char buf[32];
      // For example, XID 0x3a00007 gives "x11:3a00007".
      std::snprintf(buf, sizeof buf, "x11:%lx", static_cast<unsigned long>(GDK_WINDOW_XID(gdk_window)));
      parent.handle = buf;
      return;
    }
#endif
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_WINDOW(gdk_window) &&
        gdk_wayland_window_export_handle(gdk_window, on_wayland_exported,
                                         new std::shared_ptr<WaylandExport>(wayland),
                                         free_wayland_export)) {
      parent.exported = GDK_WINDOW(g_object_ref(gdk_window));
      waiting = true;
    }
#endif
  });
#ifdef GDK_WINDOWING_WAYLAND
  if (waiting) {
    auto handle = wayland->handle.get_future();
    if (handle.wait_for(std::chrono::seconds(2)) == std::future_status::ready) parent.handle = handle.get();
  }
#endif
  return parent;
}

// A no-op unless a Wayland handle was exported. The unexport is skipped for a window already
// destroyed, while the reference is dropped either way, on the main thread.
void release_parent(const FolderPickerHost& host, ParentWindow& parent) {
  if (parent.exported == nullptr) return;
  GdkWindow* window = std::exchange(parent.exported, nullptr);
  host.run_on_main_sync([window] {
#ifdef GDK_WINDOWING_WAYLAND
    if (!gdk_window_is_destroyed(window)) gdk_wayland_window_unexport_handle(window);
#endif
    g_object_unref(window);
  });
}

// ---- The toolkit's own chooser, when no portal answers.

struct GtkPick {
  std::promise<std::optional<std::string>> done;
};

// Takes ownership of the GtkPick. The dialog's own reference is dropped from an idle callback
// rather than here, while the dialog is still emitting this signal.
void on_gtk_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<GtkPick> pick(static_cast<GtkPick*>(data));
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    g_autofree char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (path) chosen = path;
  }
  // Released once the dialog's own response handling has finished.
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, [](gpointer d) -> gboolean {
    g_object_unref(d);
    return G_SOURCE_REMOVE;
  }, dialog, nullptr);
  pick->done.set_value(std::move(chosen));
}

// Blocks the calling thread on the future until the dialog answers on the main loop. When no
// display exists, the dialog is never shown and no callback will own `pick`, so it is deleted
// here.
std::optional<std::string> choose_folder_with_gtk(const FolderPickerHost& host, const std::string& title) {
  if (!host.run_on_main_sync) return std::nullopt;
  auto* pick = new GtkPick;
  auto answer = pick->done.get_future();
  bool shown = false;
  host.run_on_main_sync([&] {
    if (gdk_display_get_default() == nullptr) return;
    GtkWindow* parent = host.native_window ? static_cast<GtkWindow*>(host.native_window()) : nullptr;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), parent != nullptr);
    g_signal_connect(chooser, "response", G_CALLBACK(on_gtk_response), pick);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    shown = true;
  });
  if (!shown) {
    delete pick;
    return std::nullopt;
  }
  return answer.get();
}

}  // namespace

ChooserResult choose_folder_with_portal(const std::string& parent_window, const std::string& title) {
  const ThreadContext context;
  g_autoptr(GError) error = nullptr;
  g_autofree char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  // Without a session bus address or connection, the default result goes back and nothing is
  // shown.
  if (address == nullptr) return {};
  // A connection of our own: nothing else shares its unique name or its signals.
  g_autoptr(GDBusConnection) bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) return {};
  // Closing this private connection then never ends the process.
  g_dbus_connection_set_exit_on_close(bus, FALSE);

  // Folder choice came with version 3 of the interface; older ones would offer files.
  if (chooser_version(bus) < 3) {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    return {};
  }

  static std::atomic<unsigned> counter{0};
  // Tokens are unique within the process, through the counter, and carry the process id, e.g.
  // "vantor4321_2" on the second call.
  const std::string token = "vantor" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
  g_autoptr(GMainLoop) loop = g_main_loop_new(context.get(), FALSE);
  PortalWait wait;
  wait.loop = loop;
  std::string expected = request_path(bus, token);
  // Subscribing before OpenFile is called means a Response sent right after the call returns is
  // not missed.
  guint subscription = g_dbus_connection_signal_subscribe(
      bus, nullptr, "org.freedesktop.portal.Request", "Response", expected.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_response, &wait, nullptr);

  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "directory", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
  g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, kPortalName, kPortalPath, kFileChooser, "OpenFile",
      g_variant_new("(ssa{sv})", parent_window.c_str(), title.c_str(), &options),
      G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);

  ChooserResult result;
  if (reply != nullptr) {
    const char* handle = nullptr;
    g_variant_get(reply, "(&o)", &handle);
    // When the returned handle differs, the subscription moves to it before the loop first runs,
    // so no Response to it has been dispatched yet.
    if (expected != handle) {  // a portal that names its requests itself
      g_dbus_connection_signal_unsubscribe(bus, subscription);
      expected = handle;
      subscription = g_dbus_connection_signal_subscribe(
          bus, nullptr, "org.freedesktop.portal.Request", "Response", expected.c_str(), nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE, on_response, &wait, nullptr);
    }
    wait.portal_owner = name_owner(bus, kPortalName);
    // A portal that goes away mid-dialog ends the wait as a cancellation.
    const guint watch = g_bus_watch_name_on_connection(bus, kPortalName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                       nullptr, on_portal_vanished, &wait, nullptr);
    // With no known owner the loop never runs, the response stays 2, and the result is Cancelled.
    if (!wait.portal_owner.empty()) g_main_loop_run(loop);
    g_bus_unwatch_name(watch);
    result.outcome = wait.response == 0 && !wait.path.empty() ? ChooserOutcome::Chosen
                                                               : ChooserOutcome::Cancelled;
    result.path = std::move(wait.path);
  }
  g_dbus_connection_signal_unsubscribe(bus, subscription);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  // Let queued callbacks of this context run down before it goes.
  while (g_main_context_iteration(context.get(), FALSE)) {
  }
  return result;
}

// A portal cancellation returns nothing without falling back. Only an Unavailable outcome shows
// the toolkit's dialog.
std::optional<std::string> choose_folder(const FolderPickerHost& host, const std::string& title) {
  ParentWindow parent = find_parent(host);
  ChooserResult result = choose_folder_with_portal(parent.handle, title);
  std::optional<std::string> chosen;
  if (result.outcome == ChooserOutcome::Chosen) {
    chosen = std::move(result.path);
  } else if (result.outcome == ChooserOutcome::Unavailable) {
    chosen = choose_folder_with_gtk(host, title);
  }
  release_parent(host, parent);
  return chosen;
}

// Runs inside a roots-change session. The folder is added only if validate_folder accepts it and
// no root has the same components, and the roots are persisted when a roots file exists. The UTF-8
// text is returned whether or not it was approved; only the log entry differs.
std::string accept_picked_folder(AllowedFolderRootsState& state, const std::string& chosen) {
  const std::string text = utf8::to_valid(chosen);
  bool approved = false;
  if (auto session = begin_roots_change(state)) {
    if (auto canonical = validate_folder(text)) {
      bool present = false;
      for (const auto& r : state.roots) present = present || same_components(r, *canonical);
      if (!present) state.roots.push_back(*canonical);
      // The chooser neither sets nor clears the migrated flag.
      if (session->roots_file) persist_allowed_roots(*session->roots_file, state.roots, session->migrated);
      approved = true;
    }
  }
  if (approved) {
    append_native_log("info", kArea, "Folder picker approved root", text);
  } else {
    append_native_log("warn", kArea, "Folder picker returned an inaccessible root", text);
  }
  return text;
}

// A cancelled or unavailable choice is logged and yields nullopt, leaving the roots untouched.
std::optional<std::string> pick_folder(const FolderPickerHost& host, AllowedFolderRootsState& state) {
  append_native_log("info", kArea, "Opening folder picker");
  auto chosen = choose_folder(host, std::string(kFolderPickerTitle));
  if (!chosen) {
    append_native_log("info", kArea, "Folder picker cancelled");
    return std::nullopt;
  }
  return accept_picked_folder(state, *chosen);
}

}  // namespace vantor

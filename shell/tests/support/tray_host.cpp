/*
 * Stands in for the desktop's StatusNotifierWatcher on a given bus. The constructor starts a
 * thread that connects, exports the watcher object, claims the well-known name and then runs its
 * own GLib main loop, and the constructor waits until that setup has succeeded or failed.
 * Registrations handled on that loop are appended under the mutex and signalled through the
 * condition variable, where wait_for_item picks them up. Queries and clicks run as blocking calls
 * from the test's thread on the same connection. The destructor releases the name, quits the loop
 * from inside its context and joins.
 */
#include "support/tray_host.hpp"

#include <gio/gio.h>

#include <cstdio>
#include <stdexcept>

namespace vantor::test {
namespace {

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Owns one call's reply and unrefs it at scope end; the reply is null when the call failed.
struct Call {
  GVariant* reply = nullptr;
  explicit Call(GVariant* r) : reply(r) {}
  ~Call() {
    if (reply) g_variant_unref(reply);
  }
};

// Gives the reply, or null on any error; the caller owns a non-null reply, which Call wraps.
GVariant* call(GDBusConnection* c, const std::string& dest, const std::string& path, const char* iface,
               const char* method, GVariant* args, const char* reply_type) {
  // A generous deadline: a loaded machine can keep the shell's loop busy for seconds.
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(c, dest.c_str(), path.c_str(), iface, method, args,
                                                reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, &error);
  // The bus's own answers about names gone are expected; the shell's are worth seeing.
  if (error && dest != "org.freedesktop.DBus") {
    std::fprintf(stderr, "tray host: %s.%s on %s failed: %s\n", iface, method, dest.c_str(), error->message);
  }
  if (error) g_error_free(error);
  return reply;
}

}  // namespace

// serve() sets ready_ after the name request, whether or not it worked. On failure serve() skips
// the loop and finishes its teardown, so the thread is joined before the exception is thrown.
TrayHost::TrayHost(const std::string& bus_address) : address_(bus_address) {
  thread_ = std::thread([this] { serve(); });
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return ready_; });
  if (!failure_.empty()) {
    lock.unlock();
    thread_.join();
    throw std::runtime_error(failure_);
  }
}

TrayHost::~TrayHost() {
  if (connection_) {
    Call released(call(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "ReleaseName", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), "(u)"));
  }
  // The quit is queued onto the serving thread's own context, so it runs on the loop's thread;
  // once the loop returns, serve() unregisters the object and closes the connection.
  g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }, loop_);
  thread_.join();
}

void TrayHost::serve() {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  // Making the new context the thread default before connecting ties the connection's callbacks to
  // this thread's loop.
  g_main_context_push_thread_default(context_);
  GError* error = nullptr;
  connection_ = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  guint object = 0;
  if (connection_) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    // Records only RegisterStatusNotifierItem calls, yet gives an empty reply to every method.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
           GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
          auto* host = static_cast<TrayHost*>(self);
          if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const gchar* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            // An argument starting with a slash is an object path, so the caller's unique name
            // becomes the bus name. Otherwise the argument is the bus name, with the path
            // /StatusNotifierItem: ":1.42" calling with "/tray" gives {":1.42", "/tray"}.
            TrayItemRef ref = service[0] == '/' ? TrayItemRef{sender, service}
                                                : TrayItemRef{service, "/StatusNotifierItem"};
            {
              std::lock_guard lock(host->mutex_);
              host->registered_.push_back(ref);
            }
            host->changed_.notify_all();
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
           gpointer self) -> GVariant* {
          auto* host = static_cast<TrayHost*>(self);
          if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
          if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
          // Any other property, in practice RegisteredStatusNotifierItems, lists each item's bus
          // name and path joined with no separator.
          GVariantBuilder b;
          g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
          std::lock_guard lock(host->mutex_);
          for (const auto& r : host->registered_) g_variant_builder_add(&b, "s", (r.bus_name + r.path).c_str());
          return g_variant_builder_end(&b);
        },
        nullptr,
        {}};
    object = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                               this, nullptr, &error);
    g_dbus_node_info_unref(node);
  }
  if (object != 0) {
    // With queueing off, any result other than 1, meaning primary owner, shows the name is held
    // elsewhere, and a failed call leaves result at 0.
    Call owned(call(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* do not queue */),
                    "(u)"));
    guint32 result = 0;
    if (owned.reply) g_variant_get(owned.reply, "(u)", &result);
    if (result != 1) failure_ = "the watcher name is taken";
  } else {
    failure_ = error ? error->message : "cannot serve the watcher";
  }
  g_clear_error(&error);
  {
    std::lock_guard lock(mutex_);
    ready_ = true;
  }
  changed_.notify_all();
  // The loop runs only after a successful setup; on failure control falls straight to teardown.
  if (failure_.empty()) g_main_loop_run(loop_);
  if (object != 0) g_dbus_connection_unregister_object(connection_, object);
  if (connection_) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    connection_ = nullptr;
  }
  g_main_context_pop_thread_default(context_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

pid_t TrayHost::pid_of(const std::string& bus_name) {
  Call r(call(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
              "GetConnectionUnixProcessID", g_variant_new("(s)", bus_name.c_str()), "(u)"));
  guint32 pid = 0;
  if (r.reply) g_variant_get(r.reply, "(u)", &pid);
  return pid_t(pid);
}

// Each pass waits for registrations past those already looked at and copies them out under the
// lock. It then asks the bus for each one's process ID without the lock, so the serving thread can
// keep recording. Gives the first item whose process ID matches, or nothing once the deadline
// passes.
std::optional<TrayItemRef> TrayHost::wait_for_item(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t seen = 0;
  while (true) {
    std::vector<TrayItemRef> fresh;
    {
      std::unique_lock lock(mutex_);
      // wait_until returns at the deadline even when nothing new arrived, and the deadline check
      // below then ends the loop.
      changed_.wait_until(lock, deadline, [&] { return registered_.size() > seen; });
      fresh.assign(registered_.begin() + long(seen), registered_.end());
      seen = registered_.size();
    }
    for (const auto& r : fresh) {
      // A failed lookup gives pid 0, which matches no test process.
      if (pid_of(r.bus_name) == pid) return r;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
  }
}

std::map<std::string, std::string> TrayHost::properties(const TrayItemRef& item) {
  std::map<std::string, std::string> out;
  Call r(call(connection_, item.bus_name, item.path, "org.freedesktop.DBus.Properties", "GetAll",
              g_variant_new("(s)", "org.kde.StatusNotifierItem"), "(a{sv})"));
  if (!r.reply) return out;
  GVariantIter* iter = nullptr;
  g_variant_get(r.reply, "(a{sv})", &iter);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_loop(iter, "{&sv}", &key, &value)) {
    // Only string and object-path values are kept; values of any other type are skipped.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
      out[key] = g_variant_get_string(value, nullptr);
    }
  }
  g_variant_iter_free(iter);
  return out;
}

std::optional<std::string> TrayHost::menu_path(const TrayItemRef& item) {
  auto props = properties(item);
  auto it = props.find("Menu");
  if (it == props.end()) return std::nullopt;
  return it->second;
}

std::vector<TrayMenuEntry> TrayHost::menu(const TrayItemRef& item) {
  std::vector<TrayMenuEntry> out;
  auto path = menu_path(item);
  if (!path) return out;
  GVariantBuilder names;
  g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
  // Asks for the whole tree from the root (parent 0, depth -1, all properties) but reads only the
  // root's direct children, so entries nested below them are not returned.
  Call r(call(connection_, item.bus_name, *path, "com.canonical.dbusmenu", "GetLayout",
              g_variant_new("(iias)", 0, -1, &names), "(u(ia{sv}av))"));
  if (!r.reply) return out;
  GVariant* layout = g_variant_get_child_value(r.reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    TrayMenuEntry e;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &e.id, &props, nullptr);
    const gchar* s = nullptr;
    if (g_variant_lookup(props, "type", "&s", &s)) e.type = s;
    if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
    if (g_variant_lookup(props, "toggle-type", "&s", &s)) e.toggle_type = s;
    gint32 state = -1;
    if (g_variant_lookup(props, "toggle-state", "i", &state)) e.toggle_state = state;
    // An item that omits a property keeps the default: enabled true, toggle state -1.
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) e.enabled = enabled;
    out.push_back(std::move(e));
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  return out;
}

// Sends "clicked" to the first entry whose label is exactly equal; true means only that the call
// got a reply.
bool TrayHost::click(const TrayItemRef& item, const std::string& label) {
  auto path = menu_path(item);
  if (!path) return false;
  for (const auto& e : menu(item)) {
    if (e.label != label) continue;
    Call r(call(connection_, item.bus_name, *path, "com.canonical.dbusmenu", "Event",
                g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u), nullptr));
    return r.reply != nullptr;
  }
  return false;
}

}  // namespace vantor::test

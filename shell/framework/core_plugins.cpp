// The framework's own plugins that pages may call: events, windows, the app,
// paths and webviews; and the granted groups this shell does not provide.
#include "framework/core_plugins.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>

#include "framework/paths.hpp"
#include "framework/router.hpp"

namespace vantor::fw {
namespace {

namespace fs = std::filesystem;

// The window a command acts on: its "label" argument, else the caller's window.
std::string target_label(const Invocation& call) {
  // A non-object args value or a non-string label falls back to the caller's window, so {"label":
  // 3} acts on the caller.
  if (call.args.is_object()) {
    auto it = call.args.find("label");
    if (it != call.args.end() && it->is_string()) return it->get<std::string>();
  }
  return call.window_label;
}

// Only non-empty names made of alphanumerics and `-`, `/`, `:`, `_` pass: "app:ready/1" is
// accepted, "a b" and "" are not. Each char goes to isalnum as unsigned char.
bool valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  }
  return true;
}

// A missing key and a non-string value get the same error, for example "invalid args `event` for
// command `listen`: expected a string".
Result<std::string> string_arg(const Invocation& call, const char* key) {
  if (call.args.is_object()) {
    auto it = call.args.find(key);
    if (it != call.args.end() && it->is_string()) return it->get<std::string>();
  }
  return err(std::string("invalid args `") + key + "` for command `" + call.name + "`: expected a string");
}

// Serves listen, unlisten, emit and emit_to; any other command returns false, telling the caller
// it is not this plugin's.
class EventPlugin : public Plugin {
 public:
  std::string name() const override { return "event"; }
  bool invoke(App& app, const std::string& command, Invocation& call) override {
    if (command == "listen") {
      auto event = string_arg(call, "event");
      // The comma form rejects and then returns true: the command counts as handled even though it
      // failed.
      if (!event) return call.responder.reject(event.error()), true;
      if (!valid_event_name(*event)) return call.responder.reject("invalid event name: " + *event), true;
      // string_arg has succeeded, so args is an object and value() can read it; an absent target
      // becomes an empty object.
      const Json target = call.args.value("target", Json::object());
      call.responder.resolve(listen_from_page(app, call.window_label, *event, target));
    } else if (command == "unlisten") {
      // contains() is false for a non-object args. Negative or fractional ids fail
      // is_number_unsigned and are rejected.
      if (!call.args.contains("eventId") || !call.args["eventId"].is_number_unsigned()) {
        return call.responder.reject("invalid args `eventId` for command `unlisten`"), true;
      }
      std::optional<std::string> event;
      // An absent or null event removes the id whatever its event; any other non-string is
      // rejected.
      if (auto it = call.args.find("event"); it != call.args.end() && !it->is_null()) {
        if (!it->is_string()) return call.responder.reject("invalid args `event` for command `unlisten`"), true;
        event = it->get<std::string>();
      }
      // Only the calling page's own listener goes; an id it does not own is no error.
      (void)unlisten_from_page(app, call.window_label, call.args["eventId"].get<uint64_t>(), event);
      call.responder.resolve(nullptr);
    } else if (command == "emit" || command == "emit_to") {
      auto event = string_arg(call, "event");
      if (!event) return call.responder.reject(event.error()), true;
      if (!valid_event_name(*event)) return call.responder.reject("invalid event name: " + *event), true;
      // An absent payload is sent as JSON null.
      const Json payload = call.args.value("payload", Json());
      if (command == "emit") {
        app.emit(*event, payload);
      } else {
        // target may be a label string or an object with a label: "main" and {"label":"main"} both
        // send to "main"; {} or a missing target leaves the label empty and is rejected.
        const Json target = call.args.value("target", Json());
        std::string label;
        if (target.is_string()) label = target.get<std::string>();
        if (target.is_object()) label = target.value("label", "");
        if (label.empty()) return call.responder.reject("invalid args `target` for command `emit_to`"), true;
        app.emit_to(label, *event, payload);
      }
      call.responder.resolve(nullptr);
    } else {
      // Not an event command: handing back false lets it go elsewhere.
      return false;
    }
    return true;
  }
};

Json size_json(int w, int h) { return Json{{"width", w}, {"height", h}}; }
Json pos_json(int x, int y) { return Json{{"x", x}, {"y", y}}; }

// A null monitor gives JSON null. GDK gives logical units, multiplied here by the integer scale:
// 1920x1080 at scale 2 becomes 3840x2160. A monitor with no model string gets a null name.
Json monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  GdkRectangle g, wa;
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &wa);
  const int scale = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  return Json{{"name", model ? Json(model) : Json()},
              {"size", size_json(g.width * scale, g.height * scale)},
              {"position", pos_json(g.x * scale, g.y * scale)},
              {"workArea", {{"position", pos_json(wa.x * scale, wa.y * scale)},
                            {"size", size_json(wa.width * scale, wa.height * scale)}}},
              {"scaleFactor", scale}};
}

// get_all_windows needs no target window; every other command acts on the window from
// target_label, answering in device pixels and resolving null for actions.
class WindowPlugin : public Plugin {
 public:
  std::string name() const override { return "window"; }
  bool invoke(App& app, const std::string& command, Invocation& call) override {
    if (command == "get_all_windows") {
      call.responder.resolve(app.window_labels());
      return true;
    }
    const std::string label = target_label(call);
    auto* w = static_cast<GtkWindow*>(app.native_window(label));
    // The command list is checked before the window lookup, so an unknown command returns false
    // instead of being rejected as "window not found".
    if (!known(command)) return false;
    if (w == nullptr) {
      call.responder.reject("window not found");
      return true;
    }
    GtkWidget* widget = GTK_WIDGET(w);
    // Before the window is realized there is no GdkWindow: positions and outer sizes then read 0
    // and the state flags all read false.
    GdkWindow* gdk = gtk_widget_get_window(widget);
    const int scale = gtk_widget_get_scale_factor(widget);
    const auto state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    Json out = nullptr;
    if (command == "scale_factor") {
      out = double(scale);
    } else if (command == "inner_position" || command == "outer_position") {
      int x = 0, y = 0;
      if (gdk) {
        if (command == "inner_position") {
          // The origin is the client area's top-left; frame extents include the decorations, so
          // outer_position can lie above and left of inner_position.
          gdk_window_get_origin(gdk, &x, &y);
        } else {
          GdkRectangle r;
          gdk_window_get_frame_extents(gdk, &r);
          x = r.x;
          y = r.y;
        }
      }
      // Logical coordinates times the scale: (100, 50) at scale 2 answers (200, 100).
      out = pos_json(x * scale, y * scale);
    } else if (command == "inner_size") {
      out = size_json(gtk_widget_get_allocated_width(widget) * scale, gtk_widget_get_allocated_height(widget) * scale);
    } else if (command == "outer_size") {
      int width = 0, height = 0;
      if (gdk) {
        GdkRectangle r;
        gdk_window_get_frame_extents(gdk, &r);
        width = r.width;
        height = r.height;
      }
      out = size_json(width * scale, height * scale);
    } else if (command == "is_fullscreen") {
      out = bool(state & GDK_WINDOW_STATE_FULLSCREEN);
    } else if (command == "is_minimized") {
      out = bool(state & GDK_WINDOW_STATE_ICONIFIED);
    } else if (command == "is_maximized") {
      out = bool(gtk_window_is_maximized(w));
    } else if (command == "is_focused") {
      out = bool(gtk_window_is_active(w));
    } else if (command == "is_decorated") {
      out = bool(gtk_window_get_decorated(w));
    } else if (command == "is_resizable" || command == "is_maximizable") {
      // Both names answer with the resizable flag.
      out = bool(gtk_window_get_resizable(w));
    } else if (command == "is_minimizable" || command == "is_closable") {
      // is_minimizable is always true; is_closable follows the deletable flag. With deletable
      // false: false || true gives true for is_minimizable, false for is_closable.
      out = bool(gtk_window_get_deletable(w)) || command == "is_minimizable";
    } else if (command == "is_visible") {
      out = bool(gtk_widget_is_visible(widget));
    } else if (command == "is_enabled") {
      out = bool(gtk_widget_get_sensitive(widget));
    } else if (command == "title") {
      // A window with no title answers "".
      out = gtk_window_get_title(w) ? gtk_window_get_title(w) : "";
    } else if (command == "current_monitor") {
      out = gdk ? monitor_json(gdk_display_get_monitor_at_window(gtk_widget_get_display(widget), gdk)) : Json();
    } else if (command == "primary_monitor") {
      out = monitor_json(gdk_display_get_primary_monitor(gtk_widget_get_display(widget)));
    } else if (command == "monitor_from_point") {
      const int x = call.args.value("x", 0), y = call.args.value("y", 0);
      // The point arrives in device pixels and is divided by the scale with integer division:
      // x=3001 at scale 2 looks up 1500.
      out = monitor_json(gdk_display_get_monitor_at_point(gtk_widget_get_display(widget), x / scale, y / scale));
    } else if (command == "available_monitors") {
      out = Json::array();
      GdkDisplay* d = gtk_widget_get_display(widget);
      for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) out.push_back(monitor_json(gdk_display_get_monitor(d, i)));
    } else if (command == "cursor_position") {
      int x = 0, y = 0;
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
      // Without a seat or pointer the answer stays (0, 0).
      if (GdkDevice* p = seat ? gdk_seat_get_pointer(seat) : nullptr) gdk_device_get_position(p, nullptr, &x, &y);
      out = pos_json(x * scale, y * scale);
    } else if (command == "theme") {
      gboolean dark = FALSE;
      // The theme comes from the default GtkSettings' prefer-dark flag, the same for every window.
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
      out = dark ? "dark" : "light";
    } else if (command == "is_always_on_top") {
      out = bool(state & GDK_WINDOW_STATE_ABOVE);
    } else if (command == "internal_toggle_maximize") {
      // A non-resizable window is left as it is, and the call still resolves null.
      if (gtk_window_get_resizable(w)) {
        gtk_window_is_maximized(w) ? gtk_window_unmaximize(w) : gtk_window_maximize(w);
      }
    } else if (command == "close") {
      gtk_window_close(w);
    } else if (command == "request_user_attention") {
      const Json v = call.args.value("value", Json());
      // Any non-null value sets the urgency hint, whatever its kind; null or absent clears it.
      gtk_window_set_urgency_hint(w, !v.is_null());
    } else if (command == "set_focus") {
      (void)app.focus_window(label);
    } else if (command == "show") {
      gtk_widget_show(widget);
    } else if (command == "unminimize") {
      gtk_window_deiconify(w);
    } else if (command == "start_dragging") {
      (void)app.start_dragging(label);
    }
    // Every command reaching here resolves with out, which stays null for actions.
    call.responder.resolve(out);
    return true;
  }

 private:
  // A command handled above but missing from this list is never reached: invoke returns false for
  // it first. get_all_windows is absent because it is answered before the check.
  static bool known(const std::string& c) {
    static const char* const kCommands[] = {
        "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size", "is_fullscreen",
        "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable", "is_maximizable",
        "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
        "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
        "is_always_on_top", "internal_toggle_maximize", "close", "request_user_attention", "set_focus",
        "show", "start_dragging", "unminimize"};
    for (const char* k : kCommands) {
      if (c == k) return true;
    }
    return false;
  }
};

// Answers from the app's context and environment; any other command returns false.
class AppPlugin : public Plugin {
 public:
  std::string name() const override { return "app"; }
  bool invoke(App& app, const std::string& command, Invocation& call) override {
    const auto& ctx = app.context();
    if (command == "version") {
      call.responder.resolve(ctx.config.version);
    } else if (command == "name") {
      call.responder.resolve(ctx.package.name);
    } else if (command == "framework_version") {
      call.responder.resolve(kFrameworkVersion);
    } else if (command == "identifier") {
      call.responder.resolve(ctx.config.identifier);
    } else if (command == "bundle_type") {
      const char* appimage = std::getenv("APPIMAGE");
      // "appimage" only when APPIMAGE is set and non-empty, otherwise null.
      call.responder.resolve(appimage && *appimage ? Json("appimage") : Json());
    } else if (command == "register_listener" || command == "remove_listener") {
      // Accepted and answered with null, with nothing registered or removed.
      call.responder.resolve(nullptr);
    } else {
      return false;
    }
    return true;
  }
};

// Maps a directory name to a path, or nullopt for an unknown name or one the environment cannot
// supply.
std::optional<fs::path> base_directory(const std::string& name) {
  const char* home = std::getenv("HOME");
  // The variable counts only when absolute, else HOME/rel when HOME is absolute: XDG_CACHE_HOME
  // unset and HOME=/h gives /h/.cache; a relative HOME gives nullopt.
  const auto xdg = [&](const char* var, const char* rel) -> std::optional<fs::path> {
    const char* v = std::getenv(var);
    if (v && v[0] == '/') return fs::path(v);
    if (home && home[0] == '/') return fs::path(home) / rel;
    return std::nullopt;
  };
  const auto user_dir = [](GUserDirectory d) -> std::optional<fs::path> {
    const char* p = g_get_user_special_dir(d);
    if (!p) return std::nullopt;
    return fs::path(p);
  };
  // HOME is returned as set, with no absolute-path check, unlike the xdg fallback.
  if (name == "home") return home ? std::optional<fs::path>(home) : std::nullopt;
  if (name == "cache") return xdg("XDG_CACHE_HOME", ".cache");
  if (name == "config") return xdg("XDG_CONFIG_HOME", ".config");
  if (name == "data" || name == "localData") return xdg("XDG_DATA_HOME", ".local/share");
  if (name == "appData" || name == "appLocalData") return app_data_dir();
  if (name == "appConfig") return app_config_dir();
  if (name == "appCache") return app_cache_dir();
  // appData's path with "logs" appended; a missing appData passes through as nullopt.
  if (name == "appLog") {
    auto d = app_data_dir();
    if (d) return *d / "logs";
    return d;
  }
  if (name == "temp") return fs::temp_directory_path();
  if (name == "desktop") return user_dir(G_USER_DIRECTORY_DESKTOP);
  if (name == "document") return user_dir(G_USER_DIRECTORY_DOCUMENTS);
  if (name == "download") return user_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (name == "picture") return user_dir(G_USER_DIRECTORY_PICTURES);
  if (name == "video") return user_dir(G_USER_DIRECTORY_VIDEOS);
  if (name == "audio") return user_dir(G_USER_DIRECTORY_MUSIC);
  if (name == "public") return user_dir(G_USER_DIRECTORY_PUBLIC_SHARE);
  if (name == "template") return user_dir(G_USER_DIRECTORY_TEMPLATES);
  // Only an absolute XDG_RUNTIME_DIR counts; there is no fallback under HOME.
  if (name == "runtime") {
    const char* r = std::getenv("XDG_RUNTIME_DIR");
    if (r && r[0] == '/') return fs::path(r);
    return std::nullopt;
  }
  return std::nullopt;
}

// Works on path text alone, without touching the file system; only resolve reads the current
// directory.
class PathPlugin : public Plugin {
 public:
  std::string name() const override { return "path"; }
  bool invoke(App&, const std::string& command, Invocation& call) override {
    const auto path_arg = [&]() { return call.args.value("path", std::string()); };
    if (command == "resolve_directory") {
      const auto dir = base_directory(call.args.value("directory", std::string()));
      if (!dir) return call.responder.reject("unknown path"), true;
      fs::path p = *dir;
      // Appending an absolute path replaces the base: directory "cache" with path "/etc" answers
      // "/etc". The result is normalized lexically, so "a/../b" becomes base/b.
      if (auto rel = call.args.value("path", std::string()); !rel.empty()) p /= rel;
      call.responder.resolve(p.lexically_normal().string());
    } else if (command == "resolve") {
      // Starts from the process's working directory; non-string entries are skipped and an
      // absolute entry restarts it: in /w, ["a", "/b", "c"] gives /b/c.
      fs::path p = fs::current_path();
      for (const auto& s : call.args.value("paths", Json::array())) {
        if (s.is_string()) p /= s.get<std::string>();
      }
      call.responder.resolve(p.lexically_normal().string());
    } else if (command == "normalize") {
      std::string n = fs::path(path_arg()).lexically_normal().string();
      // An empty normalized path, as for "", is answered as ".".
      call.responder.resolve(n.empty() ? "." : n);
    } else if (command == "join") {
      // Starting from an empty path, relative parts stay relative: ["a", "b"] gives "a/b", and an
      // empty list gives ".".
      fs::path p;
      for (const auto& s : call.args.value("paths", Json::array())) {
        if (s.is_string()) p /= s.get<std::string>();
      }
      std::string n = p.lexically_normal().string();
      call.responder.resolve(n.empty() ? "." : n);
    } else if (command == "dirname") {
      const fs::path p(path_arg());
      // A bare name has no parent and is rejected: "file.txt" fails, "/a" gives "/".
      if (!p.has_parent_path()) return call.responder.reject("Couldn't get the parent directory"), true;
      call.responder.resolve(p.parent_path().string());
    } else if (command == "extname") {
      const std::string ext = fs::path(path_arg()).extension().string();
      // The extension includes its dot, so "" and "." are rejected: "a.tar.gz" gives "gz", "a."
      // fails.
      if (ext.size() <= 1) return call.responder.reject("Couldn't get the extension of the file"), true;
      call.responder.resolve(ext.substr(1));
    } else if (command == "basename") {
      std::string base = fs::path(path_arg()).filename().string();
      const std::string ext = call.args.value("ext", std::string());
      // ext is compared literally, dot included, and only when strictly shorter than the name:
      // "a.txt" with ".txt" gives "a", with "a.txt" stays "a.txt".
      if (!ext.empty() && base.size() > ext.size() && base.compare(base.size() - ext.size(), ext.size(), ext) == 0) {
        base.resize(base.size() - ext.size());
      }
      // A path ending in a separator, like "a/", has an empty filename and is rejected.
      if (base.empty()) return call.responder.reject("Couldn't get the basename"), true;
      call.responder.resolve(base);
    } else if (command == "is_absolute") {
      call.responder.resolve(fs::path(path_arg()).is_absolute());
    } else {
      return false;
    }
    return true;
  }
};

// Each window is listed as one webview under the same label; position, size and devtools look up
// the webview by target_label.
class WebviewPlugin : public Plugin {
 public:
  std::string name() const override { return "webview"; }
  bool invoke(App& app, const std::string& command, Invocation& call) override {
    if (command == "get_all_webviews") {
      Json out = Json::array();
      for (const auto& label : app.window_labels()) out.push_back({{"label", label}, {"windowLabel", label}});
      call.responder.resolve(out);
      return true;
    }
    // Commands outside the three are passed on before any lookup, so they never get "webview not
    // found".
    if (command != "webview_position" && command != "webview_size" && command != "internal_toggle_devtools") {
      return false;
    }
    auto* view = static_cast<GtkWidget*>(app.native_webview(target_label(call)));
    if (view == nullptr) return call.responder.reject("webview not found"), true;
    const int scale = gtk_widget_get_scale_factor(view);
    GtkAllocation a;
    // The allocation is relative to the parent widget in logical units and is scaled to device
    // pixels like the window answers.
    gtk_widget_get_allocation(view, &a);
    if (command == "webview_position") {
      call.responder.resolve(pos_json(a.x * scale, a.y * scale));
    } else if (command == "webview_size") {
      call.responder.resolve(size_json(a.width * scale, a.height * scale));
    } else {
      // The inspector is off in this build: there is nothing to toggle.
      call.responder.resolve(nullptr);
    }
    return true;
  }
};

// Granted with the default groups, called by nothing in the system.
class UnprovidedPlugin : public Plugin {
 public:
  // Every command is rejected and still returns true, so none of them is passed on:
  // "plugin:menu|new is not provided by this shell".
  explicit UnprovidedPlugin(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  bool invoke(App&, const std::string& command, Invocation& call) override {
    call.responder.reject("plugin:" + name_ + "|" + command + " is not provided by this shell");
    return true;
  }

 private:
  std::string name_;
};

}  // namespace

// Registers the five working plugins, then one that refuses everything for each of menu, tray,
// image and resources.
void add_core_plugins(App& app) {
  app.add_plugin(std::make_unique<EventPlugin>());
  app.add_plugin(std::make_unique<WindowPlugin>());
  app.add_plugin(std::make_unique<AppPlugin>());
  app.add_plugin(std::make_unique<PathPlugin>());
  app.add_plugin(std::make_unique<WebviewPlugin>());
  for (const char* name : {"menu", "tray", "image", "resources"}) {
    app.add_plugin(std::make_unique<UnprovidedPlugin>(name));
  }
}

std::unique_ptr<Plugin> make_unprovided_plugin(std::string name) {
  return std::make_unique<UnprovidedPlugin>(std::move(name));
}

}  // namespace vantor::fw

/*
 * Keeps each window's size, position and state, keyed by window label, in a JSON file. The plugin
 * reads the file once when it is built and applies a stored entry when a window with that label is
 * created. On a window's delete-event, or on exit, it captures the live geometry into its map and
 * writes the whole map out through the given writer. parse_window_state and serialize_window_state
 * convert between that map and the file's text. The page can also ask for the file name, a save,
 * or a restore of one window.
 */
#include "framework/window_state.hpp"

#include <gtk/gtk.h>

#include <fstream>
#include <sstream>

#include "framework/json_parse.hpp"

namespace vantor::fw {

std::map<std::string, WindowGeometry> parse_window_state(const std::string& text) {
  std::map<std::string, WindowGeometry> out;
  const auto parsed = parse_json(text);
  // Text that doesn't parse or isn't a JSON object yields no entries; a non-object entry is
  // skipped, and a missing or wrongly typed field keeps the WindowGeometry default.
  if (!parsed || !parsed->is_object()) return out;
  const Json& j = parsed.value();
  for (const auto& item : j.items()) {
    const std::string& label = item.key();
    const Json& v = item.value();
    if (!v.is_object()) continue;
    WindowGeometry g;
    const auto num = [&](const char* k, int& dst) {
      if (v.contains(k) && v[k].is_number_integer()) dst = v[k].get<int>();
    };
    const auto flag = [&](const char* k, bool& dst) {
      if (v.contains(k) && v[k].is_boolean()) dst = v[k].get<bool>();
    };
    num("width", g.width);
    num("height", g.height);
    // has_position follows from both keys being present; a coordinate that isn't an integer then
    // keeps its default value.
    if (v.contains("x") && v.contains("y")) {
      num("x", g.x);
      num("y", g.y);
      g.has_position = true;
    }
    flag("maximized", g.maximized);
    flag("visible", g.visible);
    flag("decorated", g.decorated);
    flag("fullscreen", g.fullscreen);
    out[label] = g;
  }
  return out;
}

std::string serialize_window_state(const std::map<std::string, WindowGeometry>& states) {
  Json j = Json::object();
  for (const auto& [label, g] : states) {
    Json v;
    v["width"] = g.width;
    v["height"] = g.height;
    // x and y are written only for a known position, so parse_window_state sets has_position back
    // the same way.
    if (g.has_position) {
      v["x"] = g.x;
      v["y"] = g.y;
    }
    v["maximized"] = g.maximized;
    v["visible"] = g.visible;
    v["decorated"] = g.decorated;
    v["fullscreen"] = g.fullscreen;
    j[label] = v;
  }
  return j.dump(2);
}

namespace {

// The window's label, kept on the GtkWindow for the close handler.
constexpr const char* kStateLabelKey = "fw-state-label";

class WindowStatePlugin : public Plugin {
 public:
  WindowStatePlugin(std::optional<std::filesystem::path> file, StateFileWriter write)
      : file_(std::move(file)), write_(std::move(write)) {
    // A missing or unreadable file reads as empty text, which is no JSON object, so states_ starts
    // empty.
    if (file_) {
      std::ifstream in(*file_);
      std::stringstream s;
      s << in.rdbuf();
      states_ = parse_window_state(s.str());
    }
  }

  std::string name() const override { return "window-state"; }

  void on_window_created(App& app, const std::string& label) override {
    auto* w = static_cast<GtkWindow*>(app.native_window(label));
    if (!w) return;
    if (auto it = states_.find(label); it != states_.end()) {
      const WindowGeometry& g = it->second;
      // This sets a default size rather than resizing; a stored width or height not above 0 leaves
      // the window's own size.
      if (g.width > 0 && g.height > 0) gtk_window_set_default_size(w, g.width, g.height);
      if (g.has_position) gtk_window_move(w, g.x, g.y);
      if (g.maximized) gtk_window_maximize(w);
      if (g.fullscreen) gtk_window_fullscreen(w);
      // Decoration is applied from every stored entry, false as well as true.
      gtk_window_set_decorated(w, g.decorated);
    }
    // The label is kept on the window as a copy freed with it, since the captureless handler
    // receives only the widget and the plugin.
    g_object_set_data_full(G_OBJECT(w), kStateLabelKey, g_strdup(label.c_str()), g_free);
    g_signal_connect(w, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer self) -> gboolean {
                       auto* plugin = static_cast<WindowStatePlugin*>(self);
                       const char* l = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), kStateLabelKey));
                       plugin->capture(GTK_WINDOW(widget), l);
                       plugin->save();
                       // FALSE lets the close go on once the state is written.
                       return FALSE;
                     }),
                     this);
  }

  void on_exit(App& app) override {
    // Every window the app still lists is captured before a single save; a window closed earlier
    // keeps what its delete-event stored.
    for (const auto& label : app.window_labels()) {
      if (auto* w = static_cast<GtkWindow*>(app.native_window(label))) capture(w, label);
    }
    save();
  }

  bool invoke(App& app, const std::string& command, Invocation& call) override {
    if (command == "filename") {
      call.responder.resolve(kWindowStateFile);
    } else if (command == "save_window_state") {
      on_exit(app);
      call.responder.resolve(nullptr);
    } else if (command == "restore_state") {
      const std::string label = call.args.value("label", call.window_label);
      auto* w = static_cast<GtkWindow*>(app.native_window(label));
      auto it = states_.find(label);
      if (w && it != states_.end()) {
        const WindowGeometry& g = it->second;
        // The window already exists, so it is resized instead; fullscreen and decoration are left
        // as they are, and an entry that isn't maximized unmaximizes the window.
        if (g.width > 0 && g.height > 0) gtk_window_resize(w, g.width, g.height);
        if (g.has_position) gtk_window_move(w, g.x, g.y);
        g.maximized ? gtk_window_maximize(w) : gtk_window_unmaximize(w);
      }
      // Resolves with null even when no window or stored entry matched the label.
      call.responder.resolve(nullptr);
    } else {
      return false;
    }
    return true;
  }

 private:
  void capture(GtkWindow* w, const std::string& label) {
    WindowGeometry g;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    const auto state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    g.maximized = gtk_window_is_maximized(w);
    g.fullscreen = state & GDK_WINDOW_STATE_FULLSCREEN;
    g.visible = gtk_widget_is_visible(GTK_WIDGET(w));
    g.decorated = gtk_window_get_decorated(w);
    auto prev = states_.find(label);
    // A maximized or fullscreen window has no normal size to read, so the earlier normal size and
    // position are kept to return to. With no earlier entry, the current size is taken instead.
    if ((g.maximized || g.fullscreen) && prev != states_.end()) {
      // Keep the normal geometry to come back to.
      g.width = prev->second.width;
      g.height = prev->second.height;
      g.x = prev->second.x;
      g.y = prev->second.y;
      g.has_position = prev->second.has_position;
    } else {
      gtk_window_get_size(w, &g.width, &g.height);
      gtk_window_get_position(w, &g.x, &g.y);
      g.has_position = true;
    }
    states_[label] = g;
  }

  void save() {
    if (!file_) return;
    std::error_code ec;
    // Missing parent folders are made first; a failure to make them is ignored here.
    std::filesystem::create_directories(file_->parent_path(), ec);
    write_(*file_, serialize_window_state(states_));
  }

  std::optional<std::filesystem::path> file_;
  StateFileWriter write_;
  std::map<std::string, WindowGeometry> states_;
};

}  // namespace

std::unique_ptr<Plugin> make_window_state_plugin(std::optional<std::filesystem::path> file, StateFileWriter write) {
  return std::make_unique<WindowStatePlugin>(std::move(file), std::move(write));
}

}  // namespace vantor::fw

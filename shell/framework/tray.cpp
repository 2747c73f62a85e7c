#include "framework/tray.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <tuple>

#include "framework/app.hpp"
#include "framework/paths.hpp"

namespace vantor::fw {

// ---------------------------------------------------------------- menus

namespace {

constexpr const char* kIdKey = "fw-menu-id";

void on_item_activate(GtkMenuItem* item, gpointer) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
  if (App* app = App::current(); app && id) app->dispatch_menu_event(id);
}

// Runs fn on the event loop, or here when there is no loop yet (before run()).
void on_loop(const std::function<void()>& fn) {
  if (App::current() == nullptr || App::on_main_thread()) {
    fn();
  } else {
    App::run_on_main_sync(fn);
  }
}

// Drops a GObject reference on the event loop, whichever thread lets go.
void unref_on_loop(void* object) {
  if (object == nullptr) return;
  if (App::current() == nullptr || App::on_main_thread()) {
    g_object_unref(object);
  } else {
    App::run_on_main([object] { g_object_unref(object); });
  }
}

}  // namespace

CheckMenuItem::CheckMenuItem(void* item, unsigned long handler, std::string id)
    : item_(item), handler_(handler), id_(std::move(id)) {}

CheckMenuItem::~CheckMenuItem() { unref_on_loop(item_); }

void CheckMenuItem::set_checked(bool checked) {
  on_loop([&] {
    auto* item = GTK_CHECK_MENU_ITEM(item_);
    // set_active emits "activate" when the state changes; that is no user's click.
    g_signal_handler_block(item, handler_);
    gtk_check_menu_item_set_active(item, checked);
    g_signal_handler_unblock(item, handler_);
  });
}

bool CheckMenuItem::checked() const {
  bool out = false;
  on_loop([&] { out = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item_)); });
  return out;
}

Menu::Menu(void* menu, std::vector<MenuEntry> entries, std::vector<std::shared_ptr<CheckMenuItem>> checks)
    : menu_(menu), entries_(std::move(entries)), checks_(std::move(checks)) {}

Menu::~Menu() {
  checks_.clear();
  unref_on_loop(menu_);
}

std::shared_ptr<CheckMenuItem> Menu::check_item(const std::string& id) const {
  for (const auto& c : checks_) {
    if (c->id() == id) return c;
  }
  return nullptr;
}

Result<std::shared_ptr<Menu>> build_menu(App&, const std::vector<MenuEntry>& entries) {
  std::optional<Result<std::shared_ptr<Menu>>> out;
  on_loop([&] {
    if (gdk_display_get_default() == nullptr) {
      out.emplace(err("cannot build a menu without a display"));
      return;
    }
    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    std::vector<std::shared_ptr<CheckMenuItem>> checks;
    for (const MenuEntry& e : entries) {
      GtkWidget* item = nullptr;
      switch (e.kind) {
        case MenuEntryKind::Separator:
          item = gtk_separator_menu_item_new();
          break;
        case MenuEntryKind::Item:
          item = gtk_menu_item_new_with_label(e.label.c_str());
          break;
        case MenuEntryKind::Check:
          item = gtk_check_menu_item_new_with_label(e.label.c_str());
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), e.checked);
          break;
      }
      if (e.kind != MenuEntryKind::Separator) {
        g_object_set_data_full(G_OBJECT(item), kIdKey, g_strdup(e.id.c_str()), g_free);
        const gulong handler = g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), nullptr);
        if (e.kind == MenuEntryKind::Check) {
          checks.push_back(std::make_shared<CheckMenuItem>(g_object_ref(item), handler, e.id));
        }
      }
      gtk_widget_show(item);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    out.emplace(std::make_shared<Menu>(menu, entries, std::move(checks)));
  });
  return std::move(*out);
}

// ---------------------------------------------------------------- images

Result<Image> decode_png(std::span<const uint8_t> bytes) {
  static constexpr uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (bytes.size() < sizeof kSignature || !std::equal(std::begin(kSignature), std::end(kSignature), bytes.begin())) {
    return err("not a PNG image");
  }
  // The decoder makes a partial image of cut-off data: require whole chunks up to IEND.
  size_t at = sizeof kSignature;
  bool ended = false;
  while (!ended && bytes.size() - at >= 12) {
    const uint32_t length = uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 |
                            uint32_t(bytes[at + 3]);
    if (length > bytes.size() - at - 12) break;
    ended = std::equal(bytes.begin() + long(at + 4), bytes.begin() + long(at + 8), "IEND");
    at += 12 + size_t(length);
  }
  if (!ended) return err("the PNG image is cut off");
  GInputStream* in = g_memory_input_stream_new_from_data(bytes.data(), gssize(bytes.size()), nullptr);
  GError* error = nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new_from_stream(in, nullptr, &error);
  g_object_unref(in);
  if (pb == nullptr) {
    std::string message = error ? error->message : "cannot decode the image";
    g_clear_error(&error);
    return err(message);
  }
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pb) ? GDK_PIXBUF(g_object_ref(pb)) : gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
  g_object_unref(pb);
  Image img;
  img.width = unsigned(gdk_pixbuf_get_width(rgba));
  img.height = unsigned(gdk_pixbuf_get_height(rgba));
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guint8* px = gdk_pixbuf_read_pixels(rgba);
  img.rgba.reserve(size_t(img.width) * img.height * 4);
  for (unsigned y = 0; y < img.height; ++y) {
    const guint8* row = px + size_t(y) * size_t(stride);
    img.rgba.insert(img.rgba.end(), row, row + size_t(img.width) * 4);
  }
  g_object_unref(rgba);
  return img;
}

// ---------------------------------------------------------------- indicator library

namespace {

// The indicator's C interface, as far as the tray uses it.
using IndicatorNew = void* (*)(const char* id, const char* icon_name, int category);
using IndicatorSetStatus = void (*)(void* indicator, int status);
using IndicatorSetMenu = void (*)(void* indicator, GtkMenu* menu);
using IndicatorSetIconThemePath = void (*)(void* indicator, const char* path);
using IndicatorSetIconFull = void (*)(void* indicator, const char* icon_name, const char* description);
using IndicatorSetTitle = void (*)(void* indicator, const char* title);
using IndicatorSetLabel = void (*)(void* indicator, const char* label, const char* guide);

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

struct IndicatorApi {
  IndicatorNew create = nullptr;
  IndicatorSetStatus set_status = nullptr;
  IndicatorSetMenu set_menu = nullptr;
  IndicatorSetIconThemePath set_icon_theme_path = nullptr;
  IndicatorSetIconFull set_icon_full = nullptr;
  IndicatorSetTitle set_title = nullptr;
  IndicatorSetLabel set_label = nullptr;
};

std::mutex g_library_mutex;
const IndicatorApi* g_api = nullptr;  // set once, never freed

template <class F>
bool bind(void* lib, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(lib, name));
  return slot != nullptr;
}

}  // namespace

Status load_indicator_library(std::span<const char* const> names) {
  std::lock_guard lock(g_library_mutex);
  if (g_api != nullptr) return {};
  std::string reasons;
  for (const char* name : names) {
    void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = dlerror();
      reasons += std::string(reasons.empty() ? "" : "; ") + (why ? why : name);
      continue;
    }
    auto* api = new IndicatorApi();
    const bool complete = bind(lib, "app_indicator_new", api->create) &&
                          bind(lib, "app_indicator_set_status", api->set_status) &&
                          bind(lib, "app_indicator_set_menu", api->set_menu) &&
                          bind(lib, "app_indicator_set_icon_theme_path", api->set_icon_theme_path) &&
                          bind(lib, "app_indicator_set_icon_full", api->set_icon_full) &&
                          bind(lib, "app_indicator_set_title", api->set_title) &&
                          bind(lib, "app_indicator_set_label", api->set_label);
    if (!complete) {
      reasons += std::string(reasons.empty() ? "" : "; ") + name + " lacks the indicator functions";
      delete api;
      dlclose(lib);
      continue;
    }
    g_api = api;  // the library stays loaded for the life of the process
    return {};
  }
  return err("cannot create the tray: neither libayatana-appindicator3 nor libappindicator3 could be loaded (" +
             reasons + ")");
}

// ---------------------------------------------------------------- tray

namespace {

class IndicatorTray : public Tray {
 public:
  IndicatorTray(std::string id, std::string tooltip) : id_(std::move(id)), tooltip_(std::move(tooltip)) {}

  const std::string& id() const override { return id_; }
  const std::string& tooltip() const override { return tooltip_; }
  std::shared_ptr<Menu> menu() const override {
    std::lock_guard lock(mutex_);
    return menu_;
  }

  Status set_menu(std::shared_ptr<Menu> menu) override {
    if (!menu) return err("no menu");
    on_loop([&] { g_api->set_menu(indicator_, GTK_MENU(menu->native())); });
    std::shared_ptr<Menu> old;
    {
      std::lock_guard lock(mutex_);
      old = std::exchange(menu_, std::move(menu));
    }
    return {};
  }

  Status create(App& app, const TrayOptions& o) {
    std::string icon_name;
    std::string theme_dir;
    if (o.icon && !o.icon_name.empty()) {
      if (auto written = write_icon(app, *o.icon, o.icon_name)) std::tie(theme_dir, icon_name) = *written;
    }
    Status status;
    on_loop([&] {
      indicator_ = g_api->create(id_.c_str(), icon_name.c_str(), kCategoryApplicationStatus);
      if (indicator_ == nullptr) {
        status = err("cannot create the tray icon");
        return;
      }
      if (!theme_dir.empty()) {
        add_to_icon_search_path(theme_dir);
        g_api->set_icon_theme_path(indicator_, theme_dir.c_str());
      }
      g_api->set_icon_full(indicator_, icon_name.c_str(), tooltip_.c_str());
      if (o.title) {
        g_api->set_title(indicator_, o.title->c_str());
        g_api->set_label(indicator_, o.title->c_str(), o.title->c_str());
      }
      g_api->set_status(indicator_, kStatusActive);
      g_timeout_add_seconds(kRegistrationCheckSeconds, check_registration, this);
    });
    if (!status) return status;
    if (o.menu) return set_menu(o.menu);
    return {};
  }

 private:
  // Writes the image as a PNG for the tray host to read; gives the folder and the
  // icon's name. The folder is the app's cache (rewritten at every start), else a
  // private temporary folder removed at exit.
  static std::optional<std::pair<std::string, std::string>> write_icon(App& app, const Image& img,
                                                                       const std::string& name) {
    if (img.width == 0 || img.height == 0 || img.rgba.size() != size_t(img.width) * img.height * 4) return std::nullopt;
    std::string dir;
    bool temporary = false;
    std::error_code ec;
    if (auto cache = app_cache_dir()) {
      std::filesystem::create_directories(*cache / "tray", ec);
      if (!ec) dir = (*cache / "tray").string();
    }
    if (dir.empty()) {
      std::string tmpl = std::string(g_get_tmp_dir()) + "/" + name + "-XXXXXX";
      if (mkdtemp(tmpl.data()) == nullptr) return std::nullopt;
      dir = tmpl;
      temporary = true;
    }
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(img.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(img.width),
                                             int(img.height), int(img.width * 4), nullptr, nullptr);
    gchar* png = nullptr;
    gsize png_size = 0;
    const bool encoded = pb && gdk_pixbuf_save_to_buffer(pb, &png, &png_size, "png", nullptr, nullptr);
    if (pb) g_object_unref(pb);
    // Replaced whole, so a host never reads half a file.
    const std::string file = dir + "/" + name + ".png";
    const bool saved = encoded && g_file_set_contents(file.c_str(), png, gssize(png_size), nullptr);
    g_free(png);
    if (temporary) {
      if (!saved) {
        std::filesystem::remove_all(dir, ec);
        return std::nullopt;
      }
      app.add_exit_cleanup([dir] {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
      });
    }
    if (!saved) return std::nullopt;
    return std::make_pair(dir, name);
  }

  // Without a tray host the library shows a status icon instead, and first looks for the
  // icon folder in the default icon theme's search path: its loop only ends on finding it,
  // reading past the end of the list otherwise. The folder is put there first, which is
  // also where the status icon looks the icon up.
  static void add_to_icon_search_path(const std::string& dir) {
    if (gdk_screen_get_default() == nullptr) return;
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    gchar** paths = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(theme, &paths, &count);
    bool present = false;
    for (gint i = 0; i < count && !present; ++i) present = g_strcmp0(paths[i], dir.c_str()) == 0;
    g_strfreev(paths);
    if (!present) gtk_icon_theme_append_search_path(theme, dir.c_str());
  }

  static constexpr unsigned kRegistrationCheckSeconds = 2;

  // The library watches for the tray host and fetches its bus connection at the
  // same time; when the host's answer comes first it finds no connection yet and
  // never registers the item. A host that is there but has not heard of us gets
  // the registration from here, for the object the library has exported.
  static gboolean check_registration(gpointer self_ptr) {
    auto* self = static_cast<IndicatorTray*>(self_ptr);
    gboolean connected = FALSE;
    g_object_get(self->indicator_, "connected", &connected, nullptr);
    if (connected) return G_SOURCE_REMOVE;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);  // the library's connection
    if (bus == nullptr) return G_SOURCE_REMOVE;
    const std::string path = "/org/ayatana/NotificationItem/" + self->id_;
    // Without a host the call fails quietly; the library registers itself when one comes.
    g_dbus_connection_call(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                           "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem",
                           g_variant_new("(s)", path.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
                           nullptr, nullptr);
    g_object_unref(bus);
    return G_SOURCE_REMOVE;
  }

  std::string id_;
  std::string tooltip_;
  void* indicator_ = nullptr;  // AppIndicator*, kept for the life of the process
  mutable std::mutex mutex_;
  std::shared_ptr<Menu> menu_;
};

std::mutex g_trays_mutex;
std::map<std::string, Tray*>& trays() {
  static auto* map = new std::map<std::string, Tray*>();  // never destroyed: lives as long as the trays
  return *map;
}

}  // namespace

Result<Tray*> create_tray(App& app, TrayOptions options) {
  if (Status s = load_indicator_library(); !s) return std::move(s).take_error();
  {
    std::lock_guard lock(g_trays_mutex);
    if (trays().count(options.id) != 0) return err("a tray with the id " + options.id + " already exists");
  }
  auto tray = std::make_unique<IndicatorTray>(options.id, options.tooltip);
  if (Status s = tray->create(app, options); !s) return std::move(s).take_error();
  std::lock_guard lock(g_trays_mutex);
  Tray* kept = tray.release();
  trays()[options.id] = kept;
  return kept;
}

Tray* find_tray(const std::string& id) {
  std::lock_guard lock(g_trays_mutex);
  auto it = trays().find(id);
  return it == trays().end() ? nullptr : it->second;
}

}  // namespace vantor::fw

#pragma once
// Menus and the tray icon. The tray goes through the desktop's indicator
// library, opened at run time, so the program has no link-time dependency on it.
// Menu and tray operations may be called from any thread: the GTK work is
// carried to the event loop.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "framework/result.hpp"

namespace vantor::fw {

class App;

enum class MenuEntryKind { Item, Check, Separator };

struct MenuEntry {
  MenuEntryKind kind = MenuEntryKind::Item;
  std::string id;     // an activation reaches App::dispatch_menu_event with it
  std::string label;  // shown as plain text: no mnemonic, no markup
  bool checked = false;
};

// A check item of a built menu.
class CheckMenuItem {
 public:
  CheckMenuItem(void* item, unsigned long handler, std::string id);
  ~CheckMenuItem();
  CheckMenuItem(const CheckMenuItem&) = delete;
  CheckMenuItem& operator=(const CheckMenuItem&) = delete;

  // Sets the mark without reporting an activation.
  void set_checked(bool checked);
  bool checked() const;
  const std::string& id() const { return id_; }

 private:
  void* item_;  // GtkCheckMenuItem*, one reference held
  unsigned long handler_;
  std::string id_;
};

class Menu {
 public:
  Menu(void* menu, std::vector<MenuEntry> entries, std::vector<std::shared_ptr<CheckMenuItem>> checks);
  ~Menu();
  Menu(const Menu&) = delete;
  Menu& operator=(const Menu&) = delete;

  std::shared_ptr<CheckMenuItem> check_item(const std::string& id) const;
  const std::vector<MenuEntry>& entries() const { return entries_; }
  void* native() const { return menu_; }  // GtkMenu*, for edge code on the event loop

 private:
  void* menu_;  // GtkMenu*, one reference held
  std::vector<MenuEntry> entries_;
  std::vector<std::shared_ptr<CheckMenuItem>> checks_;
};

// Builds the menu in entry order. Every item is enabled and has no accelerator.
Result<std::shared_ptr<Menu>> build_menu(App& app, const std::vector<MenuEntry>& entries);

// An 8-bit RGBA image, rows from the top.
struct Image {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<uint8_t> rgba;
};

Result<Image> decode_png(std::span<const uint8_t> bytes);

struct TrayOptions {
  std::string id;
  std::optional<Image> icon;
  std::string icon_name;  // the icon's file and theme name; without one the tray shows no icon
  std::string tooltip;
  std::optional<std::string> title;  // text beside the icon
  std::shared_ptr<Menu> menu;
  bool menu_on_left_click = true;  // the indicator always opens the menu on a click
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual const std::string& id() const = 0;
  virtual const std::string& tooltip() const = 0;
  virtual std::shared_ptr<Menu> menu() const = 0;
  virtual Status set_menu(std::shared_ptr<Menu> menu) = 0;
};

// The indicator libraries, in the order they are tried.
inline constexpr const char* kIndicatorLibraries[] = {"libayatana-appindicator3.so.1", "libappindicator3.so.1"};

// Opens the first library of the list that loads and has what the tray needs;
// later calls give the first outcome.
Status load_indicator_library(std::span<const char* const> names = kIndicatorLibraries);

// Creates a tray icon; the framework keeps it until the process ends.
Result<Tray*> create_tray(App& app, TrayOptions options);
Tray* find_tray(const std::string& id);

}  // namespace vantor::fw

#pragma once
// A tray host on the test's session bus: it answers as the desktop's
// StatusNotifierWatcher, records the items that register, and reads and clicks
// their menus over the menu protocol, as a panel would.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace vantor::test {

struct TrayItemRef {
  std::string bus_name;
  std::string path;
};

struct TrayMenuEntry {
  int id = 0;
  std::string type;         // "separator", or empty for a standard item
  std::string label;        // as sent: underscores doubled when the text is plain
  std::string toggle_type;  // "checkmark" for a check item
  int toggle_state = -1;
  bool enabled = true;
};

class TrayHost {
 public:
  explicit TrayHost(const std::string& bus_address);
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  // The item registered by the process pid.
  std::optional<TrayItemRef> wait_for_item(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The item's string properties (IconName, IconThemePath, Id, Status, ...).
  std::map<std::string, std::string> properties(const TrayItemRef& item);
  std::vector<TrayMenuEntry> menu(const TrayItemRef& item);
  // Clicks the entry with this label; false when there is none.
  bool click(const TrayItemRef& item, const std::string& label);

 private:
  void serve();
  std::optional<std::string> menu_path(const TrayItemRef& item);
  pid_t pid_of(const std::string& bus_name);

  std::string address_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  std::string failure_;
  std::vector<TrayItemRef> registered_;
};

}  // namespace vantor::test

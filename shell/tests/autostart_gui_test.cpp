// Launch at login through the commands, with the tray's real check item on a private display:
// the mark follows the state on disk, and the settings command changes nothing.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include "framework/autostart_entry.hpp"
#include "framework/tray.hpp"
#include "src/command_bodies.hpp"
#include "src/menu_labels.hpp"
#include "src/tray.hpp"
#include "support/gui_session.hpp"
#include "support/test_support.hpp"

namespace vantor {
namespace {

using namespace test::files;

class AutostartCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("DISPLAY", test::GuiSession::get().display().c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

  AutostartCommands() {
    app.manage(std::make_shared<TrayAutostartItem>());
    app.add_plugin(fw::make_autostart_plugin({}, std::string("Vantor")));
  }

  void SetUp() override {
    auto menu = build_tray_menu(app, default_menu_labels());
    ASSERT_TRUE(menu) << menu.error();
    menu_ = std::move(*menu);
    item_ = menu_->check_item("tray-autostart");
    ASSERT_TRUE(item_);
  }

  bool entry_exists() const { return fs::exists(entry); }

  TempDir home;
  ScopedEnv config{"XDG_CONFIG_HOME", (home.path() / "config").string()};
  ScopedEnv appimage{"APPIMAGE", std::nullopt};
  fs::path entry = home.path() / "config" / "autostart" / "Vantor.desktop";
  fw::App app;
  std::shared_ptr<fw::Menu> menu_;
  std::shared_ptr<fw::CheckMenuItem> item_;
};

TEST_F(AutostartCommands, SetKeepsTheTrayCheckInStepAndAFailureLeavesItAlone) {
  EXPECT_FALSE(item_->checked());
  for (const bool enable : {true, false, true}) {
    auto r = tauri_set_autostart(app, enable);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value(), Json(nullptr));
    EXPECT_EQ(entry_exists(), enable);
    EXPECT_EQ(item_->checked(), enable);
  }
  // A change that fails answers the plugin's text and does not touch the mark.
  fs::remove(entry);
  fs::remove(entry.parent_path());
  test::write_file(entry.parent_path(), "a file where the folder should be");
  auto r = tauri_set_autostart(app, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory");
  EXPECT_TRUE(item_->checked());  // as it was, though nothing is registered now
}

TEST_F(AutostartCommands, GetAnswersTheStateOnDiskAndShowsItInTheTray) {
  // Registered and removed behind the program's back.
  ASSERT_TRUE(fw::autostart_plugin(app)->enable(app));
  EXPECT_FALSE(item_->checked());
  auto r = tauri_get_autostart(app);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value(), Json(true));
  EXPECT_TRUE(item_->checked());

  ASSERT_TRUE(fs::remove(entry));
  r = tauri_get_autostart(app);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value(), Json(false));
  EXPECT_FALSE(item_->checked());

  // The status word reads the same state and leaves the tray as it is.
  ASSERT_TRUE(fw::autostart_plugin(app)->enable(app));
  auto status = tauri_get_autostart_status(app);
  ASSERT_TRUE(status);
  EXPECT_EQ(status.value(), Json("enabled"));
  EXPECT_FALSE(item_->checked());
}

TEST_F(AutostartCommands, OpeningTheLoginItemsSettingsAnswersNullAndChangesNothing) {
  for (const bool registered : {false, true}) {
    if (registered) {
      ASSERT_TRUE(fw::autostart_plugin(app)->enable(app));
    }
    item_->set_checked(!registered);  // deliberately out of step: nothing may mend it
    auto r = tauri_open_login_items_settings(app);
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value(), Json(nullptr));
    EXPECT_EQ(entry_exists(), registered);
    EXPECT_EQ(item_->checked(), !registered);
  }
}

}  // namespace
}  // namespace vantor

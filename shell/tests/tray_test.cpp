// The tray's pieces that need no display: the menu's layout, the icon and its
// fallback, and the run-time loading of the indicator library.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "src/tray.hpp"

namespace vantor {
namespace {

// Overriding only "newTask" shows that the map replaces that one text while the other entries keep
// their default labels. Separators carry empty id and label, so the table compares them like any
// other entry.
TEST(TrayMenu, EntriesInOrderWithTheirLabels) {
  LabelMap labels = default_menu_labels();
  labels["newTask"] = "Ny oppgave";
  // The second argument is the autostart state; here it is true, so the Check entry is expected
  // ticked.
  const auto entries = tray_menu_entries(labels, true);
  using K = fw::MenuEntryKind;
  struct Want {
    K kind;
    const char* id;
    const char* label;
  } want[] = {
      {K::Item, "tray-new-inbox-note", "New Inbox Note"},
      {K::Item, "tray-new-page", "New Page"},
      {K::Item, "tray-new-note", "New Note"},
      {K::Item, "tray-new-task", "Ny oppgave"},
      {K::Separator, "", ""},
      {K::Item, "tray-open", "Open Vantor"},
      {K::Separator, "", ""},
      {K::Check, "tray-autostart", "Open at Login"},
      {K::Separator, "", ""},
      {K::Item, "tray-quit", "Quit Vantor"},
  };
  // The size is asserted first so that the indexed loop below cannot read past either array.
  ASSERT_EQ(entries.size(), std::size(want));
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].kind, want[i].kind) << i;
    EXPECT_EQ(entries[i].id, want[i].id) << i;
    EXPECT_EQ(entries[i].label, want[i].label) << i;
  }
  // Index 7 is the "tray-autostart" Check entry in the table above; its checked flag follows the
  // boolean passed to tray_menu_entries, shown again with false on the next line.
  EXPECT_TRUE(entries[7].checked);
  EXPECT_FALSE(tray_menu_entries(labels, false)[7].checked);
  // An empty LabelMap still yields the full entry list, so index 0 exists and only its text is
  // empty.
  EXPECT_EQ(tray_menu_entries({}, false)[0].label, "");  // a missing key gives an empty text
}

TEST(TrayIcon, CompiledInGlyphIsA32By32BlackGlyphOnTransparent) {
  // Passing std::nullopt as the fallback means only the compiled-in PNG can supply the image.
  auto img = tray_icon_image({kTrayIconPng, kTrayIconPngSize}, std::nullopt);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 32u);
  EXPECT_EQ(img->height, 32u);
  // 32 × 32 pixels × 4 bytes of RGBA = 4096 bytes.
  ASSERT_EQ(img->rgba.size(), 32u * 32u * 4u);
  int opaque = 0, clear = 0;
  for (size_t i = 0; i < img->rgba.size(); i += 4) {
    // The OR of the three colour bytes is zero only when red, green and blue are all zero.
    EXPECT_EQ(img->rgba[i] | img->rgba[i + 1] | img->rgba[i + 2], 0) << "not black at " << i / 4;
    opaque += img->rgba[i + 3] == 255;
    clear += img->rgba[i + 3] == 0;
  }
  // Of the 1024 pixels, more than 100 must be fully opaque and more than 300 fully clear; pixels
  // with partial alpha count toward neither.
  EXPECT_GT(opaque, 100);
  EXPECT_GT(clear, 300);
}

TEST(TrayIcon, UndecodableImageFallsBackToTheWindowIcon) {
  const context::DefaultWindowIcon window_icon = context::default_window_icon();
  // The bytes start with a GIF header, so PNG decoding fails on them.
  const uint8_t not_png[] = {'G', 'I', 'F', '8', '9', 'a', 0, 1, 2, 3};
  auto img = tray_icon_image(not_png, window_icon);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, window_icon.width);
  // The fallback is compared byte for byte over a 32 × 32 RGBA buffer.
  EXPECT_EQ(img->rgba, std::vector<uint8_t>(window_icon.rgba, window_icon.rgba + 32 * 32 * 4));
  // With no fallback, an undecodable image gives an empty result.
  EXPECT_FALSE(tray_icon_image(not_png, std::nullopt));
  // A cut-off PNG does not decode either.
  EXPECT_FALSE(tray_icon_image({kTrayIconPng, kTrayIconPngSize / 2}, std::nullopt));
}

// Both tried names are made up so the load must fail; the error is expected to name both known
// indicator libraries as well as the tried name.
TEST(IndicatorLibrary, MissingLibrariesAreNamedInTheFailure) {
  const char* missing[] = {"libvantor-no-such-indicator.so.1", "libvantor-no-such-indicator.so.2"};
  fw::Status s = fw::load_indicator_library(missing);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("libayatana-appindicator3"), std::string::npos) << s.error();
  EXPECT_NE(s.error().find("libappindicator3"), std::string::npos) << s.error();
  EXPECT_NE(s.error().find("libvantor-no-such-indicator.so.1"), std::string::npos) << s.error();
}

TEST(IndicatorLibrary, LoadsAtRunTimeWithoutALinkTimeDependency) {
  // Not linked in: nothing of it is in the process before the load.
  EXPECT_EQ(dlopen("libayatana-appindicator3.so.1", RTLD_NOLOAD | RTLD_NOW), nullptr);
  EXPECT_EQ(dlopen("libappindicator3.so.1", RTLD_NOLOAD | RTLD_NOW), nullptr);
  ASSERT_TRUE(fw::load_indicator_library());
  // RTLD_NOLOAD returns a handle only for a library already in the process, so this finds
  // whichever entry of kIndicatorLibraries the load picked without loading anything itself.
  void* loaded = dlopen(fw::kIndicatorLibraries[0], RTLD_NOLOAD | RTLD_NOW);
  if (loaded == nullptr) loaded = dlopen(fw::kIndicatorLibraries[1], RTLD_NOLOAD | RTLD_NOW);
  EXPECT_NE(loaded, nullptr);
  EXPECT_TRUE(fw::load_indicator_library());  // once loaded, loaded
}

}  // namespace
}  // namespace vantor

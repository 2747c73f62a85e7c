// The capture window's delayed close: a close acts only for its own generation.
#include <gtest/gtest.h>

#include "src/capture.hpp"

namespace vantor {
namespace {

// A hide hands out the generation its delayed close must present; with nothing in between, the
// claim succeeds, the pending close is cleared, and the close that follows is let through.
TEST(CaptureClose, HideThenDelayClosesTheWindow) {
  CaptureCloseState s;
  note_capture_created(s);
  const uint64_t g = note_capture_hidden(s);
  ASSERT_TRUE(claim_capture_close(s, g));
  EXPECT_TRUE(capture_close_allowed(s));
  EXPECT_FALSE(s.pending_close.has_value());
}

// Reuse during the delay makes the generation from the hide stale, so its claim fails and no
// pending close remains to act later.
TEST(CaptureClose, ReuseWithinTheDelayCancelsTheClose) {
  CaptureCloseState s;
  note_capture_created(s);
  const uint64_t g = note_capture_hidden(s);
  note_capture_reused(s);
  EXPECT_FALSE(claim_capture_close(s, g));
  EXPECT_FALSE(s.pending_close.has_value());
}

// A reuse that lands after the claim but before the close makes that one close be refused.
TEST(CaptureClose, ReuseAfterTheCloseWasAskedPreventsIt) {
  CaptureCloseState s;
  note_capture_created(s);
  const uint64_t g = note_capture_hidden(s);
  ASSERT_TRUE(claim_capture_close(s, g));
  note_capture_reused(s);
  EXPECT_FALSE(capture_close_allowed(s));
  // Consumed: the user's later close goes through.
  EXPECT_TRUE(capture_close_allowed(s));
}

// Each hide issues a new generation, so the timer of the first hide cannot close the window that
// the second hide now owns, while the second one's claim still does.
TEST(CaptureClose, SecondHideOvertakesTheFirst) {
  CaptureCloseState s;
  note_capture_created(s);
  const uint64_t first = note_capture_hidden(s);
  note_capture_reused(s);
  const uint64_t second = note_capture_hidden(s);
  EXPECT_FALSE(claim_capture_close(s, first));
  EXPECT_TRUE(claim_capture_close(s, second));
  EXPECT_TRUE(capture_close_allowed(s));
}

TEST(CaptureClose, UserCloseWithoutPendingProceeds) {
  CaptureCloseState s;
  note_capture_created(s);
  EXPECT_TRUE(capture_close_allowed(s));
}

// Creating a window moves the generation past the old one (9 becomes 10), so the stale pending
// value 7 no longer refuses a close.
TEST(CaptureClose, NewWindowForgetsAStalePending) {
  CaptureCloseState s;
  s.pending_close = 7;
  s.close_generation = 9;
  note_capture_created(s);
  EXPECT_EQ(s.close_generation, 10u);
  EXPECT_TRUE(capture_close_allowed(s));
}

// The type is passed in the route as a query parameter ("task" gives capture?type=task); the
// window is a fixed, frameless 420 by 320, kept on top and shown focused, and it stays in the
// taskbar.
TEST(CaptureWindow, SettingsAndRoute) {
  const fw::WindowOptions o = capture_window_options("task");
  EXPECT_EQ(o.label, "capture");
  EXPECT_EQ(o.url, "capture?type=task");
  EXPECT_EQ(o.title, "Quick Capture");
  EXPECT_EQ(o.width, 420);
  EXPECT_EQ(o.height, 320);
  EXPECT_FALSE(o.resizable || o.minimizable || o.maximizable || o.decorations);
  EXPECT_TRUE(o.always_on_top && o.transparent && o.center && o.visible && o.focus);
  EXPECT_FALSE(o.skip_taskbar);
}

// The payload is placed unquoted in the detail field, so it must already be a JSON expression.
TEST(CaptureWindow, OpenObjectScriptCarriesThePayloadAsAnExpression) {
  EXPECT_EQ(open_object_script(R"({"objectId":"x1"})"),
            R"(window.dispatchEvent(new CustomEvent('vantor:openObject', { detail: {"objectId":"x1"} })))");
}

}  // namespace
}  // namespace vantor

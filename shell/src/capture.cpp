#include "src/capture.hpp"

#include <system_error>
#include <thread>

#include "src/lib.hpp"

namespace vantor {

void note_capture_reused(CaptureCloseState& state) {
  std::lock_guard lock(state.mutex);
  ++state.close_generation;
}

void note_capture_created(CaptureCloseState& state) {
  std::lock_guard lock(state.mutex);
  ++state.close_generation;
  state.pending_close.reset();
}

uint64_t note_capture_hidden(CaptureCloseState& state) {
  std::lock_guard lock(state.mutex);
  return ++state.close_generation;
}

bool claim_capture_close(CaptureCloseState& state, uint64_t generation) {
  std::lock_guard lock(state.mutex);
  if (state.close_generation != generation) return false;  // opened, reused or hidden again since
  // Recorded before the close is asked for, so the close request finds it.
  state.pending_close = generation;
  return true;
}

bool capture_close_allowed(CaptureCloseState& state) {
  std::lock_guard lock(state.mutex);
  const std::optional<uint64_t> pending = std::exchange(state.pending_close, std::nullopt);
  // No pending value: the user or the page closes the window.
  return !pending || *pending == state.close_generation;
}

std::string capture_route(const std::string& kind) { return "/capture?type=" + kind; }

fw::WindowOptions capture_window_options(const std::string& kind) {
  fw::WindowOptions o;
  o.label = kCaptureLabel;
  o.url = capture_route(kind).substr(1);
  o.title = "Quick Capture";
  o.width = 420;
  o.height = 320;
  o.resizable = false;
  o.minimizable = false;
  o.maximizable = false;
  o.decorations = false;
  o.always_on_top = true;
  o.transparent = true;
  o.center = true;
  return o;
}

std::string open_object_script(const std::string& payload_json) {
  return "window.dispatchEvent(new CustomEvent('vantor:openObject', { detail: " + payload_json + " }))";
}

void open_quick_capture(fw::App& app, const std::string& kind) {
  auto& state = app.state<CaptureCloseState>();
  const std::string route = capture_route(kind);
  if (app.window_exists(kCaptureLabel)) {
    note_capture_reused(state);
    (void)app.show_window(kCaptureLabel);
    (void)app.focus_window(kCaptureLabel);
    // replace(): the new kind takes the current history entry instead of adding one.
    (void)app.eval(kCaptureLabel, "window.location.replace('" + route + "')");
    return;
  }
  note_capture_created(state);
  (void)app.create_window(capture_window_options(kind));
}

void hide_capture_window(fw::App& app) {
  if (!app.window_exists(kCaptureLabel)) return;
  const uint64_t generation = note_capture_hidden(app.state<CaptureCloseState>());
  (void)app.hide_window(kCaptureLabel);
  try {
    std::thread([&app, generation] { close_capture_after_delay(app, generation); }).detach();
  } catch (const std::system_error&) {
    // No thread: the hidden window stays for the next capture to reuse.
  }
}

void close_capture_after_delay(fw::App& app, uint64_t generation) {
  std::this_thread::sleep_for(kCaptureCloseDelay);
  if (claim_capture_close(app.state<CaptureCloseState>(), generation)) (void)app.close_window(kCaptureLabel);
}

void handle_window_event(fw::App& app, const std::string& label, fw::WindowEvent& event) {
  // The main window's close is never held back.
  if (event.kind != fw::WindowEventKind::CloseRequested || label != kCaptureLabel) return;
  if (!capture_close_allowed(app.state<CaptureCloseState>())) event.prevent_close();
}

void open_object_in_main_window(fw::App& app, const std::string& payload_json) {
  auto main = show_main_window(app);
  if (!main) return;  // the capture window stays as it is
  (void)app.eval(*main, open_object_script(payload_json));
  hide_capture_window(app);
}

void on_open_object_event(fw::App& app, const fw::Json& payload) {
  // Serialised from the parsed value: the page's object, in its key order, as a script expression.
  open_object_in_main_window(app, payload.dump(-1, ' ', false, fw::Json::error_handler_t::replace));
}

void on_close_capture_event(fw::App& app, const fw::Json&) { hide_capture_window(app); }

}  // namespace vantor

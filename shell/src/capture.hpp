#pragma once
// The quick-capture window and the open-object relay.
//
// Dismissing the capture page hides its window at once and closes it 300 ms
// later, unless it was opened again meanwhile: every opening, reuse or hide
// raises close_generation, and a delayed close acts only on its own generation.
// A close that went stale between the delayed close's check and the window's
// close request is held back by the window-event handler through pending_close.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "framework/app.hpp"

namespace vantor {

struct CaptureCloseState {
  std::mutex mutex;
  std::optional<uint64_t> pending_close;
  uint64_t close_generation = 0;
};

inline constexpr const char* kCaptureLabel = "capture";
inline constexpr std::chrono::milliseconds kCaptureCloseDelay{300};

// The generation steps, each under the state's lock.
void note_capture_reused(CaptureCloseState& state);
void note_capture_created(CaptureCloseState& state);
uint64_t note_capture_hidden(CaptureCloseState& state);  // gives the generation to close
// After the delay: true (and pending_close set) when the close for `generation` is still due.
bool claim_capture_close(CaptureCloseState& state, uint64_t generation);
// On the window's close request: true when the close may go on.
bool capture_close_allowed(CaptureCloseState& state);

std::string capture_route(const std::string& kind);  // "capture?type=" + kind, relative to the origin
fw::WindowOptions capture_window_options(const std::string& kind);
std::string open_object_script(const std::string& payload_json);

void open_quick_capture(fw::App& app, const std::string& kind);
void hide_capture_window(fw::App& app);
void close_capture_after_delay(fw::App& app, uint64_t generation);
void handle_window_event(fw::App& app, const std::string& label, fw::WindowEvent& event);
void open_object_in_main_window(fw::App& app, const std::string& payload_json);
void on_open_object_event(fw::App& app, const fw::Json& payload);
void on_close_capture_event(fw::App& app, const fw::Json& payload);

}  // namespace vantor

// The start command: the listener's hooks carry their work to the event loop.
#include "framework/app.hpp"
#include "src/command_bodies.hpp"
#include "src/lib.hpp"
#include "src/oauth.hpp"

namespace vantor {
Result<Json> tauri_start_desktop_oauth_callback(App& app, const std::string& provider,
                                                const OptString& flow, const OptString& callback_token) {
  // The application lives until the process ends, so the listener may keep it.
  App* a = &app;
  oauth::ListenerHooks hooks{
      .show_main_window = [a] { App::run_on_main([a] { (void)show_main_window(*a); }); },
      .emit_callback =
          [a](const Json& payload) {
            App::run_on_main([a, payload] { a->emit(std::string(oauth::kCallbackEvent), payload); });
          },
  };
  return oauth::start_oauth_callback_listener(provider, flow, callback_token, std::move(hooks));
}

}  // namespace vantor

/*
 * Implements Responder's one-shot answer paths, along with App's plugin list, invoke key and
 * teardown, all kept in App::Impl.
 */
#include "framework/app.hpp"

#include "framework/app_impl.hpp"
#include "framework/call_args.hpp"

namespace vantor::fw {

// ---------------------------------------------------------------- Responder

void Responder::send(bool ok, std::string text) {
  if (!sink_) return;
  // Moving sink_ out first empties the Responder, so later answers are dropped and valid() turns
  // false, while the local shared_ptr keeps the sinks alive for this call.
  std::shared_ptr<Sinks> sink = std::move(sink_);
  if (sink->text) sink->text(ok, std::move(text));
}

void Responder::resolve_bytes(std::vector<uint8_t> bytes) {
  if (sink_ && sink_->bytes) {
    std::shared_ptr<Sinks> sink = std::move(sink_);
    sink->bytes(std::move(bytes));
    return;
  }
  // With no bytes sink, the bytes travel as JSON text through the text sink instead.
  send(true, bytes_to_json(bytes));
}

void Responder::resolve(const Json& value) {
  // The replace handler turns invalid UTF-8 into U+FFFD instead of throwing.
  send(true, value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void Responder::resolve_json_text(std::string json_text) { send(true, std::move(json_text)); }

void Responder::reject(const std::string& message) {
  send(false, Json(message).dump(-1, ' ', false, Json::error_handler_t::replace));
}

// ---------------------------------------------------------------- the application

App::App() : impl_(std::make_unique<Impl>(*this)) {}
App::~App() {
  // Only tests end an App; their tasks have answered by then.
  if (impl_->pool != nullptr) g_thread_pool_free(impl_->pool, FALSE, TRUE);
}

const std::string& App::invoke_key() const { return impl_->invoke_key; }

void App::on_frame_refused(FrameRefusedHandler h) { impl_->frame_refused = std::move(h); }

void App::add_plugin(std::unique_ptr<Plugin> plugin) { impl_->plugins.push_back(std::move(plugin)); }

// A linear search returns the first plugin added under the name, or nullptr when there is none.
Plugin* App::plugin(const std::string& name) {
  for (auto& p : impl_->plugins) {
    if (p->name() == name) return p.get();
  }
  return nullptr;
}

}  // namespace vantor::fw

// The application's run: start-up and the main loop, the event-loop thread and the task
// pool, turns, exit and restart.
#include <malloc.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "framework/app.hpp"
#include "framework/app_impl.hpp"
#include "framework/asset_protocol.hpp"
#include "framework/bridge.hpp"
#include "framework/ipc.hpp"
#include "framework/panic.hpp"
#include "framework/paths.hpp"
#include "framework/router.hpp"
#include "framework/z85.hpp"

namespace vantor::fw {

namespace {

App* g_current = nullptr;
std::thread::id g_main_thread;

gboolean run_idle(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void delete_fn(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

App* App::current() { return g_current; }

void App::add_exit_cleanup(std::function<void()> fn) {
  run_on_main_sync([&] { impl_->exit_cleanups.push_back(std::move(fn)); });
}

// ---------------------------------------------------------------- threads

bool App::on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

void App::run_on_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_idle, new std::function<void()>(std::move(fn)), delete_fn);
}

void App::run_on_main_sync(const std::function<void()>& fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  run_on_main([&] {
    fn();
    std::lock_guard lock(m);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return done; });
}

void pool_worker(gpointer data, gpointer);

void App::spawn_task(std::function<void()> fn) {
  {
    std::lock_guard lock(impl_->pool_mutex);
    if (impl_->pool == nullptr) impl_->pool = g_thread_pool_new(pool_worker, nullptr, 8, FALSE, nullptr);
  }
  g_thread_pool_push(impl_->pool, new std::function<void()>(std::move(fn)), nullptr);
}

// ---------------------------------------------------------------- turns

void App::Impl::schedule_turn_drain() {
  if (turn_drain_scheduled || turn_holds > 0 || waiting_turns.empty()) return;
  turn_drain_scheduled = true;
  g_idle_add(drain_one_turn, this);
}

namespace {

// After this much of the calls' bodies has been freed, the allocator is asked to hand the memory
// back: it keeps the heap that many large bodies grew, and the shell would stay as big as at the
// height of a wait.
constexpr size_t kTrimAfterBytes = size_t(16) << 20;

gboolean trim_heap(gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  impl->trim_scheduled = false;
  impl->freed_call_bytes = 0;
  malloc_trim(0);
  return G_SOURCE_REMOVE;
}

}  // namespace

// Scheduled: the call that freed them is gone by then.
void App::Impl::call_bytes_freed(size_t bytes) {
  freed_call_bytes += bytes;
  if (freed_call_bytes < kTrimAfterBytes || trim_scheduled) return;
  trim_scheduled = true;
  g_idle_add_full(G_PRIORITY_LOW, trim_heap, this, nullptr);
}

// One turn per pass of the loop, so that a turn that takes a hold stops the rest.
gboolean App::Impl::drain_one_turn(gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  impl->turn_drain_scheduled = false;
  if (impl->turn_holds > 0 || impl->waiting_turns.empty()) return G_SOURCE_REMOVE;
  {
    Turn turn = std::move(impl->waiting_turns.front());
    impl->waiting_turns.pop_front();
    if (turn.call) {
      --impl->waiting_calls;
      impl->waiting_call_bytes -= turn.bytes;
      impl->call_bytes_freed(turn.bytes);
    }
    turn.run();
  }
  impl->schedule_turn_drain();
  return G_SOURCE_REMOVE;
}

App::TurnHold::~TurnHold() {
  if (app_ == nullptr) return;
  Impl& impl = app_->impl();
  --impl.turn_holds;
  // Scheduled, not run: the work that held the turns finishes (and answers) first.
  impl.schedule_turn_drain();
}

App::TurnHold App::hold_turns(std::string behind) {
  if (impl_->turn_holds++ == 0) impl_->turns_wait_behind = std::move(behind);
  return TurnHold(this);
}

bool App::turns_held() const { return impl_->turn_holds > 0 || !impl_->waiting_turns.empty(); }

void App::take_turn(std::function<void()> fn) {
  if (turns_held()) {
    impl_->waiting_turns.push_back({std::move(fn)});
    impl_->schedule_turn_drain();
    return;
  }
  fn();
}

std::optional<std::string> App::queue_refusal(size_t bytes) const {
  if (impl_->waiting_calls == 0) return std::nullopt;
  const std::string& behind = impl_->turns_wait_behind;
  if (impl_->waiting_calls >= kMaxWaitingCalls) return "too many calls are waiting behind " + behind;
  const size_t left = kMaxWaitingCallBytes - std::min(kMaxWaitingCallBytes, impl_->waiting_call_bytes);
  if (bytes <= left) return std::nullopt;
  if (bytes > kMaxWaitingCallBytes) return "its body is too large to wait behind other calls and " + behind;
  return "too many bytes are waiting behind " + behind;
}

void App::release_call_bytes(size_t bytes) { impl_->call_bytes_freed(bytes); }

void App::queue_call(size_t bytes, std::function<void()> fn) {
  ++impl_->waiting_calls;
  impl_->waiting_call_bytes += bytes;
  impl_->waiting_turns.push_back({std::move(fn), true, bytes});
  impl_->schedule_turn_drain();
}

// ---------------------------------------------------------------- lifecycle

namespace {

void cleanup_on_loop(App::Impl& impl) {
  if (App::on_main_thread()) {
    impl.run_cleanups();
  } else {
    App::run_on_main_sync([&] { impl.run_cleanups(); });
  }
}

}  // namespace

void App::exit(int code) {
  cleanup_on_loop(*impl_);
  if (impl_->on_run_event) impl_->on_run_event(*this, RunEventKind::Exit);
  std::fflush(nullptr);
  // Detached threads may still run: end without static destructors.
  _exit(code);
}

void App::restart() {
  cleanup_on_loop(*impl_);
  // The path recorded at start-up: after an upgrade /proc/self/exe names a deleted file.
  std::string exe = impl_->exe_path;
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && appimage[0] == '/') exe = appimage;
  std::vector<char*> argv;
  argv.push_back(exe.data());
  for (size_t i = 1; i < impl_->argv.size(); ++i) argv.push_back(impl_->argv[i].data());
  argv.push_back(nullptr);
  GError* error = nullptr;
  // Without G_SPAWN_LEAVE_DESCRIPTORS_OPEN the child keeps only 0, 1 and 2; without
  // G_SPAWN_DO_NOT_REAP_CHILD it is started through an intermediate process, so it
  // outlives this one as nobody's zombie.
  if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
    std::fprintf(stderr, "failed to restart: %s\n", error ? error->message : "unknown error");
    g_clear_error(&error);
  }
  if (impl_->on_run_event) impl_->on_run_event(*this, RunEventKind::Exit);
  std::fflush(nullptr);
  _exit(0);
}

// ---------------------------------------------------------------- run

namespace {

// Assets are decoded off the event loop, several at once: a page asks for its scripts and styles
// together, and the loop stays free to answer it meanwhile. A pool of its own, so that no
// command's work ever keeps a page waiting for its assets.
void serve_app_scheme(WebKitURISchemeRequest* request, gpointer) {
  static GThreadPool* const pool = g_thread_pool_new(pool_worker, nullptr, 4, FALSE, nullptr);
  App* app = App::current();
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const auto& ctx = app->context();
  // The table (a view of the program's own data) and the policy are copied: the job shares
  // nothing with the loop or the app.
  auto serve = [table = ctx.assets, csp = ctx.config.security.csp, uri = std::string(uri ? uri : ""),
                modify = !ctx.config.security.dangerous_disable_asset_csp_modification,
                request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))] {
    auto response = std::make_shared<HttpResponse>(serve_asset(table, csp, uri, kAppOrigin, modify));
    App::run_on_main([request, response] {
      ipc_finish_request(request, std::move(*response));
      g_object_unref(request);
    });
  };
  g_thread_pool_push(pool, new std::function<void()>(std::move(serve)), nullptr);
}

}  // namespace

void pool_worker(gpointer data, gpointer) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  delete fn;
}

namespace {

std::string read_exe_path() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, size_t(n));
}

}  // namespace

std::string App::executable_path() const { return impl_->exe_path.empty() ? read_exe_path() : impl_->exe_path; }

void App::run(context::AppContext ctx, RunEventHandler on_run_event) {
  // The context first: whoever finds the running application reads its configuration.
  ctx_ = std::make_unique<context::AppContext>(std::move(ctx));
  g_current = this;
  g_main_thread = std::this_thread::get_id();
  impl_->on_run_event = std::move(on_run_event);
  impl_->exe_path = read_exe_path();
  if (impl_->invoke_key.empty()) {
    if (sodium_init() < 0) panic("no random bytes from the operating system");
    unsigned char raw[16];
    randombytes_buf(raw, sizeof raw);
    impl_->invoke_key = z85_encode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
  }

  if (!gtk_init_check(nullptr, nullptr)) panic("failed to build the application: no display");

  // One web context for every window: our own origin, the IPC scheme, persistent storage.
  WebKitWebsiteDataManager* data_manager = nullptr;
  if (auto dir = app_data_dir()) {
    const std::string base = (*dir / "webview").string();
    const std::string cache = (*dir / "webview-cache").string();
    data_manager = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                                   cache.c_str(), nullptr);
  }
  impl_->web_context = data_manager ? webkit_web_context_new_with_website_data_manager(data_manager)
                                    : webkit_web_context_new();
  if (data_manager) g_object_unref(data_manager);
  // The extension that carries large file bytes to the page, where it is built or installed;
  // without it they travel as text.
  if (auto extensions = web_extension_dir(impl_->exe_path)) {
    webkit_web_context_set_web_extensions_directory(impl_->web_context, extensions->c_str());
  }
  // WebKit's default cache model: the document-viewer one keeps no memory cache, and a page
  // of many scripts and styles then loads about twice as slowly, for no idle-memory gain.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kIpcScheme).c_str());
  webkit_web_context_register_uri_scheme(impl_->web_context, std::string(kAppScheme).c_str(), serve_app_scheme,
                                         nullptr, nullptr);
  webkit_web_context_register_uri_scheme(impl_->web_context, std::string(kIpcScheme).c_str(), ipc_handle_request,
                                         nullptr, nullptr);

  for (auto& plugin : impl_->plugins) plugin->initialize(*this);
  ipc_configure(*this, impl_->invoke_key, &command_);

  run_on_main([this] {
    if (!ctx_->config.windows.empty() && ctx_->config.windows.front().create) {
      if (Status s = create_main_window(); !s) panic("failed to set up the application: " + s.error());
    }
    if (setup_) {
      if (Status s = setup_(*this); !s) panic("failed to set up the application: " + s.error());
    }
    if (impl_->on_run_event) impl_->on_run_event(*this, RunEventKind::Ready);
  });
  gtk_main();
  exit(0);
}

void record_argv(App& app, int argc, char** argv) {
  app.impl().argv.assign(argv, argv + argc);
}
}  // namespace vantor::fw

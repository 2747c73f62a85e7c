// The real shell on the bench page table. Link-time wraps (see
// CMakeLists.txt) put the bench-only commands "bench_json" and
// "bench_shell_times" in front of the program's dispatcher, time the IPC
// handlers (scheme and message) and their reading of request bodies within that,
// and time the bridge's own work in the page, so the product itself carries no
// hook for the benchmark.
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "context/asset_data.hpp"
#include "framework/app.hpp"
#include "framework/bridge.hpp"
#include "src/lib.hpp"

extern const vantor::context::EmbeddedAssetData kBenchAssets;

using vantor::fw::App;
using vantor::fw::Invocation;
using Json = vantor::fw::Json;

extern "C" {
bool __real__ZN6vantor14invoke_commandERNS_2fw3AppERNS0_10InvocationE(App& app, Invocation& call);
void __real__ZN6vantor2fw18ipc_handle_requestEP23_WebKitURISchemeRequestPv(WebKitURISchemeRequest* request,
                                                                            gpointer data);
ssize_t __real_write(int fd, const void* data, size_t size);
int __real_fsync(int fd);
gboolean __real_g_input_stream_read_all(GInputStream* stream, void* buffer, gsize count, gsize* bytes_read,
                                        GCancellable* cancellable, GError** error);
std::string __real__ZN6vantor2fw13bridge_scriptB5cxx11ESt17basic_string_viewIcSt11char_traitsIcEES4_S4_(
    std::string_view invoke_key, std::string_view window_label, std::string_view webview_label);
gboolean __real__ZN6vantor2fw18ipc_handle_messageEP25_WebKitUserContentManagerP9_JSCValueP25_WebKitScriptMessageReplyPv(
    WebKitUserContentManager* manager, JSCValue* message, WebKitScriptMessageReply* reply, gpointer view);
}

namespace {

// Milliseconds spent in an IPC handler by the last call of each command (event-loop thread only):
// everything the shell does for the call, reading the request's body included.
std::map<std::string, double> g_handler_ms;
std::map<std::string, double> g_body_ms;  // of that, the reads of the body from WebKit's stream
std::map<std::string, double> g_kernel_ms;  // and the write and fsync system calls
std::map<std::string, std::pair<double, double>> g_handler_span;  // wall-clock ms when it began and ended
double g_reading_ms = 0;
double g_writing_ms = 0;
// The program command the running message handler dispatched: the message's text is not read
// a second time to name it (that would add a copy of every call to the shell's figures).
std::string g_dispatched;

// The same text the floor answers (floor.c, make_json), as a value the shell dumps on every call
// the way a command answering a large object does.
const Json& bench_json() {
  static const Json value = [] {
    std::string s = "[";
    char item[256];
    for (int i = 0; s.size() < (1u << 20); ++i) {
      if (i > 0) s += ',';
      std::snprintf(item, sizeof item,
                    "{\"id\":%d,\"name\":\"item-%06d\",\"done\":false,\"tags\":[\"alpha\",\"beta\"],"
                    "\"note\":\"lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do\"}",
                    i, i);
      s += item;
    }
    s += ']';
    return Json::parse(s);
  }();
  return value;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

std::string command_of(const char* uri) {
  std::string_view rest = uri ? uri : "";
  constexpr std::string_view prefix = "ipc://localhost/";
  if (rest.substr(0, prefix.size()) != prefix) return {};
  rest.remove_prefix(prefix.size());
  return std::string(rest.substr(0, rest.find_first_of("?#")));
}

}  // namespace

extern "C" bool __wrap__ZN6vantor14invoke_commandERNS_2fw3AppERNS0_10InvocationE(App& app, Invocation& call) {
  g_dispatched = call.name;
  if (call.name == "bench_json") {
    call.responder.resolve(bench_json());
    return true;
  }
  if (call.name == "bench_shell_times") {
    Json out = Json::object();
    for (const auto& [name, ms] : g_handler_ms) out[name] = ms;
    for (const auto& [name, ms] : g_body_ms) out["body:" + name] = ms;
    for (const auto& [name, ms] : g_kernel_ms) out["kernel:" + name] = ms;
    for (const auto& [name, span] : g_handler_span) {
      out["began:" + name] = span.first;
      out["ended:" + name] = span.second;
    }
    call.responder.resolve(out);
    return true;
  }
  return __real__ZN6vantor14invoke_commandERNS_2fw3AppERNS0_10InvocationE(app, call);
}

extern "C" void __wrap__ZN6vantor2fw18ipc_handle_requestEP23_WebKitURISchemeRequestPv(
    WebKitURISchemeRequest* request, gpointer data) {
  const auto t0 = std::chrono::steady_clock::now();
  const double began = double(g_get_real_time()) / 1000.0;
  std::string name = command_of(webkit_uri_scheme_request_get_uri(request));
  g_reading_ms = 0;
  g_writing_ms = 0;
  __real__ZN6vantor2fw18ipc_handle_requestEP23_WebKitURISchemeRequestPv(request, data);
  const double total = ms_since(t0);
  g_handler_span[name] = {began, double(g_get_real_time()) / 1000.0};
  g_body_ms[name] = g_reading_ms;
  g_kernel_ms[name] = g_writing_ms;
  g_handler_ms[std::move(name)] = total;
}

extern "C" gboolean __wrap__ZN6vantor2fw18ipc_handle_messageEP25_WebKitUserContentManagerP9_JSCValueP25_WebKitScriptMessageReplyPv(
    WebKitUserContentManager* manager, JSCValue* message, WebKitScriptMessageReply* reply, gpointer view) {
  const auto t0 = std::chrono::steady_clock::now();
  g_dispatched.clear();
  const gboolean handled =
      __real__ZN6vantor2fw18ipc_handle_messageEP25_WebKitUserContentManagerP9_JSCValueP25_WebKitScriptMessageReplyPv(
          manager, message, reply, view);
  // Framework commands are not the program's: they stay unnamed.
  g_handler_ms[std::move(g_dispatched)] = ms_since(t0);
  return handled;
}

// The IPC layer reads request bodies with this: WebKit's stream copying the body out, shown apart
// as a part of the share.
extern "C" gboolean __wrap_g_input_stream_read_all(GInputStream* stream, void* buffer, gsize count, gsize* bytes_read,
                                                   GCancellable* cancellable, GError** error) {
  const auto t0 = std::chrono::steady_clock::now();
  const gboolean ok = __real_g_input_stream_read_all(stream, buffer, count, bytes_read, cancellable, error);
  g_reading_ms += ms_since(t0);
  return ok;
}

// The file commands write and flush with these: the kernel's part of a write, shown apart.
// (Only the event-loop thread's calls are counted: the handlers run there.)
extern "C" ssize_t __wrap_write(int fd, const void* data, size_t size) {
  const auto t0 = std::chrono::steady_clock::now();
  const ssize_t n = __real_write(fd, data, size);
  if (vantor::fw::App::on_main_thread()) {
    g_writing_ms += ms_since(t0);
  }
  return n;
}

extern "C" int __wrap_fsync(int fd) {
  const auto t0 = std::chrono::steady_clock::now();
  const int r = __real_fsync(fd);
  if (vantor::fw::App::on_main_thread()) {
    g_writing_ms += ms_since(t0);
  }
  return r;
}

// The bridge as the product injects it, with its own work in a call timed: encoding the
// arguments and turning the answer into its value. The page reads the sum after each call.
extern "C" std::string __wrap__ZN6vantor2fw13bridge_scriptB5cxx11ESt17basic_string_viewIcSt11char_traitsIcEES4_S4_(
    std::string_view invoke_key, std::string_view window_label, std::string_view webview_label) {
  std::string s = __real__ZN6vantor2fw13bridge_scriptB5cxx11ESt17basic_string_viewIcSt11char_traitsIcEES4_S4_(
      invoke_key, window_label, webview_label);
  const auto timed = [&s](std::string_view what, std::string_view with) {
    const size_t at = s.find(what);
    if (at == std::string::npos) {
      std::fprintf(stderr, "bench: the bridge no longer holds \"%.*s\"\n", int(what.size()), what.data());
      std::abort();
    }
    s.replace(at, what.size(), with);
  };
  // Only while the page sets __benchTiming (its file calls): the other calls are compared with
  // the floor's, which carry no timing.
  timed("function invoke(cmd, args, options) {",
        "function invoke(cmd, args, options) { const timing = window.__benchTiming === true;"
        " if (timing) window.__benchBridgeMs = 0;");
  timed("const packed = String(cmd).startsWith('plugin:') ? null : packedBody(args);",
        "const t1 = timing ? performance.now() : 0; const packed = String(cmd).startsWith('plugin:') ? null : packedBody(args);"
        " if (timing) window.__benchBridgeMs += performance.now() - t1;");
  timed("body = JSON.stringify(args === undefined ? {} : args);",
        "{ const t0 = timing ? performance.now() : 0; body = JSON.stringify(args === undefined ? {} : args);"
        " if (timing) window.__benchBridgeMs += performance.now() - t0; }");
  timed(".then(answered);",
        ".then(!timing ? answered : (a) => { const t0 = performance.now(); try { return answered(a); }"
        " finally { window.__benchBridgeMs += performance.now() - t0; } });");
  return s;
}

int main(int argc, char** argv) { vantor::run(argc, argv, kBenchAssets); }

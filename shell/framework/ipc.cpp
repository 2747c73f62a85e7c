#include "framework/ipc.hpp"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <libsoup/soup.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <memory>

#include "framework/bridge.hpp"
#include "framework/call_args.hpp"
#include "framework/ipc_request.hpp"
#include "framework/router.hpp"
#include "framework/text.hpp"
#include "framework/web_process/bytes_message.hpp"

namespace vantor::fw {
namespace {

App* g_app = nullptr;
std::string g_key;
const App::CommandHandler* g_handler = nullptr;

struct RequestRef {
  WebKitURISchemeRequest* request;
  explicit RequestRef(WebKitURISchemeRequest* r) : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))) {}
  ~RequestRef() { g_object_unref(request); }
  RequestRef(const RequestRef&) = delete;
  RequestRef& operator=(const RequestRef&) = delete;
};

struct ReplyRef {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  WebKitWebView* view;
  ReplyRef(WebKitScriptMessageReply* r, JSCContext* c, WebKitWebView* v)
      : reply(webkit_script_message_reply_ref(r)),
        context(JSC_CONTEXT(g_object_ref(c))),
        view(WEBKIT_WEB_VIEW(g_object_ref(v))) {}
  ~ReplyRef() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
    g_object_unref(view);
  }
  ReplyRef(const ReplyRef&) = delete;
  ReplyRef& operator=(const ReplyRef&) = delete;
  uint64_t page = 0;  // the page that asked
};

// Only the program's own commands read byte arrays; framework commands see plain JSON.
bool packs_byte_arrays(std::string_view name) { return !starts_with(name, "plugin:"); }

// The arguments of a scheme call, read from its body through one small buffer: a file's bytes
// come this way, and the body's text never needs to sit in memory whole.
std::optional<Json> read_args(WebKitURISchemeRequest* request, bool pack_byte_arrays, size_t& body_bytes) {
  CallArgsReader reader(pack_byte_arrays);
  g_autoptr(GInputStream) stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream) {
    constexpr size_t kPiece = 1 << 20;
    const auto buffer = std::make_unique<char[]>(kPiece);
    while (true) {
      gsize n = 0;
      const bool ok = g_input_stream_read_all(stream, buffer.get(), kPiece, &n, nullptr, nullptr);
      reader.feed({buffer.get(), n});
      body_bytes += n;
      if (!ok || n < kPiece) break;
    }
  }
  return reader.finish();
}

// How much of a scheme call's body WebKit holds, counted up to `most`: all of it, until the call
// is answered, whatever of it the call has read (of a raw body nothing, of a packed one the part
// before its streamed array). Read from a stream of its own: the call's own stays where it is.
size_t held_body_size(WebKitURISchemeRequest* request, size_t most) {
  g_autoptr(GInputStream) stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return 0;
  constexpr size_t kPiece = 1 << 20;
  const auto buffer = std::make_unique<char[]>(kPiece);
  size_t total = 0;
  while (total < most) {
    const size_t want = std::min(kPiece, most - total);
    gsize n = 0;
    const bool ok = g_input_stream_read_all(stream, buffer.get(), want, &n, nullptr, nullptr);
    total += n;
    if (!ok || n < want) break;
  }
  return total;
}

// The byte arrays read out of a body into the arguments: a second copy of those bytes.
size_t argument_bytes(const Json& args) {
  size_t n = 0;
  if (!args.is_object()) return n;
  for (const auto& [key, value] : args.items()) {
    if (value.is_binary()) n += value.get_binary().size();
  }
  return n;
}

// A packed call's arguments. An array the program streams stays in the body, which then lives
// on with *streamed for the command to read.
std::optional<Json> read_packed_args(WebKitURISchemeRequest* request, const std::string& name,
                                     std::string* streamed_key, std::shared_ptr<StreamedBytes>* streamed) {
  std::shared_ptr<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request), [](GInputStream* s) {
    if (s) g_object_unref(s);
  });
  if (!stream) return std::nullopt;
  const bool program = packs_byte_arrays(name);
  BodyReader read = [stream](void* out, size_t n) {
    gsize got = 0;
    g_input_stream_read_all(stream.get(), out, n, &got, nullptr, nullptr);
    return size_t(got);
  };
  auto call = read_packed_call(read, program, [&](std::string_view key, uint32_t) {
    return program && g_app->streams_byte_array(name, key);
  });
  if (!call) return std::nullopt;
  if (call->streamed) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : call->args.items()) keys.push_back(key);
    keys.push_back(call->streamed_key);
    *streamed_key = std::move(call->streamed_key);
    *streamed = std::make_shared<StreamedBytes>(std::move(read), std::move(keys), call->streamed_size);
  }
  return std::move(call->args);
}

HttpResponse json_response(int status, std::string body, const std::string& allow_origin) {
  HttpResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}, {"Access-Control-Allow-Origin", allow_origin}};
  r.body = std::move(body);
  return r;
}

// Bytes that own the string they view, so an answer reaches WebKit without a copy.
GBytes* bytes_taking(std::string&& text) {
  auto* owned = new std::string(std::move(text));
  return g_bytes_new_with_free_func(owned->data(), owned->size(),
                                    [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
}

// Runs fn on the event-loop thread: now when already there.
void on_event_loop(std::function<void()> fn) {
  if (App::on_main_thread()) {
    fn();
  } else {
    App::run_on_main(std::move(fn));
  }
}

// What both paths share once the key is checked: who calls, the arguments, the route.

// args: the call's JSON arguments, nothing when they are not JSON (ignored for a raw body);
// body_bytes: what is held of the body they were read from.
void dispatch(WebKitWebView* view, std::string name, std::optional<Json> args, bool raw_body, size_t body_bytes,
              const char* origin_header, Responder responder, std::string streamed_key = {},
              std::shared_ptr<StreamedBytes> streamed = nullptr) {
  const context::Origin origin = caller_origin(view ? webkit_web_view_get_uri(view) : nullptr, origin_header);

  Invocation call;
  call.name = std::move(name);
  call.responder = std::move(responder);
  if (raw_body) {
    call.raw_body = true;
    call.args = Json::object();
  } else {
    if (!args && !packs_byte_arrays(call.name)) {
      call.responder.reject("The arguments of command " + call.name + " are not valid JSON");
      return;
    }
    // The program's commands name the argument they could not read.
    call.args_unreadable = !args;
    call.args = args ? std::move(*args) : Json::object();
    call.streamed_key = std::move(streamed_key);
    call.streamed = std::move(streamed);
  }

  App* app = g_app;
  call.window_label = app->label_of_webview(view);
  call.webview_label = call.window_label;
  static const App::CommandHandler kNoHandler;
  const App::CommandHandler& handler = g_handler ? *g_handler : kNoHandler;
  // In its turn: while a question waits for the user, calls wait behind it in arrival order.
  if (!app->turns_held()) {
    route_call(*app, *app->context().access, handler, call, origin);
    return;
  }
  // Beyond the bound it is answered now, not kept. What waits: the body and what was read out of it.
  const size_t held = body_bytes + argument_bytes(call.args);
  if (const auto refusal = app->queue_refusal(held)) {
    call.responder.reject("Command " + call.name + " was not run: " + *refusal);
    app->release_call_bytes(held);
    return;
  }
  const uint64_t page = app->page_of_webview(view);
  app->queue_call(held, [app, &handler, view, page, call = std::move(call), origin = std::move(origin)]() mutable {
    // A page that reloaded or closed meanwhile: its calls never run against what came after it.
    if (page == 0 || app->page_of_webview(view) != page) {
      call.responder.reject("Command " + call.name + " was not run: the page that sent it is gone");
      return;
    }
    route_call(*app, *app->context().access, handler, call, origin);
  });
}

// A JS string of the text. JSON text never holds a NUL; only a text that does needs its length.
JSCValue* js_text(const ReplyRef& ref, std::string&& text) {
  if (text.find('\0') == std::string::npos) return jsc_value_new_string(ref.context, text.c_str());
  g_autoptr(GBytes) bytes = bytes_taking(std::move(text));
  return jsc_value_new_string_from_bytes(ref.context, bytes);
}

// The reply { ok, <name>: value }: refusals and errors, and answers that are not JSON text.
void reply_object(const ReplyRef& ref, bool ok, const char* name, JSCValue* value) {
  g_autoptr(JSCValue) answer = jsc_value_new_object(ref.context, nullptr, nullptr);
  g_autoptr(JSCValue) ok_value = jsc_value_new_boolean(ref.context, ok);
  jsc_value_object_set_property(answer, "ok", ok_value);
  jsc_value_object_set_property(answer, name, value);
  webkit_script_message_reply_return_value(ref.reply, answer);
}

void send_reply(const ReplyRef& ref, bool ok, std::string text) {
  g_autoptr(JSCValue) text_value = js_text(ref, std::move(text));
  if (ok) {
    webkit_script_message_reply_return_value(ref.reply, text_value);
  } else {
    reply_object(ref, false, "text", text_value);
  }
}

// Bytes of this size and more reach the page as a memory file through the web-process
// extension, or as base64 where it is not loaded: WebKit moves a reply's string at a cost per
// character, and base64 takes 1.33 characters a byte where JSON numbers take about 3.6.
constexpr size_t kLargeBytes = 64 * 1024;

void send_bytes_reply(const ReplyRef& ref, const std::vector<uint8_t>& bytes) {
  g_autoptr(JSCValue) text_value = js_text(ref, bytes_to_base64(bytes));
  reply_object(ref, true, "bytes", text_value);
}

// A sealed memory file holding the bytes, or -1.
int memory_file(const std::vector<uint8_t>& bytes) {
  const int fd = ::memfd_create(kBytesMessage, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += size_t(n);
  }
  (void)::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  return fd;
}

struct PendingBytes {
  std::shared_ptr<ReplyRef> ref;
  std::vector<uint8_t> bytes;  // for base64, should the extension not take them
  uint64_t id;
};

void on_bytes_sent(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingBytes> pending(static_cast<PendingBytes*>(data));
  g_autoptr(WebKitUserMessage) answer =
      webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  if (answer == nullptr || g_strcmp0(webkit_user_message_get_name(answer), kBytesDelivered) != 0) {
    send_bytes_reply(*pending->ref, pending->bytes);
    return;
  }
  // The page changed while the bytes travelled: they may have reached the new page's bridge,
  // which no reply will ever ask for them.
  if (g_app->page_of_webview(view) != pending->ref->page) {
    const std::string script = forget_bytes_script(pending->id);
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.c_str(), gssize(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
  g_autoptr(JSCValue) id_value = jsc_value_new_number(pending->ref->context, double(pending->id));
  reply_object(*pending->ref, true, "delivered", id_value);
}

// Event-loop thread. The extension hands the bytes to the bridge before it answers, so the
// reply that names them comes after them.
void send_large_bytes(std::shared_ptr<ReplyRef> ref, std::vector<uint8_t> bytes) {
  // Only the page that asked takes them.
  if (g_app->page_of_webview(ref->view) != ref->page) {
    send_reply(*ref, false, "The page that asked for these bytes is gone");
    return;
  }
  const int fd = memory_file(bytes);
  if (fd < 0) {
    send_bytes_reply(*ref, bytes);
    return;
  }
  static uint64_t last_id = 0;
  const uint64_t id = ++last_id;
  g_autoptr(GUnixFDList) fds = g_unix_fd_list_new_from_array(&fd, 1);  // owns fd from here
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
      kBytesMessage, g_variant_new(kBytesMessageType, g_key.c_str(), guint64(id)), fds);
  WebKitWebView* view = ref->view;
  auto* pending = new PendingBytes{std::move(ref), std::move(bytes), id};
  webkit_web_view_send_message_to_page(view, message, nullptr, on_bytes_sent, pending);
}

// WebKit wraps every message's value in a context object that lives only as long as the value:
// held here, the wrapper is found again for the next message instead of being built anew.
void keep_message_context(JSCContext* context) {
  static JSCContext* kept = nullptr;
  if (context == kept) return;
  if (kept) g_object_unref(kept);
  kept = JSC_CONTEXT(g_object_ref(context));
}

}  // namespace

void ipc_configure(App& app, std::string invoke_key, const App::CommandHandler* handler) {
  g_app = &app;
  g_key = std::move(invoke_key);
  g_handler = handler;
}

void ipc_finish_request(WebKitURISchemeRequest* request, HttpResponse&& r) {
  const gint64 size = gint64(r.body.size());
  g_autoptr(GBytes) bytes = bytes_taking(std::move(r.body));
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
  g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, guint(r.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : r.headers) {
    if (k == "Content-Type") {
      webkit_uri_scheme_response_set_content_type(response, v.c_str());
    }
    soup_message_headers_append(headers, k.c_str(), v.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
}

void ipc_handle_request(WebKitURISchemeRequest* request, gpointer) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  IpcRequestHead head;
  head.method = webkit_uri_scheme_request_get_http_method(request);
  head.uri = webkit_uri_scheme_request_get_uri(request);
  if (headers) {
    head.origin = soup_message_headers_get_one(headers, "Origin");
    head.invoke_key = soup_message_headers_get_one(headers, std::string(kInvokeKeyHeader).c_str());
    head.content_type = soup_message_headers_get_content_type(headers, nullptr);
  }
  IpcVerdict verdict = judge_ipc_request(head, g_key);
  const std::string allow_origin = verdict.allow_origin;
  if (verdict.refusal_status != 0) {
    ipc_finish_request(request, json_response(verdict.refusal_status, std::move(verdict.refusal_body), allow_origin));
    return;
  }
  const bool raw = verdict.body == IpcBodyKind::Raw;
  const bool packed = verdict.body == IpcBodyKind::Packed;
  const char* origin_header = head.origin;

  auto ref = std::make_shared<RequestRef>(request);
  Responder responder([ref, allow_origin](bool ok, std::string text) {
    on_event_loop([ref, allow_origin, ok, text = std::move(text)]() mutable {
      ipc_finish_request(ref->request, json_response(ok ? 200 : 400, std::move(text), allow_origin));
    });
  });
  std::string name = std::move(verdict.command);
  std::string streamed_key;
  std::shared_ptr<StreamedBytes> streamed;
  // A raw body's bytes are never read: no command takes them.
  size_t body_bytes = 0;
  std::optional<Json> args = raw      ? std::optional<Json>(Json::object())
                             : packed ? read_packed_args(request, name, &streamed_key, &streamed)
                                      : read_args(request, packs_byte_arrays(name), body_bytes);
  // A call that is to wait counts all of its body, read or not (a JSON body has been read whole);
  // past the bound, how much more makes no difference.
  if ((raw || packed) && g_app->turns_held()) body_bytes = held_body_size(request, App::kMaxWaitingCallBytes + 1);
  dispatch(webkit_uri_scheme_request_get_web_view(request), std::move(name), std::move(args), raw, body_bytes,
           origin_header, std::move(responder), std::move(streamed_key), std::move(streamed));
}

gboolean ipc_handle_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                            gpointer webview) {
  JSCContext* context = jsc_value_get_context(message);
  keep_message_context(context);
  auto ref = std::make_shared<ReplyRef>(reply, context, WEBKIT_WEB_VIEW(webview));
  ref->page = g_app->page_of_webview(webview);
  g_autofree char* text = jsc_value_is_string(message) ? jsc_value_to_string(message) : nullptr;
  const auto call = text ? parse_message_call(text, g_key.size()) : std::nullopt;
  if (!call || g_key.empty() || call->key != g_key) {
    send_reply(*ref, false, std::string(kInvalidKeyAnswer));
    return TRUE;
  }
  auto text_sink = [ref](bool ok, std::string text) {
    on_event_loop([ref, ok, text = std::move(text)]() mutable { send_reply(*ref, ok, std::move(text)); });
  };
  Responder responder(text_sink, [ref, text_sink](std::vector<uint8_t> bytes) {
    if (bytes.size() < kLargeBytes) {
      text_sink(true, bytes_to_json(bytes));
      return;
    }
    on_event_loop([ref, bytes = std::move(bytes)]() mutable { send_large_bytes(ref, std::move(bytes)); });
  });
  // A message has no Origin header: the webview's page gives the origin.
  dispatch(WEBKIT_WEB_VIEW(webview), call->name, parse_call_args(call->body, packs_byte_arrays(call->name)), false,
           call->body.size(), nullptr, std::move(responder));
  return TRUE;
}

}  // namespace vantor::fw

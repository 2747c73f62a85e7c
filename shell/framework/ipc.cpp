#include "framework/ipc.hpp"

#include <libsoup/soup.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "framework/bridge.hpp"
#include "framework/large_memory.hpp"
#include "framework/router.hpp"
#include "framework/text.hpp"

namespace vantor::fw {
namespace {

App* g_app = nullptr;
std::string g_key;
const App::CommandHandler* g_handler = nullptr;

constexpr std::string_view kInvalidKey = "\"Invalid invoke key\"";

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
  ReplyRef(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~ReplyRef() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  ReplyRef(const ReplyRef&) = delete;
  ReplyRef& operator=(const ReplyRef&) = delete;
};

// A request body, read whole.
struct Body {
  GrowableMapping memory;
  size_t size = 0;
  std::string_view view() const { return {memory.data(), size}; }
};

// Straight into the body, in reads that double with it: a file's bytes come this way, and a
// remap grows it without copying what came before.
void read_body(WebKitURISchemeRequest* request, Body& body) {
  g_autoptr(GInputStream) stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return;
  size_t want = 256 * 1024;
  while (true) {
    if (!body.memory.reserve(body.size + want)) throw std::bad_alloc();
    gsize n = 0;
    const bool ok = g_input_stream_read_all(stream, body.memory.data() + body.size, want, &n, nullptr, nullptr);
    body.size += n;
    if (!ok || n < want) return;
    want = body.size;
  }
}

HttpResponse json_response(int status, std::string body, const std::string& allow_origin) {
  HttpResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}, {"Access-Control-Allow-Origin", allow_origin}};
  r.body = std::move(body);
  return r;
}

// A hand-written pass over the arguments' top level: a generic JSON lexer spends over a
// hundred instructions a byte on "[12,250,...]", which is most of a file's write call.
constexpr std::string_view kSpace = " \t\n\r";

size_t skip_space(std::string_view s, size_t i) {
  while (i < s.size() && kSpace.find(s[i]) != std::string_view::npos) ++i;
  return i;
}

// Just past the string opening at i, or npos.
size_t skip_string(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Just past the value starting at i (its structure only; the full parse judges it), or npos.
size_t skip_value(std::string_view s, size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '"') return skip_string(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = skip_string(s, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return std::string_view::npos;
  }
  while (i < s.size() && std::string_view(",}] \t\n\r").find(s[i]) == std::string_view::npos) ++i;
  return i;
}

// Commas in [p, end), eight bytes at a time.
size_t count_commas(const char* p, const char* end) {
  constexpr uint64_t kOnes = 0x0101010101010101, kLow7 = 0x7f7f7f7f7f7f7f7f;
  size_t n = 0;
  for (; end - p >= 8; p += 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    w ^= kOnes * ',';
    const uint64_t zero = ~(((w & kLow7) + kLow7) | w) & (kOnes << 7);  // 0x80 in each comma's byte
    n += ((zero >> 7) * kOnes) >> 56;
  }
  for (; p < end; ++p) n += *p == ',';
  return n;
}

// The non-empty array of integers 0..255 in plain JSON form opening at i, and the index past it.
std::optional<std::pair<size_t, std::vector<uint8_t>>> scan_byte_array(std::string_view s, size_t i) {
  const char* p = s.data() + i + 1;
  const char* const end = s.data() + s.size();
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  const auto digit = [](char c) { return unsigned(c - '0') <= 9; };
  // A byte array holds no ']' before its own, so the commas up to the first one bound its length.
  const char* close = static_cast<const char*>(std::memchr(p, ']', size_t(end - p)));
  if (close == nullptr) return std::nullopt;
  std::vector<uint8_t> out;
  const size_t most = count_commas(p, close) + 1;
  reserve_large(out, most);
  out.resize(most);
  uint8_t* o = out.data();
  uint8_t* const o_end = o + most;
  while (p < end && space(*p)) ++p;
  while (true) {
    // The usual shape, "d," "dd," or "ddd," as JSON.stringify writes it, four bytes at a time
    // and without a branch on the number of digits; anything else takes the careful path below.
    while (end - p >= 4 && o < o_end) {
      uint32_t w;
      std::memcpy(&w, p, 4);
      const uint32_t d = w - 0x30303030u;  // the digits' values, where they are digits
      // Non-zero in each byte that is not an ASCII digit (a carry only spoils bytes after one).
      const uint32_t not_digit = ((w & 0xf0f0f0f0u) ^ 0x30303030u) | (((w + 0x06060606u) & 0xf0f0f0f0u) ^ 0x30303030u);
      if (not_digit == 0) break;
      const unsigned len = unsigned(__builtin_ctz(not_digit)) >> 3;
      // The digits moved to the top of three bytes (short numbers get leading zero digits).
      const uint32_t x = (d << (8 * (3 - len))) & 0xffffffu;
      const unsigned v = (x & 0xff) * 100 + ((x >> 8) & 0xff) * 10 + (x >> 16);
      const unsigned after = (w >> (8 * len)) & 0xff;
      const bool leading_zero = (len > 1) & ((d & 0xff) == 0);
      if ((len == 0) | leading_zero | (v > 255) | (after != ',')) break;
      *o++ = uint8_t(v);
      p += len + 1;
    }
    while (p < end && space(*p)) ++p;  // the fast path stops after a comma, before any space
    if (p >= end || !digit(*p) || o == o_end) return std::nullopt;
    unsigned v = unsigned(*p++ - '0');
    if (v != 0 && p < end && digit(*p)) {
      v = v * 10 + unsigned(*p++ - '0');
      if (p < end && digit(*p)) v = v * 10 + unsigned(*p++ - '0');
    }
    if (p >= end) return std::nullopt;
    char c = *p;
    if (digit(c) || v > 255 || c == '.' || c == 'e' || c == 'E') return std::nullopt;  // a leading zero, too large, not an integer
    *o++ = uint8_t(v);
    if (space(c)) {
      while (p < end && space(*p)) ++p;
      if (p >= end) return std::nullopt;
      c = *p;
    }
    ++p;
    if (c == ']') {
      out.resize(size_t(o - out.data()));
      return std::pair{size_t(p - s.data()), std::move(out)};
    }
    if (c != ',') return std::nullopt;
  }
}

struct PackedArray {
  std::string key;
  size_t begin, end;
  std::vector<uint8_t> bytes;
};

// The top-level byte arrays of an object body; nothing to pack when the shape is anything
// else (the full parse then sees the body as it came).
std::vector<PackedArray> find_byte_arrays(std::string_view s) {
  std::vector<PackedArray> found;
  std::vector<std::string_view> keys;
  size_t i = skip_space(s, 0);
  if (i >= s.size() || s[i] != '{') return {};
  i = skip_space(s, i + 1);
  if (i < s.size() && s[i] == '}') return {};
  while (true) {
    if (i >= s.size() || s[i] != '"') return {};
    const size_t key_end = skip_string(s, i);
    if (key_end == std::string_view::npos) return {};
    const std::string_view key = s.substr(i + 1, key_end - i - 2);
    // Escaped or repeated keys: leave every value to the full parse.
    if (key.find('\\') != std::string_view::npos) return {};
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return {};
    keys.push_back(key);
    i = skip_space(s, key_end);
    if (i >= s.size() || s[i] != ':') return {};
    i = skip_space(s, i + 1);
    if (i < s.size() && s[i] == '[') {
      if (auto packed = scan_byte_array(s, i)) {
        found.push_back({std::string(key), i, packed->first, std::move(packed->second)});
        i = packed->first;
      } else {
        i = skip_value(s, i);
      }
    } else {
      i = skip_value(s, i);
    }
    if (i == std::string_view::npos) return {};
    i = skip_space(s, i);
    if (i < s.size() && s[i] == ',') {
      i = skip_space(s, i + 1);
      continue;
    }
    if (i < s.size() && s[i] == '}') return found;
    return {};
  }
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
void dispatch(WebKitWebView* view, std::string name, std::string_view body, bool raw_body,
              const char* origin_header, Responder responder) {
  // Who is calling comes from the webview that sent the call, never from the page.
  const char* page_uri = view ? webkit_web_view_get_uri(view) : nullptr;
  context::Origin origin = origin_of_page(page_uri ? page_uri : "");
  if (origin_header != nullptr && std::string_view(origin_header) != kAppOrigin) {
    origin = {false, origin_header};
  }

  Invocation call;
  call.name = std::move(name);
  call.responder = std::move(responder);
  if (raw_body) {
    call.raw_body = true;
    call.args = Json::object();
  } else {
    // Only the program's own commands read byte arrays; framework commands see plain JSON.
    auto args = parse_call_args(body, !starts_with(call.name, "plugin:"));
    if (!args) {
      call.responder.reject("The call's arguments are not valid JSON");
      return;
    }
    call.args = std::move(*args);
  }

  App* app = g_app;
  for (const auto& label : app->window_labels()) {
    if (app->native_webview(label) == view) {
      call.window_label = label;
      call.webview_label = label;
    }
  }
  route_call(*app, *app->context().access, g_handler ? *g_handler : App::CommandHandler{}, call, origin);
}

// A string property of a message object, or nothing.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
  g_autoptr(JSCValue) v = jsc_value_object_get_property(object, name);
  if (v == nullptr || !jsc_value_is_string(v)) return std::nullopt;
  g_autofree char* text = jsc_value_to_string(v);
  return std::string(text ? text : "");
}

void send_reply(const ReplyRef& ref, bool ok, std::string text) {
  g_autoptr(JSCValue) answer = jsc_value_new_object(ref.context, nullptr, nullptr);
  g_autoptr(JSCValue) ok_value = jsc_value_new_boolean(ref.context, ok);
  g_autoptr(GBytes) bytes = bytes_taking(std::move(text));
  g_autoptr(JSCValue) text_value = jsc_value_new_string_from_bytes(ref.context, bytes);
  jsc_value_object_set_property(answer, "ok", ok_value);
  jsc_value_object_set_property(answer, "text", text_value);
  webkit_script_message_reply_return_value(ref.reply, answer);
}

}  // namespace

std::optional<Json> parse_call_args(std::string_view body, bool pack_byte_arrays) {
  std::vector<PackedArray> packed;
  if (pack_byte_arrays) packed = find_byte_arrays(body);
  if (packed.empty()) {
    Json args = Json::parse(body, nullptr, false);
    if (args.is_discarded()) return std::nullopt;
    return args;
  }
  // The rest of the body, each packed array standing in as 0 until its bytes take its place.
  std::string rest;
  size_t at = 0;
  for (const auto& p : packed) {
    rest.append(body.substr(at, p.begin - at));
    rest += '0';
    at = p.end;
  }
  rest.append(body.substr(at));
  Json args = Json::parse(rest, nullptr, false);
  if (args.is_discarded()) return std::nullopt;
  for (auto& p : packed) args[p.key] = Json::binary(std::move(p.bytes));
  return args;
}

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
  const char* origin_header = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  const std::string allow_origin = origin_header ? origin_header : std::string(kAppOrigin);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method == nullptr || std::string_view(method) != "POST") {
    ipc_finish_request(request, json_response(405, "\"IPC calls must be POST requests\"", allow_origin));
    return;
  }
  const char* key = headers ? soup_message_headers_get_one(headers, std::string(kInvokeKeyHeader).c_str()) : nullptr;
  if (key == nullptr || g_key.empty() || key != g_key) {
    ipc_finish_request(request, json_response(403, std::string(kInvalidKey), allow_origin));
    return;
  }

  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string_view rest = uri ? uri : "";
  const std::string prefix = std::string(kIpcOrigin) + "/";
  rest = starts_with(rest, prefix) ? rest.substr(prefix.size()) : std::string_view();
  rest = rest.substr(0, rest.find_first_of("?#"));
  const char* content_type = headers ? soup_message_headers_get_content_type(headers, nullptr) : nullptr;
  const bool raw = content_type && std::string_view(content_type) == "application/octet-stream";

  auto ref = std::make_shared<RequestRef>(request);
  Responder responder([ref, allow_origin](bool ok, std::string text) {
    on_event_loop([ref, allow_origin, ok, text = std::move(text)]() mutable {
      ipc_finish_request(ref->request, json_response(ok ? 200 : 400, std::move(text), allow_origin));
    });
  });
  Body body;
  read_body(request, body);
  dispatch(webkit_uri_scheme_request_get_web_view(request), percent_decode_bytes(rest), body.view(), raw,
           origin_header, std::move(responder));
}

gboolean ipc_handle_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                            gpointer webview) {
  auto ref = std::make_shared<ReplyRef>(reply, jsc_value_get_context(message));
  const bool is_object = jsc_value_is_object(message);
  const auto key = is_object ? string_property(message, "key") : std::nullopt;
  const auto name = is_object ? string_property(message, "cmd") : std::nullopt;
  const auto body = is_object ? string_property(message, "body") : std::nullopt;
  if (!key || g_key.empty() || *key != g_key || !name || !body) {
    send_reply(*ref, false, std::string(kInvalidKey));
    return TRUE;
  }
  Responder responder([ref](bool ok, std::string text) {
    on_event_loop([ref, ok, text = std::move(text)]() mutable { send_reply(*ref, ok, std::move(text)); });
  });
  // A message has no Origin header: the webview's page gives the origin.
  dispatch(WEBKIT_WEB_VIEW(webview), *name, *body, false, nullptr, std::move(responder));
  return TRUE;
}

}  // namespace vantor::fw

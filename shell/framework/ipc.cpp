#include "framework/ipc.hpp"

#include <libsoup/soup.h>

#include "framework/bridge.hpp"
#include "framework/router.hpp"
#include "framework/text.hpp"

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

std::string read_body(WebKitURISchemeRequest* request) {
  std::string body;
  g_autoptr(GInputStream) stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return body;
  char buf[65536];
  while (true) {
    gsize n = 0;
    if (!g_input_stream_read_all(stream, buf, sizeof buf, &n, nullptr, nullptr)) break;
    body.append(buf, n);
    if (n < sizeof buf) break;
  }
  return body;
}

HttpResponse json_response(int status, std::string body, const std::string& allow_origin) {
  HttpResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}, {"Access-Control-Allow-Origin", allow_origin}};
  r.body = std::move(body);
  return r;
}

}  // namespace

void ipc_configure(App& app, std::string invoke_key, const App::CommandHandler* handler) {
  g_app = &app;
  g_key = std::move(invoke_key);
  g_handler = handler;
}

void ipc_finish_request(WebKitURISchemeRequest* request, const HttpResponse& r) {
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(stream, gint64(r.body.size()));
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
    ipc_finish_request(request, json_response(403, "\"Invalid invoke key\"", allow_origin));
    return;
  }

  // Who is calling comes from the webview that sent the request, never from the page.
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* page_uri = view ? webkit_web_view_get_uri(view) : nullptr;
  context::Origin origin = origin_of_page(page_uri ? page_uri : "");
  if (origin_header != nullptr && std::string_view(origin_header) != kAppOrigin) {
    origin = {false, origin_header};
  }

  Invocation call;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string_view rest = uri ? uri : "";
  const std::string prefix = std::string(kIpcOrigin) + "/";
  rest = starts_with(rest, prefix) ? rest.substr(prefix.size()) : std::string_view();
  rest = rest.substr(0, rest.find_first_of("?#"));
  call.name = percent_decode_bytes(rest);
  const char* content_type = headers ? soup_message_headers_get_content_type(headers, nullptr) : nullptr;
  std::string body = read_body(request);
  if (content_type && std::string_view(content_type) == "application/octet-stream") {
    call.raw_body = true;
    call.args = Json::object();
  } else {
    call.args = Json::parse(body, nullptr, false);
    if (call.args.is_discarded()) {
      ipc_finish_request(request, json_response(400, "\"The call's arguments are not valid JSON\"", allow_origin));
      return;
    }
  }

  App* app = g_app;
  for (const auto& label : app->window_labels()) {
    if (app->native_webview(label) == view) {
      call.window_label = label;
      call.webview_label = label;
    }
  }

  auto ref = std::make_shared<RequestRef>(request);
  call.responder = Responder([ref, allow_origin](bool ok, std::string text) {
    auto finish = [ref, allow_origin, ok, text = std::move(text)]() mutable {
      ipc_finish_request(ref->request, json_response(ok ? 200 : 400, std::move(text), allow_origin));
    };
    if (App::on_main_thread()) {
      finish();
    } else {
      App::run_on_main(std::move(finish));
    }
  });
  route_call(*app, *app->context().access, g_handler ? *g_handler : App::CommandHandler{}, call, origin);
}

}  // namespace vantor::fw

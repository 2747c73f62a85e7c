// Loaded by WebKit into each web process: hands a file's bytes, which the shell sends as a
// memory file, to the bridge of the app's own page as a Uint8Array. WebKit moves a script
// reply's text at a cost per character; this way the bytes are copied once.
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>

#include "context/product_names.hpp"
#include "framework/web_process/bytes_message.hpp"
#include "framework/web_process/bytes_request.hpp"

namespace {

using namespace vantor::fw;

// A mapping of the whole memory file, read-only.
struct Mapping {
  void* data = MAP_FAILED;
  size_t size = 0;
  explicit Mapping(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_size < 0) return;
    size = size_t(st.st_size);
    if (size > 0) data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  }
  ~Mapping() {
    if (data != MAP_FAILED) ::munmap(data, size);
  }
  bool ok() const { return size == 0 || data != MAP_FAILED; }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
};

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool deliver(WebKitWebPage* page, WebKitUserMessage* message) {
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  // Deprecated since WebKit 2.48 for frames in other processes; the main frame of a page of
  // ours is always in this one.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  G_GNUC_END_IGNORE_DEPRECATIONS
  const auto request = judge_bytes_request(webkit_user_message_get_parameters(message),
                                           fds ? unsigned(g_unix_fd_list_get_length(fds)) : 0u,
                                           frame ? webkit_frame_get_uri(frame) : nullptr);
  if (!request) return false;
  const Fd fd{g_unix_fd_list_get(fds, 0, nullptr)};
  if (fd.fd < 0) return false;
  const Mapping mapping(fd.fd);
  if (!mapping.ok()) return false;

  g_autoptr(JSCContext) context = webkit_frame_get_js_context(frame);
  g_autoptr(JSCValue) bytes = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, mapping.size);
  if (mapping.size > 0) std::memcpy(jsc_value_typed_array_get_data(bytes, nullptr), mapping.data, mapping.size);
  g_autoptr(JSCValue) shell = jsc_context_get_value(context, vantor::context::kPageShellObject);
  if (!jsc_value_is_object(shell)) return false;
  g_autoptr(JSCValue) taken =
      jsc_value_object_invoke_method(shell, "__bytes", G_TYPE_STRING, request->key.c_str(), G_TYPE_DOUBLE,
                                     double(request->id), JSC_TYPE_VALUE, bytes, G_TYPE_NONE);
  const bool failed = jsc_context_get_exception(context) != nullptr;
  if (failed) jsc_context_clear_exception(context);
  return !failed && taken && jsc_value_to_boolean(taken);
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kBytesMessage) != 0) return FALSE;
  const bool delivered = deliver(page, message);
  webkit_user_message_send_reply(message, webkit_user_message_new(delivered ? kBytesDelivered : kBytesRefused, nullptr));
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}

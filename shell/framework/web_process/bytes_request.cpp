#include "framework/web_process/bytes_request.hpp"

#include "framework/web_process/bytes_message.hpp"

namespace vantor::fw {

std::optional<BytesRequest> judge_bytes_request(GVariant* params, unsigned fd_count, const char* page_uri) {
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE(kBytesMessageType)) || fd_count != 1) {
    return std::nullopt;
  }
  // Only the app's own page has the bridge; a page of another origin shown since in the same
  // view gets nothing.
  if (page_uri == nullptr || !g_str_has_prefix(page_uri, kAppPagePrefix)) return std::nullopt;
  const char* key = nullptr;
  guint64 id = 0;
  g_variant_get(params, "(&st)", &key, &id);
  return BytesRequest{key, id};
}

}  // namespace vantor::fw

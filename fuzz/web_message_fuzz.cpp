// A message the web-process extension receives: parameters of any type in their wire
// form (read as untrusted data), any number of descriptors, any page. Only bytes for the
// app's own page are taken, and what is taken is what the shell's own message says.
#include <glib.h>

#include <string>

#include "framework/web_process/bytes_message.hpp"
#include "framework/web_process/bytes_request.hpp"
#include "fuzz_support.hpp"

using namespace vantor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned fd_count = data[0] % 4;
  // type, page, wire bytes; the type and the bytes may stand for far longer ones (fuzz::expand,
  // its parts split at "\x03"): a nested type or a large body is judged as quickly as a small one.
  const auto parts = fuzz::split(fuzz::text(data + 1, size - 1), 3);
  const auto expanded = [](std::string_view part) {
    std::string s(part);
    if (!s.starts_with('\x02')) return s;
    for (char& c : s) c = c == '\x03' ? '\0' : c;
    return fuzz::expand(s);
  };
  const std::string type = expanded(parts[0]);
  const std::string page(parts[1]);
  const std::string wire_bytes = expanded(parts[2]);
  const fuzz::CpuTimer timer;
  // A message's parameters always have a definite type.
  if (!g_variant_type_string_is_valid(type.c_str()) || !g_variant_type_is_definite(G_VARIANT_TYPE(type.c_str()))) {
    return 0;
  }

  // The variant keeps its own copy of the wire bytes.
  g_autoptr(GBytes) wire = g_bytes_new(wire_bytes.data(), wire_bytes.size());
  g_autoptr(GVariant) params = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(type.c_str()), wire, FALSE));
  const char* uri = page.empty() ? nullptr : page.c_str();
  const auto request = fw::judge_bytes_request(params, fd_count, uri);

  FUZZ_CHECK(timer.seconds() < fuzz::linear_budget(type.size() + wire_bytes.size()));
  const bool fitting = type == fw::kBytesMessageType && fd_count == 1 && uri != nullptr &&
                       page.starts_with(fw::kAppPagePrefix);
  FUZZ_CHECK(request.has_value() == fitting);
  if (!request) return 0;
  FUZZ_CHECK(g_utf8_validate(request->key.data(), gssize(request->key.size()), nullptr));
  // What the shell sends for that key and id is read as the same.
  g_autoptr(GVariant) sent = g_variant_ref_sink(g_variant_new(fw::kBytesMessageType, request->key.c_str(),
                                                              guint64(request->id)));
  const auto again = fw::judge_bytes_request(sent, 1, uri);
  FUZZ_CHECK(again && again->key == request->key && again->id == request->id);
  return 0;
}

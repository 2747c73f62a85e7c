#pragma once
// What the web-process extension makes of a message from the shell about a file's bytes.
#include <glib.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vantor::fw {

struct BytesRequest {
  std::string key;  // the run's invoke key, for the bridge to check
  uint64_t id = 0;  // the answer the bytes belong to
};

// The key and id of a kBytesMessage's parameters, when they are of its type, it carries
// exactly one file descriptor, and the page is the app's own; nothing otherwise.
std::optional<BytesRequest> judge_bytes_request(GVariant* params, unsigned fd_count, const char* page_uri);

}  // namespace vantor::fw

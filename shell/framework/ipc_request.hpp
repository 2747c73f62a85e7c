#pragma once
// How a call by the scheme POST ipc://localhost/<command> is judged before its body is
// read, and who is calling: pure, so any request a page can make is judged the same way
// without a webview.
#include <optional>
#include <string>
#include <string_view>

#include "context/access_table.hpp"

namespace vantor::fw {

// The answer to a call of either path without the run's key.
inline constexpr std::string_view kInvalidKeyAnswer = "\"Invalid invoke key\"";

// What a request carries; each may be missing.
struct IpcRequestHead {
  const char* method = nullptr;
  const char* invoke_key = nullptr;  // the invoke-key header (kInvokeKeyHeader)
  const char* origin = nullptr;      // the Origin header
  const char* content_type = nullptr;
  const char* uri = nullptr;
};

enum class IpcBodyKind { Json, Raw, Packed };

struct IpcVerdict {
  std::string allow_origin;  // Access-Control-Allow-Origin of every answer
  int refusal_status = 0;    // non-zero: answered at once with this status and refusal_body
  std::string refusal_body;
  std::string command;  // the path after ipc://localhost/, percent-decoded, without query or fragment
  IpcBodyKind body = IpcBodyKind::Json;
};

// run_key: the run's invoke key; an empty one accepts no request.
IpcVerdict judge_ipc_request(const IpcRequestHead& head, std::string_view run_key);

// The caller of either path: the webview's page, unless the request names another origin.
context::Origin caller_origin(const char* page_uri, const char* origin_header);

}  // namespace vantor::fw

#pragma once
// The dispatcher of the program's own commands.
// Each service's command wrappers live in <service>_commands.cpp beside it; the service's file holds only the service.
#include <string_view>

#include "framework/app.hpp"
#include "src/command_bodies.hpp"

namespace vantor {

// True when the name is one of the program's commands (answered now or from a task).
bool invoke_command(fw::App& app, fw::Invocation& call);

// Argument readers, by key, with the texts the page sees when one refuses.
namespace args {
Result<std::string> string(const fw::Invocation& call, const char* key);
Result<OptString> opt_string(const fw::Invocation& call, const char* key);
Result<bool> boolean(const fw::Invocation& call, const char* key);
Result<std::optional<bool>> opt_boolean(const fw::Invocation& call, const char* key);
Result<Bytes> bytes(fw::Invocation& call, const char* key);  // moves a packed array out of the call
Result<LabelMap> labels(const fw::Invocation& call, const char* key);
// tauri_write_file_bytes with its "bytes" still in the request's body: written as they arrive.
Result<Json> write_streamed_bytes(App& app, fw::Invocation& call, AllowedFolderRootsState& roots);
}  // namespace args

}  // namespace vantor

#pragma once
// The product's own names for what its pages, the shell and the shell's web-process
// extension share. The pages' scripts spell them as they are here. Only constants: the
// web-process extension includes this too.

namespace vantor::context {

// The page's shell object, a property of window.
inline constexpr char kPageShellObject[] = "__vantorShell";
// The header of a call sent by POST that carries the run's invoke key.
inline constexpr char kInvokeKeyHeader[] = "Vantor-Invoke-Key";
// The script-message handler that JSON calls are posted to.
inline constexpr char kIpcMessageHandler[] = "vantorIpc";
// The body type of a call whose large byte arrays travel as raw bytes.
inline constexpr char kPackedCallType[] = "application/x-vantor-packed-call";
// Placeholders a page may carry where each answer puts a fresh nonce.
inline constexpr char kScriptNoncePlaceholder[] = "__VANTOR_CSP_SCRIPT_NONCE__";
inline constexpr char kStyleNoncePlaceholder[] = "__VANTOR_CSP_STYLE_NONCE__";
// The message by which the shell hands a file's bytes to its web-process extension.
inline constexpr char kBytesMessage[] = "vantor-bytes";
// Where the installed extension lies, relative to the folder above the executable's.
inline constexpr char kInstalledWebExtensionFolder[] = "lib/vantor/web-extensions";

}  // namespace vantor::context

#pragma once
// What the shell and its web-process extension say about a file's bytes sent as a memory file.
#include "context/product_names.hpp"
#include "framework/app_origin.hpp"  // kAppPagePrefix: bytes go to the app's own pages only

namespace vantor::fw {

// Parameters: the run's invoke key and the answer's id; one file descriptor: the bytes.
inline constexpr const char* kBytesMessage = context::kBytesMessage;
inline constexpr char kBytesMessageType[] = "(st)";
// The reply's name: the bridge took the bytes, or nothing was handed over.
inline constexpr char kBytesDelivered[] = "delivered";
inline constexpr char kBytesRefused[] = "refused";
// Beside the executable, the folder WebKit loads the extension from.
inline constexpr char kWebExtensionFolder[] = "web-extensions";
// Installed, relative to the folder above the executable's.
inline constexpr const char* kInstalledWebExtensionFolder = context::kInstalledWebExtensionFolder;

}  // namespace vantor::fw

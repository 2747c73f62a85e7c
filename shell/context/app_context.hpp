#pragma once
// The start-up record: configuration, assets, icon, package metadata and the
// access authority. Built once on its own thread, then only read.
#include <cstdint>
#include <memory>
#include <optional>

#include "context/access_table.hpp"
#include "context/asset_table.hpp"
#include "context/config.hpp"

namespace vantor::context {

struct DefaultWindowIcon {
  const uint8_t* rgba;  // 32 x 32, 8-bit RGBA rows from the top
  unsigned width;
  unsigned height;
};
DefaultWindowIcon default_window_icon();

struct AppContext {
  ShellConfig config;
  EmbeddedAssetTable assets;
  std::optional<DefaultWindowIcon> icon;
  PackageMetadata package;
  std::shared_ptr<AccessAuthority> access;
};

AppContext build_app_context(const EmbeddedAssetData& assets);

// Builds the context on a thread with an 8 MiB stack and waits for it. On a
// failure it writes a message to the error stream and ends the process with 101.
using ContextBuilder = AppContext (*)(const EmbeddedAssetData&);
AppContext build_app_context_on_thread(const EmbeddedAssetData& assets,
                                       ContextBuilder builder = build_app_context);

}  // namespace vantor::context

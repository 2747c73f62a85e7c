/*
 * Assembles the start-up record and builds it on a dedicated thread. make_icon computes the
 * default window icon at compile time into kIcon, whose storage default_window_icon points at.
 * build_app_context combines configuration, package metadata, the embedded asset table and an
 * AccessAuthority over the compiled access table. build_app_context_on_thread runs a builder on an
 * 8 MiB-stack thread through a shared ContextResultCell, joins it, and ends the process with
 * status 101 if the thread cannot start or the builder throws.
 */
#include "context/app_context.hpp"

#include <pthread.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace vantor::context {
namespace {

// The product mark: a copper rounded square with a light "V", fully opaque.
constexpr std::array<uint8_t, 32 * 32 * 4> make_icon() {
  std::array<uint8_t, 32 * 32 * 4> px{};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      uint8_t r = 0xB8, g = 0x6B, b = 0x3C;  // copper
      // The V: two strokes meeting at the bottom centre.
      const int left = 7 + (y - 7) * 9 / 18, right = 24 - (y - 7) * 9 / 18;
      const bool in_v = y >= 7 && y <= 25 && ((x >= left && x <= left + 2) || (x >= right - 2 && x <= right));
      if (in_v) r = g = b = 0xF6;
      const int i = (y * 32 + x) * 4;
      px[i] = r;
      px[i + 1] = g;
      px[i + 2] = b;
      px[i + 3] = 255;
    }
  }
  return px;
}

constexpr auto kIcon = make_icon();

struct ContextResultCell {
  const EmbeddedAssetData* assets = nullptr;
  ContextBuilder builder = nullptr;
  std::optional<AppContext> context;
  bool panicked = false;
};

void* run_context_builder(void* arg) {
  auto* cell = static_cast<ContextResultCell*>(arg);
  try {
    // Any exception is caught here because one escaping a pthread start routine would terminate
    // the process; the caller reads the flag after the join.
    cell->context.emplace(cell->builder(*cell->assets));
  } catch (...) {
    cell->panicked = true;
  }
  return nullptr;
}

}  // namespace

DefaultWindowIcon default_window_icon() { return {kIcon.data(), 32, 32}; }

AppContext build_app_context(const EmbeddedAssetData& assets) {
  ShellConfig config = make_shell_config();
  PackageMetadata package = make_package_metadata();
  auto access = std::make_shared<AccessAuthority>(permission_manifests(), resolved_access_table());
  return AppContext{std::move(config), EmbeddedAssetTable(assets), default_window_icon(),
                    std::move(package), std::move(access)};
}

AppContext build_app_context_on_thread(const EmbeddedAssetData& assets, ContextBuilder builder) {
  ContextResultCell cell;
  cell.assets = &assets;
  cell.builder = builder;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, run_context_builder, &cell);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fputs("failed to spawn the context thread with an 8 MiB stack\n", stderr);
    // std::_Exit ends the process at once, without running destructors or atexit handlers.
    std::_Exit(101);
  }
  pthread_setname_np(thread, "app-context");
  // Joining before reading cell orders the builder thread's writes before these reads and keeps
  // the stack-allocated cell alive while the thread uses it.
  pthread_join(thread, nullptr);
  if (cell.panicked || !cell.context) {
    std::fputs("the generated application context panicked during its creation\n", stderr);
    std::_Exit(101);
  }
  return std::move(*cell.context);
}

}  // namespace vantor::context

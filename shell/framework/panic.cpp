#include "framework/panic.hpp"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <mutex>

namespace vantor::fw {
namespace {

void default_hook(const PanicInfo& info) {
  std::fprintf(stderr, "thread panicked at %s:%u:%u:\n%s\n", info.file.c_str(), info.line, info.column,
               info.message ? info.message->c_str() : "(no message)");
  std::fflush(stderr);
}

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
PanicHook& hook_slot() {
  static PanicHook hook = default_hook;
  return hook;
}

}  // namespace

PanicHook take_panic_hook() {
  std::lock_guard lock(hook_mutex());
  PanicHook h = std::move(hook_slot());
  hook_slot() = default_hook;
  return h;
}

void set_panic_hook(PanicHook hook) {
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(hook);
}

void panic_with(const PanicInfo& info) {
  PanicHook hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = hook_slot();
  }
  if (hook) hook(info);
  std::fflush(nullptr);
  _exit(101);
}

void panic(const std::string& message, SourceLocation where) {
  panic_with({message, where.file, where.line, where.column});
}

void install_terminate_handler() {
  std::set_terminate([] {
    PanicInfo info{std::nullopt, "<unknown>", 0, 0};
    if (auto e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        info.message = ex.what();
      } catch (...) {
      }
    }
    panic_with(info);
  });
}

}  // namespace vantor::fw

/*
 * Runs fatal errors through one replaceable process-wide hook, then ends the process with status
 * 101. The hook lives in a function-local slot guarded by a mutex. set_panic_hook and
 * take_panic_hook swap the hook, and panic_with copies it out before calling it.
 * install_terminate_handler sends uncaught exceptions down the same path. It uses libbacktrace to
 * find the program frame that handed control to the runtime's terminate machinery, and rethrows
 * the current exception to recover its text.
 */
#include "framework/panic.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string_view>

// The C++ runtime's own stack reader (shipped with the compiler as libbacktrace.a). Declared
// here: its header sits among the compiler's private headers.
extern "C" {
struct backtrace_state;
using backtrace_error_callback = void (*)(void* data, const char* msg, int errnum);
using backtrace_full_callback = int (*)(void* data, uintptr_t pc, const char* filename, int lineno,
                                        const char* function);
using backtrace_syminfo_callback = void (*)(void* data, uintptr_t pc, const char* symname, uintptr_t symval,
                                            uintptr_t symsize);
backtrace_state* backtrace_create_state(const char* filename, int threaded, backtrace_error_callback error,
                                        void* data);
int backtrace_full(backtrace_state* state, int skip, backtrace_full_callback callback,
                   backtrace_error_callback error, void* data);
int backtrace_syminfo(backtrace_state* state, uintptr_t addr, backtrace_syminfo_callback callback,
                      backtrace_error_callback error, void* data);
}

namespace vantor::fw {
namespace {

// Prints "thread panicked at a.cpp:12:5:", then the message, or "(no message)" when the payload
// had no text. It flushes because the process ends with _exit.
void default_hook(const PanicInfo& info) {
  std::fprintf(stderr, "thread panicked at %s:%u:%u:\n%s\n", info.file.c_str(), info.line, info.column,
               info.message ? info.message->c_str() : "(no message)");
  std::fflush(stderr);
}

// Both statics are built on first call, so a panic raised before or during other static
// initialization still finds them.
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
  // Leaves the default hook in place, so the slot is never empty after a take.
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
    // Copied, and run outside the lock, so a hook may itself call set_panic_hook or
    // take_panic_hook without deadlocking on the non-recursive mutex.
    hook = hook_slot();
  }
  if (hook) hook(info);
  std::fflush(nullptr);
  // _exit skips atexit handlers and static destructors, which may be in an unknown state; hence
  // the explicit flush of every C stream just before.
  _exit(101);
}

void panic(const std::string& message, PanicLocation where) {
  panic_with({message, where.file_name(), unsigned(where.line()), unsigned(where.column())});
}

namespace {

backtrace_state* g_backtrace = nullptr;

struct Frame {
  uintptr_t pc = 0;
  std::string file;  // empty: no debug information
  unsigned line = 0;
  std::string function;
};

// Frames of the throw and terminate machinery (the sanitizers' interceptors included).
bool is_runtime(std::string_view name) {
  for (std::string_view part : {"__cxa_", "_Unwind_", "__gxx_personality", "_ZSt9terminate", "_ZN10__cxxabiv1"}) {
    if (name.find(part) != std::string_view::npos) return true;
  }
  return false;
}

struct Walk {
  std::array<Frame, 48> frames;
  size_t count = 0;
};

// Where the program was when the runtime took over: the frame just outside the innermost run
// of runtime frames below this handler.
std::optional<Frame> where_terminate_came_from() {
  if (g_backtrace == nullptr) return std::nullopt;
  Walk walk;
  backtrace_full(
      g_backtrace, 0,
      [](void* data, uintptr_t pc, const char* file, int line, const char* function) {
        auto& w = *static_cast<Walk*>(data);
        // Returning nonzero stops the walk once all 48 slots are full, so only the innermost 48
        // frames are kept.
        if (w.count == w.frames.size()) return 1;
        Frame& f = w.frames[w.count++];
        f.pc = pc;
        if (file) f.file = file;
        f.line = line > 0 ? unsigned(line) : 0;
        if (function) {
          f.function = function;
        } else {
          // When the frame has no debug information, this falls back to the symbol table's name.
          backtrace_syminfo(
              g_backtrace, pc,
              [](void* out, uintptr_t, const char* name, uintptr_t, uintptr_t) {
                if (name) static_cast<Frame*>(out)->function = name;
              },
              [](void*, const char*, int) {}, &f);
        }
        return 0;
      },
      [](void*, const char*, int) {}, &walk);
  // Frames run innermost first. E.g. with this function, the handler lambda, two runtime frames,
  // then user code: i=2 and i=3 set last_runtime, i=4 breaks, and frame 4 is the site.
  std::optional<size_t> last_runtime;
  for (size_t i = 0; i < walk.count; ++i) {
    if (is_runtime(walk.frames[i].function)) {
      last_runtime = i;
    } else if (last_runtime) {
      break;
    }
  }
  // With no runtime frame at all, or nothing outside them within the 48 frames, there is no site.
  if (!last_runtime || *last_runtime + 1 >= walk.count) return std::nullopt;
  Frame site = walk.frames[*last_runtime + 1];
  if (site.file.empty()) {
    // No debug information there: the function, else the file it was loaded from.
    Dl_info dl{};
    if (!site.function.empty()) {
      site.file = site.function;
    } else if (dladdr(reinterpret_cast<void*>(site.pc), &dl) != 0 && dl.dli_fname) {
      site.file = dl.dli_fname;
    } else {
      return std::nullopt;
    }
    site.line = 0;
  }
  return site;
}

}  // namespace

void install_terminate_handler() {
  // Made now: the handler must not depend on reading the executable late.
  if (g_backtrace == nullptr) g_backtrace = backtrace_create_state(nullptr, 1, nullptr, nullptr);
  std::set_terminate([] {
    PanicInfo info{std::nullopt, "<unknown>", 0, 0};
    if (auto site = where_terminate_came_from()) {
      info.file = site->file;
      info.line = site->line;
    }
    // Rethrowing is the only way to inspect the exception's type; anything not derived from
    // std::exception leaves the message empty.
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

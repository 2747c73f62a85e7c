/*
 * HAVE_LEAK_CHECK is set under either compiler's way of signalling AddressSanitizer or
 * LeakSanitizer; without it the check compiles to nothing.
 */
#include "framework/leak_check.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define HAVE_LEAK_CHECK 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define HAVE_LEAK_CHECK 1
#endif

#ifdef HAVE_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace vantor::fw {

void check_leaks_before_exit() {
#ifdef HAVE_LEAK_CHECK
  __lsan_do_leak_check();
#endif
}

}  // namespace vantor::fw

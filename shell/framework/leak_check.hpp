#pragma once
// The process ends with _exit, past the point where LeakSanitizer looks for leaks:
// builds with it look here instead, while the process is still whole.

namespace vantor::fw {

// With LeakSanitizer: reports the leaks found so far and ends the process with the
// sanitizer's exit code when there are any. Elsewhere: nothing.
void check_leaks_before_exit();

}  // namespace vantor::fw

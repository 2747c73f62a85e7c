// The calling thread's CPU time, for checks that work grows in proportion to its input:
// unlike wall time it does not count the turns other processes had on a loaded machine.
#pragma once

#include <ctime>

namespace vantor::test {

class CpuTimer {
 public:
  CpuTimer() : start_(now()) {}
  double seconds() const { return now() - start_; }

 private:
  static double now() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
  }
  double start_;
};

}  // namespace vantor::test

/*
 * Shrinks the buffer inward to whole 2 MiB pages and advises only those, so no memory outside it
 * is advised.
 */
#include "context/large_memory.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace vantor::context {
namespace {

constexpr size_t kHugePage = size_t(2) << 20;

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

}  // namespace

void advise_huge_pages(void* data, size_t size) {
  if (size < 2 * kHugePage) return;
  // With data at 0x1F0000 and 5 MiB, begin is 0x200000 and end 0x600000, so 4 MiB is advised.
  const auto begin = round_up(reinterpret_cast<uintptr_t>(data), kHugePage);
  const auto end = (reinterpret_cast<uintptr_t>(data) + size) / kHugePage * kHugePage;
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace vantor::context

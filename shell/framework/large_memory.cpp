/*
 * Grows anonymous memory in 2 MiB steps and asks for huge pages over every whole 2 MiB-aligned
 * stretch in it. Each growing reserve may move the block, so pointers from data() do not survive
 * it.
 */
#include "framework/large_memory.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace vantor::fw {
namespace {

constexpr size_t kHugePage = size_t(2) << 20;

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

}  // namespace

void advise_huge_pages(void* data, size_t size) {
  if (size < 2 * kHugePage) return;
  // Only whole aligned huge pages are advised. For example, data at 0x1000 with 5 MiB gives begin
  // 2 MiB and end 4 MiB, so one page is advised. The madvise result is ignored.
  const auto begin = round_up(reinterpret_cast<uintptr_t>(data), kHugePage);
  const auto end = (reinterpret_cast<uintptr_t>(data) + size) / kHugePage * kHugePage;
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

GrowableMapping::~GrowableMapping() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
}

bool GrowableMapping::reserve(size_t n) {
  if (n <= capacity_) return true;
  // Capacity rounds up: asking for 3 MiB gives 4 MiB.
  const size_t want = round_up(n, kHugePage);
  void* p = data_ == nullptr ? ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                             : ::mremap(data_, capacity_, want, MREMAP_MAYMOVE);
  // On failure the old mapping and capacity stay as they were.
  if (p == MAP_FAILED) return false;
  data_ = p;
  capacity_ = want;
  advise_huge_pages(data_, capacity_);
  return true;
}

}  // namespace vantor::fw

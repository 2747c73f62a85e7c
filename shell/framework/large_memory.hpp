#pragma once
// Large buffers that are written once: request bodies, file contents and their JSON text.
// On these machines a first touch of fresh memory costs about 3 us per 4 KiB page, so a
// 60 MiB buffer spends ~180 ms in page faults alone; asked for 2 MiB pages it spends ~5 ms.
#include <cstddef>

namespace vantor::fw {

// Asks for huge pages for the untouched memory [data, data + size); a no-op for small sizes
// and where the kernel offers none.
void advise_huge_pages(void* data, size_t size);

// reserve(n) on a string or vector, with the fresh storage advised as above. Call it before
// the storage is written.
template <class Container>
void reserve_large(Container& c, size_t n) {
  c.reserve(n);
  advise_huge_pages(c.data(), c.capacity() * sizeof(*c.data()));
}

// Anonymous memory that grows by remapping, never by copying: a request body of tens of MiB
// arrives in pieces of a size nobody announced.
class GrowableMapping {
 public:
  GrowableMapping() = default;
  ~GrowableMapping();
  GrowableMapping(const GrowableMapping&) = delete;
  GrowableMapping& operator=(const GrowableMapping&) = delete;

  // Capacity for at least n bytes, keeping what is there; false when no memory is left.
  bool reserve(size_t n);
  char* data() const { return static_cast<char*>(data_); }
  size_t capacity() const { return capacity_; }

 private:
  void* data_ = nullptr;
  size_t capacity_ = 0;
};

}  // namespace vantor::fw

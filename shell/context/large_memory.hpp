#pragma once
// Large buffers that are written once: file contents, their JSON text, packed byte arrays.
// On these machines a first touch of fresh memory costs about 3 us per 4 KiB page, so a
// 60 MiB buffer spends ~180 ms in page faults alone; asked for 2 MiB pages it spends ~5 ms.
#include <cstddef>

namespace vantor::context {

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

}  // namespace vantor::context

// Row buffers, and the maxval a sample depth allows.
#include <cstdint>

#include "imagelib.h"
#include "platform.h"

void pm_freerow(void* row) { ReleaseAligned(row); }

Sample pm_bitstomaxval(int bits) {
  if (bits < 1 || bits > 16) {
    pm_error("can't handle %d bits per sample: only 1 to 16 bits are supported", bits);
  }
  return (Sample{1} << bits) - 1;
}

void* pm_allocrow(int count, std::size_t size) {
  // One element at least keeps an empty row a real, distinct allocation.
  const std::size_t elements = count > 0 ? static_cast<std::size_t>(count) : 1;
  const std::size_t element_size = size > 0 ? size : 1;
  // Rows start on a cache line, so that a vector store never straddles two.
  constexpr std::size_t kLineSize = 64;
  void* row = nullptr;
  if (elements <= SIZE_MAX / element_size) {
    row = AllocateZeroedAligned(kLineSize, elements * element_size);
  }
  if (row == nullptr) pm_error("out of memory allocating a row of %d elements", count);
  return row;
}

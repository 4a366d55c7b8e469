// Rows of planes, wherever the planes are.
#include "bands.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace xim_internal {

namespace {

void Say(const BandReader& reader, const char* line) {
  reader.report.line(reader.report.context, line);
}

bool Reserve(BandReader& reader, Band& band, std::size_t size) {
  if (band.capacity >= size) return true;
  band.bytes.reset();
  band.capacity = 0;
  std::size_t mapped = 0;
  void* memory =
      reader.allocator != nullptr
          ? reader.allocator->allocate(reader.allocator->context, size, false, false, &mapped)
          : std::malloc(size);
  if (memory == nullptr) return false;
  band.bytes = HeapArray<std::uint8_t>(static_cast<std::uint8_t*>(memory),
                                       XimDeleter{reader.allocator, mapped});
  band.capacity = size;
  return true;
}

// Reads plane bytes [lo, lo + size) of a plane left in the source into the
// band.
BandResult Load(BandReader& reader, const XimPlane& plane, Band& band, std::int64_t lo,
                std::size_t size) {
  if (!Reserve(reader, band, size)) return BandResult::kNoMemory;
  const XimSource& source = reader.xim->source;
  std::size_t got = 0;
  int error = 0;
  while (got < size && error == 0) {
    const std::size_t n = source.read_at(source.context, band.bytes.get() + got, size - got,
                                         plane.offset + std::uint64_t(lo) + got, &error);
    if (n == 0 && error == 0) break;
    got += n;
  }
  if (error != 0) {
    char line[512];
    std::snprintf(line, sizeof line, "ReadImageChannel: error reading %s: %s", source.name,
                  std::strerror(error));
    Say(reader, line);
    Say(reader, "can't read xim data");
    band.start = band.end = 0;
    return BandResult::kReadError;
  }
  if (got < size) {
    // The file has lost bytes it had when its size was taken.
    std::memset(band.bytes.get() + got, 0, size - got);
    if (!reader.shrink_reported) {
      reader.shrink_reported = true;
      char line[512];
      std::snprintf(line, sizeof line,
                    "warning: %s became shorter while it was read; what it no longer holds "
                    "reads as zeros",
                    source.name);
      Say(reader, line);
    }
  }
  band.start = lo;
  band.end = lo + static_cast<std::int64_t>(size);
  return BandResult::kRead;
}

}  // namespace

BandResult RowsOf(BandReader& reader, std::int32_t row, std::int32_t first, std::int32_t count,
                  unsigned which, RowPlanes* rows) {
  const XimRecord& xim = *reader.xim;
  const XimPlane* planes[] = {&xim.pixmap_data, &xim.green_data, &xim.blue_data, &xim.alpha_data};
  PlaneRow* out[] = {&rows->red, &rows->green, &rows->blue, &rows->alpha};
  for (int i = 0; i < 4; ++i) {
    *out[i] = {nullptr, 0, 0};
    if ((which & (1U << i)) == 0) continue;
    const XimPlane& plane = *planes[i];
    if (!plane.in_source) {
      *out[i] = XimPlaneRow(plane, xim.bytes_per_line, row, xim.width);
      continue;
    }
    if (xim.source.bytes != nullptr) {
      *out[i] = XimWindowRow(xim.source.bytes + plane.offset, 0, plane.filled, xim.bytes_per_line,
                             row, xim.width);
      continue;
    }
    // The plane bytes this piece of the row needs, as far as the file holds
    // them.
    const std::int64_t row_start = std::int64_t{row} * xim.bytes_per_line;
    const std::int64_t lo = std::max<std::int64_t>(0, row_start + first);
    const std::int64_t hi = std::min<std::int64_t>(plane.filled, row_start + first + count);
    if (hi <= lo) continue;
    Band& band = reader.bands[i];
    if (lo < band.start || hi > band.end) {
      // From the piece on, a band's worth, as rows are read forward.
      const std::int64_t end =
          std::min<std::int64_t>(plane.filled, lo + std::max<std::int64_t>(kBandBytes, hi - lo));
      const BandResult result = Load(reader, plane, band, lo, static_cast<std::size_t>(end - lo));
      if (result != BandResult::kRead) return result;
    }
    *out[i] =
        XimWindowRow(band.bytes.get(), band.start, band.end, xim.bytes_per_line, row, xim.width);
  }
  return BandResult::kRead;
}

}  // namespace xim_internal

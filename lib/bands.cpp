// Rows of planes, wherever the planes are.
#include "bands.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "xim.h"

namespace xim_internal {

namespace {

// The band reader's allocator, or the C heap where it has none.
const XimAllocator& AllocatorOf(const BandReader& reader) {
  return reader.allocator != nullptr ? *reader.allocator : kXimHeap;
}

// Room for `size` bytes in the band, keeping its first `keep`.
bool Reserve(BandReader& reader, Band& band, std::size_t size, std::size_t keep = 0) {
  if (band.capacity >= size) return true;
  HeapArray<std::uint8_t> bytes = AllocateArray<std::uint8_t>(AllocatorOf(reader), size, false);
  if (bytes == nullptr) return false;
  if (keep > 0) std::memcpy(bytes.get(), band.bytes.get(), keep);
  band.bytes = std::move(bytes);
  band.capacity = size;
  return true;
}

// Says once that the file has lost bytes it had when its size was taken.
void Shrank(BandReader& reader) {
  if (reader.shrink_reported) return;
  reader.shrink_reported = true;
  XimSay(reader.report,
         "warning: %s became shorter while it was read; what it no longer holds reads as zeros",
         reader.xim->source.name);
  AddDamage(reader.report, XIM_DAMAGE_SHRUNK);
}

// The reader's view of the band reader, for the planes read after the rows.
XimReader ReaderOf(const BandReader& reader) {
  return {reader.xim->source, reader.report, &AllocatorOf(reader)};
}

BandResult ReadFailed(const BandReader& reader, int error) {
  XimSay(reader.report, "ReadImageChannel: error reading %s: %s", reader.xim->source.name,
         std::strerror(error));
  XimSay(reader.report, "can't read xim data");
  return BandResult::kReadError;
}

// Brings plane bytes [lo, hi) of the plane left in the stream into its band,
// keeping what the band holds from `lo` on and reading on from there, a
// band's worth where the plane has it. A gap before `lo`, which no row
// needs, is read and dropped.
BandResult Stream(BandReader& reader, const XimPlane& plane, Band& band, std::int64_t lo,
                  std::int64_t hi) {
  const XimSource& source = reader.xim->source;
  const std::int64_t start = std::max(lo, band.start);
  std::size_t kept = 0;
  if (start < band.end) {
    kept = static_cast<std::size_t>(band.end - start);
    std::memmove(band.bytes.get(), band.bytes.get() + (start - band.start), kept);
  }
  const std::int64_t target =
      std::min<std::int64_t>(plane.filled, std::max<std::int64_t>(hi, start + kBandBytes));
  if (!Reserve(reader, band, static_cast<std::size_t>(target - start), kept)) {
    return BandResult::kNoMemory;
  }
  int error = 0;
  if (reader.streamed_read < start) {
    const auto gap = static_cast<std::size_t>(start - reader.streamed_read);
    reader.streamed_read += static_cast<std::uint32_t>(
        XimDropBytes(source, band.bytes.get(), band.capacity, gap, &error));
  }
  if (reader.streamed_read == start + static_cast<std::int64_t>(kept) && error == 0) {
    const auto want = static_cast<std::size_t>(target - reader.streamed_read);
    const std::size_t got = source.read(source.context, band.bytes.get() + kept, want, &error);
    reader.streamed_read += static_cast<std::uint32_t>(got);
    kept += got;
  }
  if (error != 0) return ReadFailed(reader, error);
  if (reader.streamed_read < target) {
    reader.stream_ended = true;
    ReportShortChannel(ReaderOf(reader), reader.streamed_read, plane.filled);
  }
  band.start = start;
  band.end = start + static_cast<std::int64_t>(kept);
  return BandResult::kRead;
}

// Reads plane bytes [lo, lo + size) of a plane left in the file into `out`.
// Bytes the file has lost since its size was taken read as zeros, said once.
BandResult ReadPlaneBytes(BandReader& reader, const XimPlane& plane, std::int64_t lo,
                          std::size_t size, std::uint8_t* out) {
  const XimSource& source = reader.xim->source;
  std::size_t got = 0;
  int error = 0;
  while (got < size && error == 0) {
    const std::size_t n = source.read_at(source.context, out + got, size - got,
                                         plane.offset + std::uint64_t(lo) + got, &error);
    if (n == 0 && error == 0) break;
    got += n;
  }
  if (error != 0) return ReadFailed(reader, error);
  if (got < size) {
    std::memset(out + got, 0, size - got);
    Shrank(reader);
  }
  return BandResult::kRead;
}

// Reads plane bytes [lo, lo + size) of a plane left in the file into its
// band.
BandResult Load(BandReader& reader, const XimPlane& plane, Band& band, std::int64_t lo,
                std::size_t size) {
  if (!Reserve(reader, band, size)) return BandResult::kNoMemory;
  band.start = band.end = 0;
  const BandResult result = ReadPlaneBytes(reader, plane, lo, size, band.bytes.get());
  if (result != BandResult::kRead) return result;
  band.start = lo;
  band.end = lo + static_cast<std::int64_t>(size);
  return BandResult::kRead;
}

}  // namespace

BandResult FetchRowOfPlanes(BandReader& reader, std::int32_t row, std::int32_t first,
                            std::int32_t count, unsigned which, RowOfPlanes* rows) {
  const XimRecord& xim = *reader.xim;
  const auto planes = PlanesOf(xim);
  RowSpan* out[] = {&rows->red, &rows->green, &rows->blue, &rows->alpha};
  for (int i = 0; i < 4; ++i) {
    *out[i] = {nullptr, 0, 0};
    if ((which & (1U << i)) == 0) continue;
    const XimPlane& plane = *planes[i];
    if (plane.streamed) {
      const std::int64_t row_start = std::int64_t{row} * xim.bytes_per_line;
      const std::int64_t held = reader.stream_ended ? reader.streamed_read : plane.filled;
      const std::int64_t lo = std::max<std::int64_t>(0, row_start + first);
      const std::int64_t hi = std::min<std::int64_t>(held, row_start + first + count);
      Band& band = reader.bands[i];
      // Rows come in order, so a piece never starts before the band does.
      if (hi > lo && hi > band.end) {
        const BandResult result = Stream(reader, plane, band, lo, hi);
        if (result != BandResult::kRead) return result;
      }
      *out[i] =
          SpanInBytes(band.bytes.get(), band.start, band.end, xim.bytes_per_line, row, xim.width);
      continue;
    }
    if (!plane.in_source) {
      *out[i] = SpanInBytes(plane.data.get(), 0, plane.filled, xim.bytes_per_line, row, xim.width);
      continue;
    }
    if (xim.source.bytes != nullptr) {
      *out[i] = SpanInBytes(xim.source.bytes + plane.offset, 0, plane.filled, xim.bytes_per_line,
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
        SpanInBytes(band.bytes.get(), band.start, band.end, xim.bytes_per_line, row, xim.width);
  }
  return BandResult::kRead;
}

bool ReadRowInto(BandReader& reader, int plane_index, std::int32_t row, std::int32_t first,
                 std::int32_t count, std::uint8_t* out, BandResult* result) {
  const XimRecord& xim = *reader.xim;
  const auto planes = PlanesOf(xim);
  const XimPlane& plane = *planes[plane_index];
  if (!plane.in_source || xim.source.bytes != nullptr) return false;
  // Rows start at or after the plane's first byte; bytes per line are never
  // negative here.
  const std::int64_t start = std::int64_t{row} * xim.bytes_per_line + first;
  const std::int64_t end = std::min<std::int64_t>(start + count, plane.filled);
  const auto size = static_cast<std::size_t>(std::max<std::int64_t>(0, end - start));
  // Past the plane's end, zeros.
  std::memset(out + size, 0, static_cast<std::size_t>(count) - size);
  *result = BandResult::kRead;
  if (size == 0) return true;
  Band& band = reader.bands[plane_index];
  if (start < band.start || end > band.end) {
    // From the piece on, as rows are read forward.
    const std::int64_t band_end = std::min<std::int64_t>(
        plane.filled, start + std::max<std::int64_t>(kBandBytes, end - start));
    *result = Load(reader, plane, band, start, static_cast<std::size_t>(band_end - start));
    if (*result != BandResult::kRead) return true;
  }
  std::memcpy(out, band.bytes.get() + (start - band.start), size);
  return true;
}

BandResult FinishStream(BandReader& reader) {
  const XimRecord& xim = *reader.xim;
  const auto planes = PlanesOf(xim);
  const int count = XimPlaneCount(xim);
  int streamed = -1;
  for (int p = 0; p < count; ++p) {
    if (planes[p]->streamed) streamed = p;
  }
  if (streamed < 0) return BandResult::kRead;
  const XimReader in = ReaderOf(reader);
  const std::uint32_t size = planes[streamed]->filled;
  if (!reader.stream_ended && reader.streamed_read < size) {
    // The rest of the plane, which no row needed, then its shortfall.
    Band& band = reader.bands[streamed];
    if (!Reserve(reader, band, std::min<std::size_t>(kBandBytes, size - reader.streamed_read))) {
      return BandResult::kNoMemory;
    }
    band.start = band.end = 0;
    int error = 0;
    reader.streamed_read += static_cast<std::uint32_t>(XimDropBytes(
        xim.source, band.bytes.get(), band.capacity, size - reader.streamed_read, &error));
    if (error != 0) return ReadFailed(reader, error);
    if (reader.streamed_read < size) {
      reader.stream_ended = true;
      ReportShortChannel(in, reader.streamed_read, size);
    }
  }
  std::uint32_t next = reader.stream_ended ? reader.streamed_read : size;
  for (int p = streamed + 1; p < count; ++p) {
    if (DropImageChannelWith(in, &next) == 0) {
      XimSay(reader.report, "can't read xim data");
      return BandResult::kReadError;
    }
    reader.held_after_stream[p] = next;
  }
  return BandResult::kRead;
}

}  // namespace xim_internal

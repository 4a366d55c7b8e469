// Rows of planes, wherever the planes are: in memory, or left where they lie
// in the source and read a band at a time into buffers that are reused from
// band to band, so that a file of any size needs a few hundred kilobytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "reader.h"
#include "rows.h"

namespace xim_internal {

// Planes by bit: which of them a row is wanted from.
enum PlaneMask : unsigned {
  kRed = 1,  // plane 0: colour indices or red samples
  kGreen = 2,
  kBlue = 4,
  kAlpha = 8,
  kColour = kRed | kGreen | kBlue,
};

// The bytes of one plane held at the moment: plane bytes [start, end).
struct Band {
  HeapArray<std::uint8_t> bytes;
  std::size_t capacity = 0;
  std::int64_t start = 0;
  std::int64_t end = 0;
};

// How many bytes of each plane one read fetches, unless one piece of a row
// needs more.
inline constexpr std::size_t kBandBytes = std::size_t{1} << 17;

struct BandReader {
  const XimRecord* xim = nullptr;
  const XimAllocator* allocator = nullptr;  // for the bands' buffers; nullptr: the C heap
  XimReport report{};                       // for the lines below
  Band bands[4];
  bool shrink_reported = false;
  // A plane left in the stream: how much of it has been read, and whether
  // the stream ended inside it.
  std::uint32_t streamed_read = 0;
  bool stream_ended = false;
  // What the file held of each plane after the streamed one, which
  // FinishStream reads and drops.
  std::uint32_t held_after_stream[4] = {};
};

// What a band reader met.
enum class BandResult { kRead, kNoMemory, kReadError };

// Columns [first, first + count) of row `row` of the planes in `which`, in
// `*rows`; the other planes' rows hold nothing. Planes in memory are used as
// they are; a plane left in the source is read, past what was held, from the
// start of the piece on. A file that has shrunk since its size was taken
// gives zeros past its new end, and says so once:
//   "warning: %s was cut short while it was read: %llu bytes of its planes
//   are missing and read as zeros"
// A read error reports "ReadImageChannel: error reading %s: %s" and
// "can't read xim data", as the reader does.
//
// A plane left in the stream is read forward as rows ask for it, which they
// do in order; where the stream ends inside it, its shortfall is said then,
// as the reader says it.
BandResult FetchRowOfPlanes(BandReader& reader, std::int32_t row, std::int32_t first,
                            std::int32_t count, unsigned which, RowOfPlanes* rows);

// Where plane `plane` (0 to 3) lies in the source, as a file read at any
// place: copies columns [first, first + count) of row `row` of it into
// `out`, zeros where the file has no byte, with the lines FetchRowOfPlanes
// gives, and true. False, having done nothing, for a plane held in memory
// or in a stream, which FetchRowOfPlanes serves. The rows come from a band
// read as FetchRowOfPlanes reads one, so that a plane takes a read every
// kBandBytes (128 for a 4096 x 4096 plane, where one read a row would take
// 4,096).
bool ReadRowInto(BandReader& reader, int plane, std::int32_t row, std::int32_t first,
                 std::int32_t count, std::uint8_t* out, BandResult* result);

// After the rows: reads what is left of a plane left in the stream, and the
// planes after it, with the lines a reading of them gives. kRead where there
// was none.
BandResult FinishStream(BandReader& reader);

}  // namespace xim_internal

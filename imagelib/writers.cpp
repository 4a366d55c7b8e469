// The binary PPM (P6) and PGM (P5) writers.
#include <algorithm>
#include <cstring>

#include "imagelib.h"
#include "output_buffer.h"
#include "streams.h"

namespace {

constexpr Sample kLargestMaxval = 65535;

// Samples of one byte up to maxval 255, of two bytes (most significant
// first) above it, as both formats define.
constexpr std::size_t BytesPerSample(Sample maxval) { return maxval > 255 ? 2 : 1; }

void WriteHeader(FILE* stream, const char* magic, const char* format_name, int cols, int rows,
                 Sample maxval) {
  if (cols < 0 || rows < 0) {
    pm_error("can't write a %s image of negative size %d x %d", format_name, cols, rows);
  }
  if (maxval < 1 || maxval > kLargestMaxval) {
    pm_error("can't write a %s image with maxval %u: it must be 1 to %u", format_name, maxval,
             kLargestMaxval);
  }
  char header[64];
  const int length =
      std::snprintf(header, sizeof header, "%s\n%d %d\n%u\n", magic, cols, rows, maxval);
  std::memcpy(OutputSpace(stream, static_cast<std::size_t>(length)), header,
              static_cast<std::size_t>(length));
}

// Encodes `count` samples, each held to the maxval, and returns true when
// some sample was above it.
bool EncodeSamples(std::uint8_t* __restrict out, const Sample* __restrict in, std::size_t count,
                   Sample maxval) {
  bool clamped = false;
  if (BytesPerSample(maxval) == 2) {
    for (std::size_t i = 0; i < count; ++i) {
      clamped |= in[i] > maxval;
      const Sample v = std::min(in[i], maxval);
      out[2 * i] = static_cast<std::uint8_t>(v >> 8);
      out[2 * i + 1] = static_cast<std::uint8_t>(v);
    }
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      clamped |= in[i] > maxval;
      out[i] = static_cast<std::uint8_t>(std::min(in[i], maxval));
    }
  }
  return clamped;
}

std::size_t RowSamples(int cols, std::size_t per_pixel) {
  return cols > 0 ? static_cast<std::size_t>(cols) * per_pixel : 0;
}

// Encodes a row piece by piece, so that a row of any width needs no more
// output buffer than a narrow one.
void WriteRow(FILE* stream, const Sample* samples, std::size_t count, Sample maxval) {
  const std::size_t bytes_per_sample = BytesPerSample(maxval);
  const std::size_t piece_samples = kOutputPiece / bytes_per_sample;
  bool clamped = false;
  for (std::size_t done = 0; done < count;) {
    const std::size_t piece = std::min(count - done, piece_samples);
    std::uint8_t* out = OutputSpace(stream, piece * bytes_per_sample);
    clamped |= EncodeSamples(out, samples + done, piece, maxval);
    done += piece;
  }
  if (clamped) pm_warnclamped(stream, maxval);
}

}  // namespace

static_assert(kRowBytesPiece == kOutputPiece);

std::uint8_t* pm_rowspace(FILE* stream, std::size_t size) { return OutputSpace(stream, size); }

void pm_warnclamped(FILE* stream, Sample maxval) {
  StreamInfo& info = StreamInfoFor(stream);
  if (info.clamp_warned) return;
  info.clamp_warned = true;
  pm_message("warning: samples above maxval %u were written as %u in %s", maxval, maxval,
             info.name.c_str());
}

void ppm_writeppminit(FILE* stream, int cols, int rows, Sample maxval, int /*forceplain*/) {
  WriteHeader(stream, "P6", "PPM", cols, rows, maxval);
}

void pgm_writepgminit(FILE* stream, int cols, int rows, Sample maxval, int /*forceplain*/) {
  WriteHeader(stream, "P5", "PGM", cols, rows, maxval);
}

void ppm_writeppmrow(FILE* stream, const Pixel* row, int cols, Sample maxval, int /*forceplain*/) {
  WriteRow(stream, reinterpret_cast<const Sample*>(row), RowSamples(cols, 3), maxval);
}

void pgm_writepgmrow(FILE* stream, const Sample* row, int cols, Sample maxval, int /*forceplain*/) {
  WriteRow(stream, row, RowSamples(cols, 1), maxval);
}

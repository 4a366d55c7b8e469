// Row buffers and the binary PPM (P6) and PGM (P5) writers.
#include <cstdlib>
#include <cstring>

#include "hotloop.h"
#include "imagelib.h"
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

void WarnClamped(FILE* stream, Sample maxval) {
  StreamInfo& info = StreamInfoFor(stream);
  if (info.clamp_warned) return;
  info.clamp_warned = true;
  pm_message("warning: samples above maxval %u were written as %u in %s", maxval, maxval,
             info.name.c_str());
}

// Encodes `count` samples as bytes, without clamping, and returns the OR of
// all samples, which is at least the largest: when it is not above maxval,
// no sample is. This is the path of nearly every row, so it has no compare
// or select for the vector units to spend cycles on.
XIMCONV_HOT_LOOP Sample NarrowBytesPlain(std::uint8_t* __restrict out, const Sample* __restrict in,
                                         std::size_t count) {
  Sample bits = 0;
  for (std::size_t i = 0; i < count; ++i) {
    bits |= in[i];
    out[i] = static_cast<std::uint8_t>(in[i]);
  }
  return bits;
}

#if defined(XIMCONV_HAVE_AVX512_LOOPS)
// Narrows 64 samples with two saturating packs and one permute, where a
// narrowing move per 16 samples costs twice the shuffle work. The packs
// saturate, so their bytes are right only while every sample is at most
// 255; when the returned OR is larger the caller encodes the row again
// with clamping, as after the plain loop.
XIMCONV_AVX512 Sample NarrowBytesAvx512(std::uint8_t* __restrict out, const Sample* __restrict in,
                                        std::size_t count) {
  // The packs work within 128-bit lanes; this puts the lanes back in order.
  const __m512i lane_order =
      _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  __m512i bits = _mm512_setzero_si512();
  std::size_t i = 0;
  for (; i + 64 <= count; i += 64) {
    const __m512i a = _mm512_loadu_si512(in + i);
    const __m512i b = _mm512_loadu_si512(in + i + 16);
    const __m512i c = _mm512_loadu_si512(in + i + 32);
    const __m512i d = _mm512_loadu_si512(in + i + 48);
    bits = _mm512_or_si512(bits, _mm512_or_si512(_mm512_or_si512(a, b), _mm512_or_si512(c, d)));
    const __m512i bytes = _mm512_packus_epi16(_mm512_packus_epi32(a, b), _mm512_packus_epi32(c, d));
    _mm512_storeu_si512(out + i, _mm512_maskz_permutexvar_epi32(kAllLanes, lane_order, bytes));
  }
  // The last 63 samples at most, sixteen at a time under a mask.
  for (; i < count; i += 16) {
    const __mmask16 mask = FirstLanes(static_cast<std::int64_t>(count - i));
    const __m512i v = _mm512_maskz_loadu_epi32(mask, in + i);
    bits = _mm512_or_si512(bits, v);
    _mm512_mask_cvtepi32_storeu_epi8(out + i, mask, v);
  }
  // GCC 12's OR reduction has the same undefined-vector warning.
  alignas(64) Sample lanes[16];
  _mm512_store_si512(lanes, bits);
  Sample all_bits = 0;
  for (const Sample lane : lanes) all_bits |= lane;
  return all_bits;
}
#endif

Sample NarrowBytes(std::uint8_t* out, const Sample* in, std::size_t count) {
#if defined(XIMCONV_HAVE_AVX512_LOOPS)
  if (UseAvx512Loops()) return NarrowBytesAvx512(out, in, count);
#endif
  return NarrowBytesPlain(out, in, count);
}

// Encodes `count` samples as bytes, clamped to maxval, and returns the
// largest sample before clamping.
XIMCONV_HOT_LOOP Sample EncodeBytes(std::uint8_t* __restrict out, const Sample* __restrict in,
                                    std::size_t count, Sample maxval) {
  Sample largest = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const Sample s = in[i];
    largest = s > largest ? s : largest;
    out[i] = static_cast<std::uint8_t>(s < maxval ? s : maxval);
  }
  return largest;
}

// As NarrowBytes, for two-byte samples, most significant byte first.
XIMCONV_HOT_LOOP Sample NarrowWords(std::uint8_t* __restrict out, const Sample* __restrict in,
                                    std::size_t count) {
  Sample bits = 0;
  for (std::size_t i = 0; i < count; ++i) {
    bits |= in[i];
    out[2 * i] = static_cast<std::uint8_t>(in[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(in[i]);
  }
  return bits;
}

// As EncodeBytes, for two-byte samples.
XIMCONV_HOT_LOOP Sample EncodeWords(std::uint8_t* __restrict out, const Sample* __restrict in,
                                    std::size_t count, Sample maxval) {
  Sample largest = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const Sample s = in[i];
    largest = s > largest ? s : largest;
    const Sample v = s < maxval ? s : maxval;
    out[2 * i] = static_cast<std::uint8_t>(v >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(v);
  }
  return largest;
}

// Encodes `count` samples and returns a value that is 0 when every sample
// was 0, and above maxval when some sample was clamped.
Sample EncodeSamples(std::uint8_t* out, const Sample* in, std::size_t count, Sample maxval) {
  if (BytesPerSample(maxval) == 2) {
    const Sample bits = NarrowWords(out, in, count);
    return bits <= maxval ? bits : EncodeWords(out, in, count, maxval);
  }
  const Sample bits = NarrowBytes(out, in, count);
  return bits <= maxval ? bits : EncodeBytes(out, in, count, maxval);
}

std::size_t RowSamples(int cols, std::size_t per_pixel) {
  return cols > 0 ? static_cast<std::size_t>(cols) * per_pixel : 0;
}

void WriteRow(FILE* stream, const Sample* samples, std::size_t count, Sample maxval) {
  const std::size_t size = count * BytesPerSample(maxval);
  const Sample bits = EncodeSamples(OutputSpace(stream, size), samples, count, maxval);
  if (bits == 0) OutputIsZeros(stream, size);
  if (bits > maxval) WarnClamped(stream, maxval);
}

}  // namespace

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
  void* row = nullptr;
  // Rows start on a cache line, so that a vector store never straddles two.
  // Past kLargestAlignedRow the row is no longer the cost; calloc leaves its
  // pages untouched until written (an image may declare a row of gigabytes
  // and no rows at all).
  constexpr std::size_t kLineSize = 64;
  constexpr std::size_t kLargestAlignedRow = std::size_t{64} << 20;
  if (elements <= kLargestAlignedRow / element_size) {
    const std::size_t bytes = (elements * element_size + kLineSize - 1) / kLineSize * kLineSize;
    row = std::aligned_alloc(kLineSize, bytes);
    if (row != nullptr) std::memset(row, 0, bytes);
  } else {
    // calloc checks elements * size for overflow.
    row = std::calloc(elements, element_size);
  }
  if (row == nullptr) pm_error("out of memory allocating a row of %d elements", count);
  return row;
}

bool ppm_encoderow(std::uint8_t* out, const Pixel* row, int cols, Sample maxval) {
  static_assert(sizeof(Pixel) == 3 * sizeof(Sample), "a Pixel row is a run of samples");
  return EncodeSamples(out, reinterpret_cast<const Sample*>(row), RowSamples(cols, 3), maxval) >
         maxval;
}

bool pgm_encoderow(std::uint8_t* out, const Sample* row, int cols, Sample maxval) {
  return EncodeSamples(out, row, RowSamples(cols, 1), maxval) > maxval;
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

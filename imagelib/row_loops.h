// The reference loops of the row kernels, and the macro that makes a set of
// kernels of them compiled for one instruction set. Shared by the kernel
// files and the benchmark's yardsticks; not part of the library's interface.
#pragma once

#include <cstdint>
#include <cstring>

#include "row_kernels.h"

// The reference loops. They are inlined into each set's functions below,
// so that the compiler vectorises them for that set's instructions.
#define XIMCONV_INLINE inline __attribute__((always_inline))

XIMCONV_INLINE void InterleaveRgbLoop(Pixel* __restrict out, const std::uint8_t* __restrict r,
                                      const std::uint8_t* __restrict g,
                                      const std::uint8_t* __restrict b, std::int32_t n) {
  for (std::int32_t k = 0; k < n; ++k) out[k] = {r[k], g[k], b[k]};
}

XIMCONV_INLINE void WidenBytesLoop(Sample* __restrict out, const std::uint8_t* __restrict in,
                                   std::int32_t n) {
  for (std::int32_t k = 0; k < n; ++k) out[k] = in[k];
}

// Copies each pixel's colour as 16 bytes from the padded table: one load and
// one store a pixel, each store's last 4 bytes overwritten by the next; 2.5
// times as fast as three stores a pixel. The last pixel is copied at its
// true size so that nothing is written past the row.
XIMCONV_INLINE void LookUpColorsLoop(Pixel* __restrict out, const std::uint8_t* __restrict index,
                                     const ColorTable& colors, std::int32_t n) {
  if (n <= 0) return;
  auto* bytes = reinterpret_cast<unsigned char*>(out);
  const auto put = [&](std::int32_t k, std::size_t size) {
    std::memcpy(bytes + std::size_t{12} * static_cast<std::size_t>(k), &colors.padded[index[k]],
                size);
  };
  std::int32_t k = 0;
  // Unrolled, so that four lookups are in flight at once.
  for (; k + 4 < n; k += 4) {
    put(k, 16);
    put(k + 1, 16);
    put(k + 2, 16);
    put(k + 3, 16);
  }
  for (; k < n - 1; ++k) put(k, 16);
  put(n - 1, sizeof(Pixel));
}

// No compare or select: nearly every row takes this path, and the OR tells
// afterwards whether it was right to.
XIMCONV_INLINE Sample NarrowBytesLoop(std::uint8_t* __restrict out, const Sample* __restrict in,
                                      std::size_t n) {
  Sample bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    bits |= in[i];
    out[i] = static_cast<std::uint8_t>(in[i]);
  }
  return bits;
}

XIMCONV_INLINE Sample NarrowWordsLoop(std::uint8_t* __restrict out, const Sample* __restrict in,
                                      std::size_t n) {
  Sample bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    bits |= in[i];
    out[2 * i] = static_cast<std::uint8_t>(in[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(in[i]);
  }
  return bits;
}

// One set of kernels made of the reference loops, compiled with `target`
// (empty for the baseline), an attribute that cannot be parenthesised. A set
// may use only some of them, taking others from elsewhere.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define XIMCONV_LOOP_SET(Suffix, target)                                                           \
  [[maybe_unused]] target void InterleaveRgb##Suffix(Pixel* out, const std::uint8_t* r,            \
                                                     const std::uint8_t* g, const std::uint8_t* b, \
                                                     std::int32_t n) {                             \
    InterleaveRgbLoop(out, r, g, b, n);                                                            \
  }                                                                                                \
  [[maybe_unused]] target void WidenBytes##Suffix(Sample* out, const std::uint8_t* in,             \
                                                  std::int32_t n) {                                \
    WidenBytesLoop(out, in, n);                                                                    \
  }                                                                                                \
  [[maybe_unused]] target void LookUpColors##Suffix(Pixel* out, const std::uint8_t* index,         \
                                                    const ColorTable& colors, std::int32_t n) {    \
    LookUpColorsLoop(out, index, colors, n);                                                       \
  }                                                                                                \
  [[maybe_unused]] target Sample NarrowBytes##Suffix(std::uint8_t* out, const Sample* in,          \
                                                     std::size_t n) {                              \
    return NarrowBytesLoop(out, in, n);                                                            \
  }                                                                                                \
  [[maybe_unused]] target Sample NarrowWords##Suffix(std::uint8_t* out, const Sample* in,          \
                                                     std::size_t n) {                              \
    return NarrowWordsLoop(out, in, n);                                                            \
  }
// NOLINTEND(bugprone-macro-parentheses)

// The sets beyond the plain one that this processor can run, best first,
// at most `room` of them into `sets`; their number. Each processor family's
// kernel file defines it.
std::size_t WiderKernelSets(const RowKernels** sets, std::size_t room);

// The row kernels: the loops every row of every image runs through.
//
// Each kernel has a plain reference version, which is its definition, and
// may have faster versions for some processors. All versions of a kernel
// give the same bytes. The set the program uses is chosen once, from what
// the processor can run; tests and benchmarks can run every set this
// processor supports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "imagelib.h"

// A colour map as the lookups read it: each colour padded to 16 bytes for
// the plain lookup, and packed as red | green << 8 | blue << 16 for the
// AVX-512 one, which holds all 256 in registers. Entries not set are black.
struct ColorTable {
  struct Padded {
    Sample r, g, b, unused;
  };
  alignas(64) Padded padded[256] = {};
  alignas(64) std::uint32_t packed[256] = {};
};

// Sets colour `i` (0 to 255) of the table.
void SetTableColor(ColorTable* table, int i, std::uint8_t r, std::uint8_t g, std::uint8_t b);

struct RowKernels {
  const char* name;  // "avx512", "avx2" or "plain"

  // out[k] = {red[k], green[k], blue[k]} for k < n.
  void (*interleave_rgb)(Pixel* out, const std::uint8_t* red, const std::uint8_t* green,
                         const std::uint8_t* blue, std::int32_t n);
  // out[k] = in[k] for k < n.
  void (*widen_bytes)(Sample* out, const std::uint8_t* in, std::int32_t n);
  // out[k] = the colour of index[k] for k < n.
  void (*look_up_colors)(Pixel* out, const std::uint8_t* index, const ColorTable& colors,
                         std::int32_t n);
  // Writes the low byte of each of the n samples, or its low two bytes most
  // significant first, and returns the OR of all samples: when that is not
  // above maxval, no sample is, and nothing needed clamping.
  Sample (*narrow_bytes)(std::uint8_t* out, const Sample* in, std::size_t n);
  Sample (*narrow_words)(std::uint8_t* out, const Sample* in, std::size_t n);
};

// As narrow_bytes and narrow_words, with every sample above maxval written
// as maxval; return the largest sample before clamping. Only rows that need
// clamping come here, so they have no faster versions.
Sample ClampBytes(std::uint8_t* out, const Sample* in, std::size_t n, Sample maxval);
Sample ClampWords(std::uint8_t* out, const Sample* in, std::size_t n, Sample maxval);

// The reference kernels.
const RowKernels& ReferenceKernels();

// Every set of kernels this processor can run, best first.
std::span<const RowKernels* const> RunnableKernels();

// The set the program uses: the first of RunnableKernels(), chosen on the
// first call.
const RowKernels& Kernels();

// For tests and benchmarks: makes Kernels() return `kernels`, or with
// nullptr the processor's choice again.
void UseKernels(const RowKernels* kernels);

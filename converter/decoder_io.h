// The library's decoder on the program's streams: its input as the
// decoder's source, its diagnostics for the decoder's lines, and its
// allocator, which maps large planes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>
#include <memory>

#include "xim.h"

struct DecoderDeleter {
  void operator()(xim_decoder* decoder) const { xim_decoder_free(decoder); }
};

// A decoder's allocator, which must outlive the decoder, and the planes it
// has mapped, with their sizes, which a release is not told: a decoder
// maps at most its four planes at once.
struct PlaneMappings {
  xim_allocator allocator{};
  struct Mapping {
    void* memory = nullptr;
    std::size_t size = 0;
  };
  std::array<Mapping, 16> slots;
};

// A decoder with its allocator, which outlives it.
struct ProgramDecoder {
  std::unique_ptr<PlaneMappings> memory;
  std::unique_ptr<xim_decoder, DecoderDeleter> decoder;
};

// A decoder reading `in`, named as the program names it in messages, and
// printing each line through pm_message as it is made; with no limits of
// its own, as the program has none. Its large planes are mapped straight
// from the system. Ends the program when memory runs out.
ProgramDecoder DecoderOn(FILE* in);

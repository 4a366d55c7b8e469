// The library's decoder on the program's streams: its input as the
// decoder's source, its diagnostics for the decoder's lines, and its
// allocator, which maps large planes.
#pragma once

#include <cstdio>
#include <memory>

#include "xim.h"

struct DecoderDeleter {
  void operator()(xim_decoder* decoder) const { xim_decoder_free(decoder); }
};
using Decoder = std::unique_ptr<xim_decoder, DecoderDeleter>;

// A decoder reading `in`, named as the program names it in messages, and
// printing each line through pm_message as it is made; with no limits of
// its own, as the program has none. Ends the program when memory runs out.
Decoder DecoderOn(FILE* in);

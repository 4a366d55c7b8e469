// Turning an Xim record into PPM and PGM rows.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "imagelib.h"
#include "reader.h"

// The conversion: writes the PPM image to `image_out` and the PGM image of
// its alpha values to `alpha_out`, each when not null. Chooses colour-mapped
// or direct conversion and the maxval, writes the headers, and then every
// row straight from the planes into each output's bytes, the colour row
// before the alpha row: from planes in memory, from a file a band at a time,
// or from the stream for a plane the reader left there, whose rest and the
// planes after it are read once the rows are out. An image of any other
// kind, or one no PPM or PGM file can hold, ends the program before anything
// is written, as does a read error on the way.
//
// `max_pixels` stops the rows once that many pixels are written, and writes
// none when one row is wider than that: a bound on the time one input may
// take, for the fuzzer, whose rows past it are like those before it.
inline constexpr std::int64_t kEveryPixel = INT64_MAX;
void ConvertXim(const XimRecord& xim, FILE* image_out, FILE* alpha_out,
                std::int64_t max_pixels = kEveryPixel);

// A whole conversion from an Xim file held in memory to images held in
// memory, with no stream or file: for the fuzzer, the tests and the browser.
// The images are the bytes `ximconv FILE` and `ximconv -alphaout=- FILE`
// write, and the messages the lines they print (both images' warnings when
// both are asked for).
struct MemoryConversion {
  bool converted = false;  // false after a failure, whose lines end `messages`
  std::string ppm;         // when asked for
  std::string pgm;
  std::string messages;  // every diagnostic line, each ending in a line feed
};
MemoryConversion ConvertXimBytes(const std::uint8_t* bytes, std::size_t size, bool want_ppm,
                                 bool want_pgm, std::int64_t max_pixels = kEveryPixel);

// The conversion: an Xim image from the program's input to its outputs,
// through the library's decoder.
#pragma once

#include <cstdio>

// Reads the Xim image from `in` and writes the PPM image to `image_out` and
// the PGM image of its alpha values to `alpha_out`, each when not null: the
// headers, and then every row a piece at a time straight from the planes
// into each output's bytes, the colour row before the alpha row. Only the
// planes the outputs are made of are held: from a pipe, those before the
// last one they need, which is read as its rows are written. Every line
// the decoder gives is printed as it is made. An image of a kind, or of a
// size, that no PPM or PGM file holds ends the program before anything is
// written, as does a read error on the way.
//
// With `format.png`, the image goes to `image_out` as a PNG image instead,
// its alpha plane in it unless `format.ignore_alpha`, deflated on
// `format.threads` threads (0: one a processor); the PGM image, when
// `alpha_out` is given, follows it. A failed write ends the program with the
// line a PPM image's failed write gives.
struct ImageFormat {
  bool png = false;
  bool ignore_alpha = false;
  int threads = 0;
};
void ConvertXim(FILE* in, FILE* image_out, FILE* alpha_out, const ImageFormat& format = {});

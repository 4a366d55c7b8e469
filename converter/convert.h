// Turning an Xim record into PPM and PGM rows.
#pragma once

#include <cstdint>
#include <cstdio>

#include "imagelib.h"
#include "row_kernels.h"
#include "xim.h"

enum class ConversionMode { kColormapped, kDirect };

struct Conversion {
  ConversionMode mode = ConversionMode::kDirect;
  Sample maxval = 0;
  // One colour for each value of an index byte; entries the file did not
  // supply are black.
  ColorTable colors;
};

// Chooses colour-mapped or direct conversion and the maxval; an image of any
// other kind ends the program.
Conversion PlanConversion(const XimRecord& xim);

// Writes the PPM header to `image_out` and the PGM header to `alpha_out`,
// each when not null.
void WriteHeaders(const XimRecord& xim, const Conversion& conversion, FILE* image_out,
                  FILE* alpha_out);

// Fills row `row` of the colour image into `pixels` and, when `alpha` is not
// null, of the alpha image into `alpha`; both hold at least `width` elements.
// A position where a plane has no byte reads as byte 0.
void FillRow(const XimRecord& xim, const Conversion& conversion, std::int32_t row, Pixel* pixels,
             Sample* alpha);

// Fills and writes every row, the colour row before the alpha row.
void WriteRows(const XimRecord& xim, const Conversion& conversion, Pixel* pixels, Sample* alpha,
               FILE* image_out, FILE* alpha_out);

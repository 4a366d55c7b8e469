// Rows of the PPM and PGM images, straight from the planes into bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "reader.h"

namespace xim_internal {

// What an image's rows are made of: colour-mapped or direct, the maxval both
// images announce, and the colour table.
struct RowEncoding {
  bool colormapped = false;
  std::uint32_t maxval = 0;
  bool has_alpha = false;
  // One colour for each value of an index byte, four bytes apart (red,
  // green, blue and an opaque alpha), so that an RGBA pixel is one store and
  // a PPM pixel one store the next pixel partly overwrites; entries the file
  // did not supply are black.
  std::uint8_t colors[256][4] = {};
  // For 8-bit RGBA rows: each byte's sample scaled from 0..maxval to
  // 0..255, to the nearest value.
  std::uint8_t eight[256] = {};
  // For 16-bit RGBA rows: each byte's sample scaled from 0..maxval to
  // 0..65535, to the nearest value.
  std::uint16_t sixteen[256] = {};
};

// Bytes per sample at `maxval`: one up to 255, two (most significant first)
// above, as both formats define.
constexpr std::size_t SampleBytes(std::uint32_t maxval) { return maxval > 255 ? 2 : 1; }

// The maxval of the PPM and PGM images of `xim`: 255 for a colour-mapped
// image, 2^bits - 1 for samples of 1 to 16 bits, and 0 for a kind or depth
// they cannot hold.
std::uint32_t RowMaxval(const XimRecord& xim);

// How an image's rows are encoded, as the command line chooses it. False for a
// kind or depth PPM cannot hold, with the line that says why in `why`.
bool ChooseRowEncoding(const XimRecord& xim, RowEncoding* plan, char* why, std::size_t why_size);

// One row's span in each plane, as far as the planes hold it: plane 0
// (colour indices or red), green, blue and alpha.
struct RowOfPlanes {
  RowSpan red;
  RowSpan green;
  RowSpan blue;
  RowSpan alpha;
};

// Encodes columns `first` to `first + count - 1` of one row of the PPM
// image (three samples a pixel) or of the PGM alpha image (one) into `out`.
// A position where a plane has no byte reads as byte 0, and for a
// colour-mapped image as index 0. Returns true when some sample was above
// the maxval and was written as the maxval.
bool EncodePpmRow(const RowOfPlanes& planes, const RowEncoding& plan, std::int32_t first,
                  std::int32_t count, std::uint8_t* out);
bool EncodePgmRow(const RowOfPlanes& planes, const RowEncoding& plan, std::int32_t first,
                  std::int32_t count, std::uint8_t* out);
// The same as 8-bit RGBA for viewers, four bytes a pixel, opaque without an
// alpha plane; returns true when some colour sample was above the maxval.
bool EncodeRgbaRow(const RowOfPlanes& planes, const RowEncoding& plan, std::int32_t first,
                   std::int32_t count, std::uint8_t* out);
// The colour of those rows alone, three bytes a pixel.
bool EncodeRgbRow(const RowOfPlanes& planes, const RowEncoding& plan, std::int32_t first,
                  std::int32_t count, std::uint8_t* out);
// 16-bit RGBA, four samples of the machine's uint16_t a pixel (eight bytes,
// stored byte by byte, so `out` needs no alignment), opaque without an
// alpha plane; returns true when some colour sample was above the maxval.
bool EncodeRgba16Row(const RowOfPlanes& planes, const RowEncoding& plan, std::int32_t first,
                     std::int32_t count, std::uint8_t* out);
// A colour-mapped image's index bytes as the plane holds them, 0 where it
// has none.
void EncodeIndexRow(const RowOfPlanes& planes, std::int32_t first, std::int32_t count,
                    std::uint8_t* out);

}  // namespace xim_internal

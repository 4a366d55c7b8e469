// Turning an Xim record into PPM and PGM rows.
#include "convert.h"

#include <algorithm>
#include <cstring>

#include "row_kernels.h"

namespace {

void FillColormappedRow(const XimRecord& xim, const Conversion& conversion, std::int32_t row,
                        Pixel* pixels) {
  const std::int32_t width = xim.width;
  const PlaneRow index = XimPlaneRow(xim.pixmap_data, xim.bytes_per_line, row, width);
  // Positions with no byte read as index 0, just as the zero-filled tail of a
  // short plane does.
  const ColorTable::Padded& zero = conversion.colors.padded[0];
  const Pixel none = {zero.r, zero.g, zero.b};
  std::fill(pixels, pixels + index.first, none);
  if (index.last > index.first) {
    Kernels().look_up_colors(pixels + index.first, index.bytes, conversion.colors,
                             index.last - index.first);
  }
  std::fill(pixels + std::max(index.first, index.last), pixels + width, none);
}

void FillDirectRow(const XimRecord& xim, std::int32_t row, Pixel* pixels, Sample* alpha) {
  const std::int32_t width = xim.width;
  const std::int32_t bpl = xim.bytes_per_line;
  const bool has_alpha = alpha != nullptr && HasAlphaPlane(xim.nchannels);
  const PlaneRow red = XimPlaneRow(xim.pixmap_data, bpl, row, width);
  const PlaneRow green = XimPlaneRow(xim.green_data, bpl, row, width);
  const PlaneRow blue = XimPlaneRow(xim.blue_data, bpl, row, width);
  const PlaneRow opacity =
      has_alpha ? XimPlaneRow(xim.alpha_data, bpl, row, width) : PlaneRow{nullptr, 0, width};

  // The columns every plane has a byte for; nearly every row is all of them.
  std::int32_t lo = std::max({red.first, green.first, blue.first, opacity.first});
  std::int32_t hi = std::min({red.last, green.last, blue.last, opacity.last});
  if (hi < lo) lo = hi = 0;

  const auto fill_checked = [&](std::int32_t from, std::int32_t to) {
    for (std::int32_t c = from; c < to; ++c) {
      pixels[c] = {PlaneRowByte(red, c), PlaneRowByte(green, c), PlaneRowByte(blue, c)};
      if (has_alpha) alpha[c] = PlaneRowByte(opacity, c);
    }
  };
  fill_checked(0, lo);
  const std::int32_t n = hi - lo;
  const RowKernels& kernels = Kernels();
  if (n > 0) {
    kernels.interleave_rgb(pixels + lo, red.bytes + (lo - red.first),
                           green.bytes + (lo - green.first), blue.bytes + (lo - blue.first), n);
  }
  if (has_alpha && n > 0) kernels.widen_bytes(alpha + lo, opacity.bytes + (lo - opacity.first), n);
  fill_checked(hi, width);
}

}  // namespace

Conversion PlanConversion(const XimRecord& xim) {
  Conversion conversion;
  const XimLayout layout = LayoutOf(xim.nchannels, xim.bits_channel);
  if (layout == XimLayout::kColormapped) {
    conversion.mode = ConversionMode::kColormapped;
    conversion.maxval = 255;
    const int ncolors = UsableColorCount(xim.ncolors);
    for (int i = 0; i < ncolors; ++i) {
      const ColorEntry& entry = xim.colors[i];
      SetTableColor(&conversion.colors, i, entry.red, entry.green, entry.blue);
    }
  } else if (layout == XimLayout::kDirect) {
    conversion.mode = ConversionMode::kDirect;
    conversion.maxval = pm_bitstomaxval(xim.bits_channel);
  } else {
    pm_error("unknown Xim file type, nchannels == %d, bits_channel == %d", xim.nchannels,
             xim.bits_channel);
  }
  return conversion;
}

void FillRow(const XimRecord& xim, const Conversion& conversion, std::int32_t row, Pixel* pixels,
             Sample* alpha) {
  if (xim.width <= 0) return;
  if (conversion.mode == ConversionMode::kColormapped) {
    FillColormappedRow(xim, conversion, row, pixels);
  } else {
    FillDirectRow(xim, row, pixels, alpha);
  }
}

namespace {

void WriteRows(const XimRecord& xim, const Conversion& conversion, Pixel* pixels, Sample* alpha,
               FILE* image_out, FILE* alpha_out, std::int64_t max_pixels) {
  // Rows of no columns write no bytes, so an image without columns is done
  // once its headers are out, however many rows it declares.
  if (xim.width <= 0) return;
  const std::int64_t rows = std::min<std::int64_t>(xim.height, max_pixels / xim.width);
  // Without an alpha plane every alpha row is zeros, and the row from
  // pm_allocrow is zeros already: the rows leave it alone.
  const bool alpha_varies =
      conversion.mode == ConversionMode::kDirect && HasAlphaPlane(xim.nchannels);
  Sample* alpha_row = alpha_out != nullptr && alpha_varies ? alpha : nullptr;
  for (std::int32_t row = 0; row < rows; ++row) {
    FillRow(xim, conversion, row, pixels, alpha_row);
    if (image_out != nullptr) ppm_writeppmrow(image_out, pixels, xim.width, conversion.maxval, 0);
    if (alpha_out != nullptr) pgm_writepgmrow(alpha_out, alpha, xim.width, conversion.maxval, 0);
  }
}

}  // namespace

void ConvertXim(const XimRecord& xim, FILE* image_out, FILE* alpha_out, std::int64_t max_pixels) {
  const Conversion conversion = PlanConversion(xim);
  if (image_out != nullptr) {
    ppm_writeppminit(image_out, xim.width, xim.height, conversion.maxval, 0);
  }
  if (alpha_out != nullptr) {
    pgm_writepgminit(alpha_out, xim.width, xim.height, conversion.maxval, 0);
  }
  if (xim.width > max_pixels) return;
  // Plain pointers rather than RowBuffers: a caller whose fatal handler
  // jumps back out of pm_error (the fuzzer, conversions in memory) skips
  // no destructor, and loses the rows only when memory has run out.
  auto* pixels = static_cast<Pixel*>(pm_allocrow(xim.width, sizeof(Pixel)));
  auto* alpha = static_cast<Sample*>(pm_allocrow(xim.width, sizeof(Sample)));
  WriteRows(xim, conversion, pixels, alpha, image_out, alpha_out, max_pixels);
  pm_freerow(pixels);
  pm_freerow(alpha);
}

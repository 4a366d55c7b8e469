// Turning an Xim record into PPM and PGM rows.
#include "convert.h"

#include <algorithm>
#include <cstring>

#include "row_kernels.h"

namespace {

// Columns [from, to) of a row that stand where [lo, hi) says the planes
// have bytes: the part before, the part with bytes and the part after.
struct ColumnSplit {
  std::int32_t before_end;
  std::int32_t bytes_end;
};

ColumnSplit SplitColumns(std::int32_t from, std::int32_t to, std::int32_t lo, std::int32_t hi) {
  if (hi < lo) lo = hi = from;
  const std::int32_t a = std::clamp(lo, from, to);
  return {a, std::clamp(hi, a, to)};
}

void FillColormappedPiece(const XimRecord& xim, const Conversion& conversion, std::int32_t row,
                          std::int32_t first, std::int32_t count, Pixel* pixels) {
  const PlaneRow index = XimPlaneRow(xim.pixmap_data, xim.bytes_per_line, row, xim.width);
  // Positions with no byte read as index 0, just as the zero-filled tail of a
  // short plane does.
  const ColorTable::Padded& zero = conversion.colors.padded[0];
  const Pixel none = {zero.r, zero.g, zero.b};
  const std::int32_t end = first + count;
  const ColumnSplit split = SplitColumns(first, end, index.first, index.last);
  std::fill(pixels, pixels + (split.before_end - first), none);
  if (split.bytes_end > split.before_end) {
    Kernels().look_up_colors(pixels + (split.before_end - first),
                             index.bytes + (split.before_end - index.first), conversion.colors,
                             split.bytes_end - split.before_end);
  }
  std::fill(pixels + (split.bytes_end - first), pixels + count, none);
}

void FillDirectPiece(const XimRecord& xim, std::int32_t row, std::int32_t first, std::int32_t count,
                     Pixel* pixels, Sample* alpha) {
  const std::int32_t width = xim.width;
  const std::int32_t bpl = xim.bytes_per_line;
  const bool has_alpha = alpha != nullptr && HasAlphaPlane(xim.nchannels);
  const PlaneRow red = XimPlaneRow(xim.pixmap_data, bpl, row, width);
  const PlaneRow green = XimPlaneRow(xim.green_data, bpl, row, width);
  const PlaneRow blue = XimPlaneRow(xim.blue_data, bpl, row, width);
  const PlaneRow opacity =
      has_alpha ? XimPlaneRow(xim.alpha_data, bpl, row, width) : PlaneRow{nullptr, 0, width};
  const PlaneRow colour_everywhere{nullptr, 0, width};

  // The columns every plane needed has a byte for; nearly every row is all
  // of them.
  const bool colour = pixels != nullptr;
  const PlaneRow& r = colour ? red : colour_everywhere;
  const PlaneRow& g = colour ? green : colour_everywhere;
  const PlaneRow& b = colour ? blue : colour_everywhere;
  const std::int32_t end = first + count;
  const ColumnSplit split =
      SplitColumns(first, end, std::max({r.first, g.first, b.first, opacity.first}),
                   std::min({r.last, g.last, b.last, opacity.last}));

  const auto fill_checked = [&](std::int32_t from, std::int32_t to) {
    for (std::int32_t c = from; c < to; ++c) {
      if (colour) {
        pixels[c - first] = {PlaneRowByte(red, c), PlaneRowByte(green, c), PlaneRowByte(blue, c)};
      }
      if (has_alpha) alpha[c - first] = PlaneRowByte(opacity, c);
    }
  };
  fill_checked(first, split.before_end);
  const std::int32_t lo = split.before_end;
  const std::int32_t n = split.bytes_end - lo;
  const RowKernels& kernels = Kernels();
  if (colour && n > 0) {
    kernels.interleave_rgb(pixels + (lo - first), red.bytes + (lo - red.first),
                           green.bytes + (lo - green.first), blue.bytes + (lo - blue.first), n);
  }
  if (has_alpha && n > 0) {
    kernels.widen_bytes(alpha + (lo - first), opacity.bytes + (lo - opacity.first), n);
  }
  fill_checked(split.bytes_end, end);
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

void FillRow(const XimRecord& xim, const Conversion& conversion, std::int32_t row,
             std::int32_t first, std::int32_t count, Pixel* pixels, Sample* alpha) {
  if (count <= 0) return;
  if (conversion.mode == ConversionMode::kColormapped) {
    if (pixels != nullptr) FillColormappedPiece(xim, conversion, row, first, count, pixels);
  } else {
    FillDirectPiece(xim, row, first, count, pixels, alpha);
  }
}

namespace {

// The widest piece of a row filled at once: rows of any declared width then
// need the same few hundred kilobytes.
constexpr std::int32_t kRowPiece = std::int32_t{1} << 16;

void WriteRows(const XimRecord& xim, const Conversion& conversion, Pixel* pixels, Sample* alpha,
               FILE* image_out, FILE* alpha_out, std::int64_t max_pixels) {
  // Rows of no columns write no bytes, so an image without columns is done
  // once its headers are out, however many rows it declares.
  const std::int32_t width = xim.width;
  if (width <= 0) return;
  const std::int64_t rows = std::min<std::int64_t>(xim.height, max_pixels / width);
  // Without an alpha plane every alpha row is zeros, and the row from
  // pm_allocrow is zeros already: the rows leave it alone.
  const bool alpha_varies =
      conversion.mode == ConversionMode::kDirect && HasAlphaPlane(xim.nchannels);
  Sample* alpha_row = alpha_out != nullptr && alpha_varies ? alpha : nullptr;
  const Sample maxval = conversion.maxval;
  if (width <= kRowPiece) {
    for (std::int32_t row = 0; row < rows; ++row) {
      FillRow(xim, conversion, row, 0, width, pixels, alpha_row);
      if (image_out != nullptr) ppm_writeppmrow(image_out, pixels, width, maxval, 0);
      if (alpha_out != nullptr) pgm_writepgmrow(alpha_out, alpha, width, maxval, 0);
    }
    return;
  }
  // A wider row goes out piece by piece, the whole colour row before the
  // whole alpha row, as one row at a time would have it.
  for (std::int32_t row = 0; row < rows; ++row) {
    for (std::int32_t first = 0; image_out != nullptr && first < width; first += kRowPiece) {
      const std::int32_t count = std::min(kRowPiece, width - first);
      FillRow(xim, conversion, row, first, count, pixels, nullptr);
      ppm_writeppmrow(image_out, pixels, count, maxval, 0);
    }
    for (std::int32_t first = 0; alpha_out != nullptr && first < width; first += kRowPiece) {
      const std::int32_t count = std::min(kRowPiece, width - first);
      FillRow(xim, conversion, row, first, count, nullptr, alpha_row);
      pgm_writepgmrow(alpha_out, alpha, count, maxval, 0);
    }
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
  const std::int32_t piece = std::min(xim.width, kRowPiece);
  auto* pixels = static_cast<Pixel*>(pm_allocrow(piece, sizeof(Pixel)));
  auto* alpha = static_cast<Sample*>(pm_allocrow(piece, sizeof(Sample)));
  WriteRows(xim, conversion, pixels, alpha, image_out, alpha_out, max_pixels);
  pm_freerow(pixels);
  pm_freerow(alpha);
}

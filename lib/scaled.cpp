// Scaled pictures: the image's rows are decoded one at a time, as
// xim_decode_rows gives them, and each is spread over the picture's pixels
// it lies under as it goes by, so that what is held is a few rows of the
// picture and one of the image, whatever the image's size.
//
// Along one axis of n image pixels and m picture pixels (m <= n), lengths
// are counted in m-ths of an image pixel: image pixel i covers
// [i * m, i * m + m) and picture pixel j covers [j * n, j * n + n). Every
// overlap is then a whole number, an image pixel falls into one picture
// pixel or across the border of two, and the overlaps under one picture
// pixel add up to n. A picture pixel's weights add up to w * h, exactly.
#include "scaled.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "decoder.h"
#include "xim.h"

namespace {

// Past this many image pixels, a sum of weight * alpha * colour over the
// whole image (up to 255 * 255 * w * h) could pass 64 bits.
constexpr std::uint64_t kMostPixels = std::uint64_t{1} << 48;

// The weighted samples of one image pixel: for RGBA, alpha times each
// colour sample and alpha itself; for RGB the colour as it is.
template <int kSamples>
void SamplesOf(const std::uint8_t* pixel, std::uint64_t* samples) {
  if constexpr (kSamples == 4) {
    const std::uint64_t alpha = pixel[3];
    for (int k = 0; k < 3; ++k) samples[k] = alpha * pixel[k];
    samples[3] = alpha;
  } else {
    for (int k = 0; k < 3; ++k) samples[k] = pixel[k];
  }
}

// One image row of `image_width` pixels across the picture's `width`
// columns: `sums` gets, for each column, each weighted sample times the
// length of the row that lies under it.
template <int kSamples>
void SpreadRow(const std::uint8_t* row, std::uint64_t image_width, std::uint64_t width,
               std::uint64_t* sums) {
  std::memset(sums, 0, static_cast<std::size_t>(width) * kSamples * sizeof(std::uint64_t));
  std::uint64_t* column = sums;
  std::uint64_t start = 0;
  std::uint64_t border = image_width;  // where the picture's column ends
  for (std::uint64_t x = 0; x < image_width; ++x, row += kSamples, start += width) {
    std::uint64_t samples[kSamples];
    SamplesOf<kSamples>(row, samples);
    const std::uint64_t end = start + width;
    if (end <= border) {
      for (int k = 0; k < kSamples; ++k) column[k] += width * samples[k];
      if (end < border) continue;
    } else {
      const std::uint64_t before = border - start;
      for (int k = 0; k < kSamples; ++k) {
        column[k] += before * samples[k];
        column[kSamples + k] += (width - before) * samples[k];
      }
    }
    column += kSamples;
    border += image_width;
  }
}

// sums += weight * row, sample by sample.
void AddWeighted(std::uint64_t* sums, const std::uint64_t* row, std::uint64_t weight,
                 std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) sums[i] += weight * row[i];
}

// The nearest integer to num / den, halves up.
std::uint8_t Nearest(std::uint64_t num, std::uint64_t den) {
  return static_cast<std::uint8_t>((num + den / 2) / den);
}

// One picture row from its sums, each of whose pixels weighs `total`.
template <int kSamples>
void Finish(const std::uint64_t* sums, std::uint64_t width, std::uint64_t total,
            std::uint8_t* out) {
  for (std::uint64_t x = 0; x < width; ++x, sums += kSamples, out += kSamples) {
    if constexpr (kSamples == 4) {
      // The colour is weighted by alpha, so that what cannot be seen does
      // not tint what can.
      const std::uint64_t alpha = sums[3];
      for (int k = 0; k < 3; ++k) out[k] = alpha > 0 ? Nearest(sums[k], alpha) : 0;
      out[3] = Nearest(alpha, total);
    } else {
      for (int k = 0; k < 3; ++k) out[k] = Nearest(sums[k], total);
    }
  }
}

// Where the file holds no alpha byte for a pixel of `row` (RGBA8, of the
// image's width), alpha 255: the alpha plane holds its first `held` bytes,
// and row y's pixels are its bytes from y * bytes_per_line on.
void OpaqueWhereMissing(std::uint8_t* row, std::uint64_t y, std::uint64_t image_width,
                        std::uint64_t bytes_per_line, std::uint64_t held) {
  const std::uint64_t start = y * bytes_per_line;
  const std::uint64_t present = held > start ? held - start : 0;
  for (std::uint64_t x = std::min(present, image_width); x < image_width; ++x) row[4 * x + 3] = 255;
}

template <int kSamples>
int Scale(xim_decoder& d, xim_layout layout, std::uint64_t width, std::uint64_t height,
          std::uint8_t* out, std::size_t stride, bool opaque_missing_alpha) {
  const std::uint64_t image_width = static_cast<std::uint64_t>(d.xim.width);
  const std::uint64_t image_height = static_cast<std::uint64_t>(d.xim.height);
  const std::size_t row_bytes = xim_row_bytes(&d, layout);
  if (row_bytes == 0) return XIM_TOO_LARGE;
  const HeapArray<std::uint8_t> row =
      AllocateArray<std::uint8_t>(d.reader_allocator, row_bytes, false);
  // The picture's columns are no more than the image's, whose row is held.
  const auto count = static_cast<std::size_t>(width * kSamples);
  const HeapArray<std::uint64_t> spread =
      AllocateArray<std::uint64_t>(d.reader_allocator, count, true);
  HeapArray<std::uint64_t> current = AllocateArray<std::uint64_t>(d.reader_allocator, count, true);
  HeapArray<std::uint64_t> next = AllocateArray<std::uint64_t>(d.reader_allocator, count, true);
  if (row == nullptr || spread == nullptr || current == nullptr || next == nullptr) {
    return XIM_NO_MEMORY;
  }
  // The alpha bytes the file holds, where it lacks some.
  bool patch = false;
  std::uint64_t bytes_per_line = 0;
  std::uint64_t held = 0;
  if (kSamples == 4 && opaque_missing_alpha) {
    xim_info info{};
    info.struct_size = sizeof info;
    if (xim_get_info(&d, &info) == XIM_OK && info.kind == XIM_RGBA) {
      bytes_per_line = static_cast<std::uint64_t>(std::max(info.bytes_per_line, 0));
      held = info.held[3];
      patch = held < info.plane_bytes || bytes_per_line < image_width;  // the last row runs past
    }
  }
  const std::uint64_t total = image_width * image_height;
  std::uint64_t start = 0;
  std::uint64_t border = image_height;  // where the picture's row ends
  for (std::uint64_t y = 0; y < image_height; ++y, start += height) {
    const int status =
        xim_decode_rows(&d, layout, static_cast<std::int32_t>(y), 1, row.get(), row_bytes);
    if (status != XIM_OK) return status;
    if (patch) OpaqueWhereMissing(row.get(), y, image_width, bytes_per_line, held);
    SpreadRow<kSamples>(row.get(), image_width, width, spread.get());
    const std::uint64_t end = start + height;
    if (end <= border) {
      AddWeighted(current.get(), spread.get(), height, count);
      if (end < border) continue;
    } else {
      const std::uint64_t before = border - start;
      AddWeighted(current.get(), spread.get(), before, count);
      AddWeighted(next.get(), spread.get(), height - before, count);
    }
    Finish<kSamples>(current.get(), width, total, out);
    out += stride;
    current.swap(next);
    std::memset(next.get(), 0, static_cast<std::size_t>(count) * sizeof(std::uint64_t));
    border += image_height;
  }
  return XIM_OK;
}

}  // namespace

int xim_internal::DecodeScaled(xim_decoder* decoder, xim_layout layout, std::int32_t width,
                               std::int32_t height, void* out, std::size_t stride,
                               bool opaque_missing_alpha) {
  if (decoder == nullptr || decoder->state != 2 || decoder->status != XIM_OK) {
    return decoder != nullptr && decoder->status != XIM_OK ? decoder->status : XIM_BAD_ARGUMENT;
  }
  xim_decoder& d = *decoder;
  const std::uint64_t pixel_bytes = layout == XIM_ROWS_RGBA8 ? 4 : 3;
  if ((layout != XIM_ROWS_RGBA8 && layout != XIM_ROWS_RGB8) || width < 1 || height < 1 ||
      width > d.xim.width || height > d.xim.height || out == nullptr ||
      stride < pixel_bytes * static_cast<std::uint64_t>(width)) {
    return XIM_BAD_ARGUMENT;
  }
  if (static_cast<std::uint64_t>(d.xim.width) * static_cast<std::uint64_t>(d.xim.height) >=
      kMostPixels) {
    return XIM_TOO_LARGE;
  }
  auto* picture = static_cast<std::uint8_t*>(out);
  return layout == XIM_ROWS_RGBA8 ? Scale<4>(d, layout, std::uint64_t(width), std::uint64_t(height),
                                             picture, stride, opaque_missing_alpha)
                                  : Scale<3>(d, layout, std::uint64_t(width), std::uint64_t(height),
                                             picture, stride, false);
}

extern "C" int xim_decode_scaled(xim_decoder* decoder, xim_layout layout, std::int32_t width,
                                 std::int32_t height, void* out, std::size_t stride) {
  return xim_internal::DecodeScaled(decoder, layout, width, height, out, stride, false);
}

// Turning an Xim record into PPM and PGM rows.
#include "convert.h"

#include <algorithm>
#include <cstring>

#include "imagelib/hotloop.h"

namespace {

// The loops every in-bounds row runs through; kept apart so that the
// compiler sees plain arrays it can vectorise.
XIMCONV_HOT_LOOP void InterleaveRgbPlain(Pixel* __restrict out, const std::uint8_t* __restrict r,
                                         const std::uint8_t* __restrict g,
                                         const std::uint8_t* __restrict b, std::int32_t n) {
  for (std::int32_t k = 0; k < n; ++k) out[k] = {r[k], g[k], b[k]};
}

XIMCONV_HOT_LOOP void WidenBytesPlain(Sample* __restrict out, const std::uint8_t* __restrict in,
                                      std::int32_t n) {
  for (std::int32_t k = 0; k < n; ++k) out[k] = in[k];
}

#if defined(XIMCONV_HAVE_AVX512_LOOPS)
// Sixteen pixels are 48 samples, three vectors of sixteen: sample d of
// vector v is channel (16v + d) % 3 of pixel (16v + d) / 3. The loops below
// put them in place with permutes indexed by these tables.
struct SampleOrder {
  // Interleaving: two two-source permutes, red with green and then that
  // with blue; index 16 and up selects from the second source.
  std::int32_t red_green[3][16];
  std::int32_t with_blue[3][16];
  // Spreading packed colours: the pixel's colour, and the shift that brings
  // the channel's byte down.
  std::int32_t pixel[3][16];
  std::int32_t shift[3][16];
};

constexpr SampleOrder MakeSampleOrder() {
  SampleOrder t{};
  for (int v = 0; v < 3; ++v) {
    for (int d = 0; d < 16; ++d) {
      const int pixel = (16 * v + d) / 3;
      const int channel = (16 * v + d) % 3;
      t.red_green[v][d] = channel == 0 ? pixel : channel == 1 ? 16 + pixel : d;
      t.with_blue[v][d] = channel == 2 ? 16 + pixel : d;
      t.pixel[v][d] = pixel;
      t.shift[v][d] = 8 * channel;
    }
  }
  return t;
}

alignas(64) constexpr SampleOrder kOrder = MakeSampleOrder();

// GCC widens each byte in two steps and permutes twice as often; these
// loops take about half its time. The last, partial group of sixteen is
// loaded and stored under a mask, so nothing outside the planes' bytes or
// the row is touched.
XIMCONV_AVX512 inline __m512i WidenLanes(__mmask16 lanes, const std::uint8_t* bytes) {
  return _mm512_maskz_cvtepu8_epi32(kAllLanes, _mm_maskz_loadu_epi8(lanes, bytes));
}

XIMCONV_AVX512 void InterleaveRgbAvx512(Pixel* __restrict out, const std::uint8_t* __restrict r,
                                        const std::uint8_t* __restrict g,
                                        const std::uint8_t* __restrict b, std::int32_t n) {
  __m512i red_green[3];
  __m512i with_blue[3];
  for (int v = 0; v < 3; ++v) {
    red_green[v] = _mm512_load_si512(kOrder.red_green[v]);
    with_blue[v] = _mm512_load_si512(kOrder.with_blue[v]);
  }
  // Pixels k to k + 15, of which the first `count` exist.
  const auto group = [&](std::int32_t k, std::int32_t count) XIMCONV_AVX512 {
    const __mmask16 lanes = FirstLanes(count);
    const __m512i red = WidenLanes(lanes, r + k);
    const __m512i green = WidenLanes(lanes, g + k);
    const __m512i blue = WidenLanes(lanes, b + k);
    Sample* to = reinterpret_cast<Sample*>(out + k);
    for (int v = 0; v < 3; ++v, to += 16) {
      const __m512i rgb = _mm512_permutex2var_epi32(
          _mm512_permutex2var_epi32(red, red_green[v], green), with_blue[v], blue);
      const std::int32_t samples = 3 * count - 16 * v;
      if (samples > 0) _mm512_mask_storeu_epi32(to, FirstLanes(samples), rgb);
    }
  };
  std::int32_t k = 0;
  for (; k + 16 <= n; k += 16) group(k, 16);
  if (k < n) group(k, n - k);
}

// Only the last group takes a mask: one worked out in every iteration
// doubles the loop's time.
XIMCONV_AVX512 void WidenBytesAvx512(Sample* __restrict out, const std::uint8_t* __restrict in,
                                     std::int32_t n) {
  std::int32_t k = 0;
  for (; k + 16 <= n; k += 16) _mm512_storeu_si512(out + k, WidenLanes(kAllLanes, in + k));
  if (k < n) {
    const __mmask16 lanes = FirstLanes(n - k);
    _mm512_mask_storeu_epi32(out + k, lanes, WidenLanes(lanes, in + k));
  }
}

// The whole colour map, packed, fits in sixteen registers. A two-source
// permute picks among 32 colours by an index's low five bits, and bits 5 to
// 7 choose among the eight picks: sixteen lookups in about twenty
// instructions, about half the time of the scalar loop (a gather is slower
// than that loop on these processors). The sixteen colours are then spread
// into 48 samples.
XIMCONV_AVX512 void LookUpColorsAvx512(Pixel* __restrict out, const std::uint8_t* __restrict index,
                                       const std::uint32_t* __restrict packed, std::int32_t n) {
  const auto part = [packed](std::size_t j)
                        XIMCONV_AVX512 { return _mm512_loadu_si512(packed + 16 * j); };
  const __m512i t0 = part(0), t1 = part(1), t2 = part(2), t3 = part(3);
  const __m512i t4 = part(4), t5 = part(5), t6 = part(6), t7 = part(7);
  const __m512i t8 = part(8), t9 = part(9), t10 = part(10), t11 = part(11);
  const __m512i t12 = part(12), t13 = part(13), t14 = part(14), t15 = part(15);
  const __m512i bit5 = _mm512_set1_epi32(32);
  const __m512i bit6 = _mm512_set1_epi32(64);
  const __m512i bit7 = _mm512_set1_epi32(128);
  const __m512i low_byte = _mm512_set1_epi32(0xFF);
  // Pixels k to k + 15, of which the first `count` exist.
  const auto group = [&](std::int32_t k, std::int32_t count) XIMCONV_AVX512 {
    const __m512i i = WidenLanes(FirstLanes(count), index + k);
    const __mmask16 b5 = _mm512_test_epi32_mask(i, bit5);
    const __mmask16 b6 = _mm512_test_epi32_mask(i, bit6);
    const __mmask16 b7 = _mm512_test_epi32_mask(i, bit7);
    const auto pick = [&](__m512i a, __m512i b, __m512i c, __m512i d) XIMCONV_AVX512 {
      return _mm512_mask_blend_epi32(b5, _mm512_permutex2var_epi32(a, i, b),
                                     _mm512_permutex2var_epi32(c, i, d));
    };
    const __m512i below128 =
        _mm512_mask_blend_epi32(b6, pick(t0, t1, t2, t3), pick(t4, t5, t6, t7));
    const __m512i above128 =
        _mm512_mask_blend_epi32(b6, pick(t8, t9, t10, t11), pick(t12, t13, t14, t15));
    const __m512i colors = _mm512_mask_blend_epi32(b7, below128, above128);
    Sample* to = reinterpret_cast<Sample*>(out + k);
    for (int v = 0; v < 3; ++v, to += 16) {
      const __m512i spread =
          _mm512_maskz_permutexvar_epi32(kAllLanes, _mm512_load_si512(kOrder.pixel[v]), colors);
      const __m512i samples = _mm512_and_si512(
          _mm512_maskz_srlv_epi32(kAllLanes, spread, _mm512_load_si512(kOrder.shift[v])), low_byte);
      const std::int32_t filled = 3 * count - 16 * v;
      if (filled > 0) _mm512_mask_storeu_epi32(to, FirstLanes(filled), samples);
    }
  };
  std::int32_t k = 0;
  for (; k + 16 <= n; k += 16) group(k, 16);
  if (k < n) group(k, n - k);
}
#endif

void InterleaveRgb(Pixel* out, const std::uint8_t* r, const std::uint8_t* g, const std::uint8_t* b,
                   std::int32_t n) {
#if defined(XIMCONV_HAVE_AVX512_LOOPS)
  if (UseAvx512Loops()) return InterleaveRgbAvx512(out, r, g, b, n);
#endif
  InterleaveRgbPlain(out, r, g, b, n);
}

void WidenBytes(Sample* out, const std::uint8_t* in, std::int32_t n) {
#if defined(XIMCONV_HAVE_AVX512_LOOPS)
  if (UseAvx512Loops()) return WidenBytesAvx512(out, in, n);
#endif
  WidenBytesPlain(out, in, n);
}

// Copies each pixel's colour as 16 bytes from a table padded to that size:
// one load and one store a pixel, each store's last 4 bytes overwritten by
// the next. The last pixel is copied at its true size so that nothing is
// written past the row.
void LookUpColorsPlain(Pixel* __restrict out, const std::uint8_t* __restrict index,
                       const PaddedColor* __restrict colors, std::int32_t n) {
  if (n <= 0) return;
  auto* bytes = reinterpret_cast<unsigned char*>(out);
  const auto put = [&](std::int32_t k, std::uint32_t i) {
    std::memcpy(bytes + std::size_t{12} * static_cast<std::size_t>(k), &colors[i],
                sizeof(PaddedColor));
  };
  std::int32_t k = 0;
  // Unrolled, so that four lookups are in flight at once.
  for (; k + 4 < n; k += 4) {
    put(k, index[k]);
    put(k + 1, index[k + 1]);
    put(k + 2, index[k + 2]);
    put(k + 3, index[k + 3]);
  }
  for (; k < n - 1; ++k) put(k, index[k]);
  std::memcpy(bytes + std::size_t{12} * static_cast<std::size_t>(n - 1), &colors[index[n - 1]],
              sizeof(Pixel));
}

void LookUpColors(Pixel* out, const std::uint8_t* index, const Conversion& conversion,
                  std::int32_t n) {
#if defined(XIMCONV_HAVE_AVX512_LOOPS)
  if (UseAvx512Loops()) return LookUpColorsAvx512(out, index, conversion.packed_colors, n);
#endif
  LookUpColorsPlain(out, index, conversion.colors, n);
}

void FillColormappedRow(const XimRecord& xim, const Conversion& conversion, std::int32_t row,
                        Pixel* pixels, Sample* alpha) {
  const std::int32_t width = xim.width;
  const PlaneRow index = XimPlaneRow(xim.pixmap_data, xim.bytes_per_line, row, width);
  const PaddedColor* colors = conversion.colors;
  // Positions with no byte read as index 0, just as the zero-filled tail of a
  // short plane does.
  const Pixel none = {colors[0].r, colors[0].g, colors[0].b};
  std::fill(pixels, pixels + index.first, none);
  LookUpColors(pixels + index.first, index.bytes, conversion, index.last - index.first);
  std::fill(pixels + std::max(index.first, index.last), pixels + width, none);
  if (alpha != nullptr) std::fill(alpha, alpha + width, Sample{0});
}

void FillDirectRow(const XimRecord& xim, std::int32_t row, Pixel* pixels, Sample* alpha) {
  const std::int32_t width = xim.width;
  const std::int32_t bpl = xim.bytes_per_line;
  const bool has_alpha = xim.nchannels > 3;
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
      if (alpha != nullptr) alpha[c] = has_alpha ? PlaneRowByte(opacity, c) : 0;
    }
  };
  fill_checked(0, lo);
  const std::int32_t n = hi - lo;
  if (n > 0) {
    InterleaveRgb(pixels + lo, red.bytes + (lo - red.first), green.bytes + (lo - green.first),
                  blue.bytes + (lo - blue.first), n);
  }
  if (alpha != nullptr && n > 0) {
    if (has_alpha) {
      WidenBytes(alpha + lo, opacity.bytes + (lo - opacity.first), n);
    } else {
      std::fill(alpha + lo, alpha + hi, Sample{0});
    }
  }
  fill_checked(hi, width);
}

}  // namespace

Conversion PlanConversion(const XimRecord& xim) {
  Conversion conversion;
  if (xim.nchannels == 1 && xim.bits_channel == 8) {
    conversion.mode = ConversionMode::kColormapped;
    conversion.maxval = 255;
    const int ncolors = std::min<int>(xim.ncolors, 256);
    for (int i = 0; i < ncolors; ++i) {
      const ColorEntry& entry = xim.colors[i];
      conversion.colors[i] = {entry.red, entry.green, entry.blue, 0};
      conversion.packed_colors[i] = std::uint32_t{entry.red} | std::uint32_t{entry.green} << 8 |
                                    std::uint32_t{entry.blue} << 16;
    }
  } else if (xim.nchannels == 3 || xim.nchannels == 4) {
    conversion.mode = ConversionMode::kDirect;
    conversion.maxval = pm_bitstomaxval(xim.bits_channel);
  } else {
    pm_error("unknown Xim file type, nchannels == %d, bits_channel == %d", xim.nchannels,
             xim.bits_channel);
  }
  return conversion;
}

void WriteHeaders(const XimRecord& xim, const Conversion& conversion, FILE* image_out,
                  FILE* alpha_out) {
  if (image_out != nullptr)
    ppm_writeppminit(image_out, xim.width, xim.height, conversion.maxval, 0);
  if (alpha_out != nullptr)
    pgm_writepgminit(alpha_out, xim.width, xim.height, conversion.maxval, 0);
}

void FillRow(const XimRecord& xim, const Conversion& conversion, std::int32_t row, Pixel* pixels,
             Sample* alpha) {
  if (xim.width <= 0) return;
  if (conversion.mode == ConversionMode::kColormapped) {
    FillColormappedRow(xim, conversion, row, pixels, alpha);
  } else {
    FillDirectRow(xim, row, pixels, alpha);
  }
}

void WriteRows(const XimRecord& xim, const Conversion& conversion, Pixel* pixels, Sample* alpha,
               FILE* image_out, FILE* alpha_out) {
  // Rows of no columns write no bytes, so an image without columns is done
  // once its headers are out, however many rows it declares.
  if (xim.width <= 0) return;
  // Without an alpha plane every alpha row is zeros: fill the row once and
  // let the rows leave it alone.
  const bool alpha_varies = conversion.mode == ConversionMode::kDirect && xim.nchannels > 3;
  if (alpha_out != nullptr && !alpha_varies) std::fill(alpha, alpha + xim.width, Sample{0});
  Sample* alpha_row = alpha_out != nullptr && alpha_varies ? alpha : nullptr;
  for (std::int32_t row = 0; row < xim.height; ++row) {
    FillRow(xim, conversion, row, pixels, alpha_row);
    if (image_out != nullptr) ppm_writeppmrow(image_out, pixels, xim.width, conversion.maxval, 0);
    if (alpha_out != nullptr) pgm_writepgmrow(alpha_out, alpha, xim.width, conversion.maxval, 0);
  }
}

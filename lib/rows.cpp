// Rows straight from the planes into bytes: each plane byte is one sample,
// unchanged, written as the maxval where it is above it. The columns every
// plane has a byte for (nearly every row is all of them) go through plain
// loops the compiler vectorises; the few others are read one at a time.
#include "rows.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>

namespace xim_internal {

namespace {

// How samples are written: one byte as it is (maxval 255 and above 8 bits'
// worth is never reached), one byte held to the maxval, or two bytes.
enum class Samples { kBytes, kClamped, kWide };

Samples SamplesFor(std::uint32_t maxval) {
  if (maxval > 255) return Samples::kWide;
  return maxval == 255 ? Samples::kBytes : Samples::kClamped;
}

// `count` samples from `channels` planes, interleaved, into `out`; returns
// the largest sample met, so that the caller can tell whether any was
// clamped.
template <Samples kHow, int kChannels>
std::uint8_t Interleave(std::uint8_t* __restrict out, const std::uint8_t* const* planes,
                        std::int32_t count, std::uint8_t maxval) {
  const std::uint8_t* __restrict a = planes[0];
  const std::uint8_t* __restrict b = kChannels > 1 ? planes[1] : planes[0];
  const std::uint8_t* __restrict c = kChannels > 2 ? planes[2] : planes[0];
  std::uint8_t largest = 0;
  // Indices in size_t: a row's samples can number past what an int holds.
  const auto n = static_cast<std::size_t>(count);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t v[3] = {a[i], b[i], c[i]};
    for (std::size_t k = 0; k < std::size_t{kChannels}; ++k) {
      if constexpr (kHow == Samples::kWide) {
        // Most significant byte first: 0, then the sample.
        if constexpr (std::endian::native == std::endian::little) {
          const auto word = static_cast<std::uint16_t>(v[k] << 8);
          std::memcpy(out + 2 * (kChannels * i + k), &word, 2);
        } else {
          out[2 * (kChannels * i + k)] = 0;
          out[2 * (kChannels * i + k) + 1] = v[k];
        }
      } else if constexpr (kHow == Samples::kClamped) {
        largest = std::max(largest, v[k]);
        out[kChannels * i + k] = std::min(v[k], maxval);
      } else {
        out[kChannels * i + k] = v[k];
      }
    }
  }
  return largest;
}

// The loops are compiled for AVX2 too where the system chooses a function's
// version when the program starts (x86-64 with ifunc support), and run so
// where the processor has it. XIM_ONE_VERSION builds the baseline alone, for
// the benchmarks' yardstick.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !defined(XIM_ONE_VERSION)
#define XIM_VERSIONS __attribute__((target_clones("avx2", "default")))
#else
#define XIM_VERSIONS
#endif

template <int kChannels>
inline std::uint8_t InterleaveAs(Samples how, std::uint8_t* out, const std::uint8_t* const* planes,
                                 std::int32_t count, std::uint32_t maxval) {
  const auto small = static_cast<std::uint8_t>(std::min<std::uint32_t>(maxval, 255));
  switch (how) {
    case Samples::kWide:
      return Interleave<Samples::kWide, kChannels>(out, planes, count, small);
    case Samples::kClamped:
      return Interleave<Samples::kClamped, kChannels>(out, planes, count, small);
    default:
      return Interleave<Samples::kBytes, kChannels>(out, planes, count, small);
  }
}

XIM_VERSIONS std::uint8_t InterleaveThree(Samples how, std::uint8_t* out,
                                          const std::uint8_t* const* planes, std::int32_t count,
                                          std::uint32_t maxval) {
  return InterleaveAs<3>(how, out, planes, count, maxval);
}

XIM_VERSIONS std::uint8_t CopyOne(Samples how, std::uint8_t* out, const std::uint8_t* const* planes,
                                  std::int32_t count, std::uint32_t maxval) {
  return InterleaveAs<1>(how, out, planes, count, maxval);
}

// Writes one sample where a plane may have no byte.
inline std::uint8_t* Put(std::uint8_t* out, std::uint32_t value, std::uint32_t maxval, bool wide,
                         bool* clamped) {
  if (value > maxval) {
    value = maxval;
    *clamped = true;
  }
  if (wide) *out++ = static_cast<std::uint8_t>(value >> 8);
  *out++ = static_cast<std::uint8_t>(value);
  return out;
}

// The columns of [first, end) that every one of `rows` has a byte for.
struct Middle {
  std::int32_t lo;
  std::int32_t hi;
};

Middle Common(std::initializer_list<const RowSpan*> rows, std::int32_t first, std::int32_t end) {
  std::int32_t lo = first;
  std::int32_t hi = end;
  for (const RowSpan* row : rows) {
    lo = std::max(lo, row->first);
    hi = std::min(hi, row->last);
  }
  if (hi <= lo) return {end, end};
  return {lo, hi};
}

}  // namespace

std::uint32_t RowMaxval(const XimRecord& xim) {
  switch (XimKindOf(xim.nchannels, xim.bits_channel)) {
    case XimKind::kColormapped:
      return 255;
    case XimKind::kDirect:
      return xim.bits_channel >= 1 && xim.bits_channel <= 16
                 ? (std::uint32_t{1} << xim.bits_channel) - 1
                 : 0;
    default:
      return 0;
  }
}

bool ChooseRowEncoding(const XimRecord& xim, RowEncoding* plan, char* why, std::size_t why_size) {
  *plan = RowEncoding{};
  const XimKind layout = XimKindOf(xim.nchannels, xim.bits_channel);
  if (layout == XimKind::kUnsupported) {
    std::snprintf(why, why_size, "unknown Xim file type, nchannels == %d, bits_channel == %d",
                  xim.nchannels, xim.bits_channel);
    return false;
  }
  plan->maxval = RowMaxval(xim);
  if (plan->maxval == 0) {
    std::snprintf(why, why_size, "can't handle %d bits per sample: only 1 to 16 bits are supported",
                  xim.bits_channel);
    return false;
  }
  if (layout == XimKind::kColormapped) {
    plan->colormapped = true;
    for (int i = 0; i < UsableColorCount(xim.ncolors); ++i) {
      plan->colors[i][0] = xim.colors[i].red;
      plan->colors[i][1] = xim.colors[i].green;
      plan->colors[i][2] = xim.colors[i].blue;
    }
    for (auto& colour : plan->colors) colour[3] = 255;
    return true;
  }
  plan->has_alpha = HasAlphaPlane(xim.nchannels);
  for (std::uint32_t v = 0; v < 256; ++v) {
    const std::uint32_t held = std::min(v, plan->maxval);
    plan->eight[v] = static_cast<std::uint8_t>((held * 255 + plan->maxval / 2) / plan->maxval);
    plan->sixteen[v] = static_cast<std::uint16_t>((held * 65535 + plan->maxval / 2) / plan->maxval);
  }
  return true;
}

bool EncodePpmRow(const RowOfPlanes& planes, const RowEncoding& plan, std::int32_t first,
                  std::int32_t count, std::uint8_t* out) {
  const Samples how = SamplesFor(plan.maxval);
  const bool wide = how == Samples::kWide;
  const std::size_t pixel_bytes = wide ? 6 : 3;
  bool clamped = false;
  const std::int32_t end = first + count;
  const RowSpan& red = planes.red;
  if (plan.colormapped) {
    // Maxval 255: colours are written as they are.
    const Middle mid = Common({&red}, first, end);
    const auto colour = [&](std::int32_t from, std::int32_t to, std::uint8_t* at) {
      for (std::int32_t c = from; c < to; ++c, at += 3) {
        std::memcpy(at, plan.colors[SpanByte(red, c)], 3);
      }
    };
    colour(first, mid.lo, out);
    if (mid.hi > mid.lo) {
      const std::uint8_t* index = red.bytes + (mid.lo - red.first);
      std::uint8_t* at = out + 3 * std::size_t(mid.lo - first);
      // Four bytes a pixel, the fourth overwritten by the next pixel; the
      // last pixel gets its three alone, so that nothing is written past it.
      const std::int32_t n = mid.hi - mid.lo;
      for (std::int32_t i = 0; i < n - 1; ++i, at += 3) std::memcpy(at, plan.colors[index[i]], 4);
      std::memcpy(at, plan.colors[index[n - 1]], 3);
    }
    colour(mid.hi, end, out + 3 * std::size_t(mid.hi - first));
    return false;
  }
  const RowSpan& green = planes.green;
  const RowSpan& blue = planes.blue;
  const Middle mid = Common({&red, &green, &blue}, first, end);
  const auto checked = [&](std::int32_t from, std::int32_t to, std::uint8_t* at) {
    for (std::int32_t c = from; c < to; ++c) {
      at = Put(at, SpanByte(red, c), plan.maxval, wide, &clamped);
      at = Put(at, SpanByte(green, c), plan.maxval, wide, &clamped);
      at = Put(at, SpanByte(blue, c), plan.maxval, wide, &clamped);
    }
  };
  checked(first, mid.lo, out);
  if (mid.hi > mid.lo) {
    const std::uint8_t* planes[] = {red.bytes + (mid.lo - red.first),
                                    green.bytes + (mid.lo - green.first),
                                    blue.bytes + (mid.lo - blue.first)};
    const std::uint8_t largest = InterleaveThree(
        how, out + pixel_bytes * std::size_t(mid.lo - first), planes, mid.hi - mid.lo, plan.maxval);
    clamped |= largest > plan.maxval;
  }
  checked(mid.hi, end, out + pixel_bytes * std::size_t(mid.hi - first));
  return clamped;
}

bool EncodePgmRow(const RowOfPlanes& planes, const RowEncoding& plan, std::int32_t first,
                  std::int32_t count, std::uint8_t* out) {
  const Samples how = SamplesFor(plan.maxval);
  const bool wide = how == Samples::kWide;
  const std::size_t sample_bytes = wide ? 2 : 1;
  const std::int32_t end = first + count;
  if (!plan.has_alpha) {
    // Zeros, which no maxval clamps.
    std::memset(out, 0, sample_bytes * std::size_t(count));
    return false;
  }
  bool clamped = false;
  const RowSpan& alpha = planes.alpha;
  const Middle mid = Common({&alpha}, first, end);
  const auto checked = [&](std::int32_t from, std::int32_t to, std::uint8_t* at) {
    for (std::int32_t c = from; c < to; ++c) {
      at = Put(at, SpanByte(alpha, c), plan.maxval, wide, &clamped);
    }
  };
  checked(first, mid.lo, out);
  if (mid.hi > mid.lo) {
    const std::uint8_t* planes[] = {alpha.bytes + (mid.lo - alpha.first)};
    const std::uint8_t largest = CopyOne(how, out + sample_bytes * std::size_t(mid.lo - first),
                                         planes, mid.hi - mid.lo, plan.maxval);
    clamped |= largest > plan.maxval;
  }
  checked(mid.hi, end, out + sample_bytes * std::size_t(mid.hi - first));
  return clamped;
}

bool EncodeRgbaRow(const RowOfPlanes& planes, const RowEncoding& plan, std::int32_t first,
                   std::int32_t count, std::uint8_t* out) {
  const std::int32_t end = first + count;
  if (plan.colormapped) {
    const Middle mid = Common({&planes.red}, first, end);
    const auto colour = [&](std::int32_t from, std::int32_t to) {
      for (std::int32_t c = from; c < to; ++c) {
        std::memcpy(out + 4 * std::size_t(c - first), plan.colors[SpanByte(planes.red, c)], 4);
      }
    };
    colour(first, mid.lo);
    if (mid.hi > mid.lo) {
      const std::uint8_t* index = planes.red.bytes + (mid.lo - planes.red.first);
      std::uint8_t* at = out + 4 * std::size_t(mid.lo - first);
      const auto n = static_cast<std::size_t>(mid.hi - mid.lo);
      for (std::size_t i = 0; i < n; ++i) std::memcpy(at + 4 * i, plan.colors[index[i]], 4);
    }
    colour(mid.hi, end);
    return false;
  }
  std::uint8_t largest = 0;
  const auto checked = [&](std::int32_t from, std::int32_t to) {
    for (std::int32_t c = from; c < to; ++c) {
      std::uint8_t* at = out + 4 * std::size_t(c - first);
      const std::uint8_t r = SpanByte(planes.red, c);
      const std::uint8_t g = SpanByte(planes.green, c);
      const std::uint8_t b = SpanByte(planes.blue, c);
      largest |= r | g | b;
      at[0] = plan.eight[r];
      at[1] = plan.eight[g];
      at[2] = plan.eight[b];
      at[3] = plan.has_alpha ? plan.eight[SpanByte(planes.alpha, c)] : 255;
    }
  };
  const Middle mid =
      plan.has_alpha ? Common({&planes.red, &planes.green, &planes.blue, &planes.alpha}, first, end)
                     : Common({&planes.red, &planes.green, &planes.blue}, first, end);
  checked(first, mid.lo);
  if (mid.hi > mid.lo) {
    const auto n = static_cast<std::size_t>(mid.hi - mid.lo);
    const std::uint8_t* __restrict r = planes.red.bytes + (mid.lo - planes.red.first);
    const std::uint8_t* __restrict g = planes.green.bytes + (mid.lo - planes.green.first);
    const std::uint8_t* __restrict b = planes.blue.bytes + (mid.lo - planes.blue.first);
    const std::uint8_t* __restrict a =
        plan.has_alpha ? planes.alpha.bytes + (mid.lo - planes.alpha.first) : nullptr;
    std::uint8_t* __restrict at = out + 4 * std::size_t(mid.lo - first);
    if (plan.maxval == 255) {
      // Bytes as they are, which no maxval clamps.
      for (std::size_t i = 0; i < n; ++i) {
        at[4 * i] = r[i];
        at[4 * i + 1] = g[i];
        at[4 * i + 2] = b[i];
        at[4 * i + 3] = a != nullptr ? a[i] : 255;
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        largest |= r[i] | g[i] | b[i];
        at[4 * i] = plan.eight[r[i]];
        at[4 * i + 1] = plan.eight[g[i]];
        at[4 * i + 2] = plan.eight[b[i]];
        at[4 * i + 3] = a != nullptr ? plan.eight[a[i]] : 255;
      }
    }
  }
  checked(mid.hi, end);
  // The OR is above the maxval, all ones below some bit, exactly when one
  // sample is.
  return largest > plan.maxval;
}

namespace {

// Rows of `kSamples` samples a pixel, each scaled through `scale` from a
// plane byte, or for a colour-mapped image from its colour's byte, to the
// full range of `Sample`. Returns true when some colour sample was above the
// maxval.
template <class Sample, int kSamples>
bool EncodeScaled(const RowOfPlanes& planes, const RowEncoding& plan, std::int32_t first,
                  std::int32_t count, std::uint8_t* out, const Sample* scale) {
  constexpr std::size_t kPixelBytes = sizeof(Sample) * kSamples;
  constexpr Sample kFull = std::numeric_limits<Sample>::max();
  // 0..255 to the full range exactly: 1 for bytes, 257 for 16 bits.
  constexpr std::uint32_t kFromByte = kFull / 255;
  const bool alpha = kSamples == 4 && plan.has_alpha;
  std::uint8_t largest = 0;
  const auto put = [&](std::size_t at, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                       std::uint8_t a) {
    Sample pixel[kSamples];
    if (plan.colormapped) {
      for (int k = 0; k < 3; ++k) pixel[k] = static_cast<Sample>(plan.colors[r][k] * kFromByte);
    } else {
      largest |= r | g | b;
      pixel[0] = scale[r];
      pixel[1] = scale[g];
      pixel[2] = scale[b];
    }
    if constexpr (kSamples == 4) pixel[3] = alpha ? scale[a] : kFull;
    std::memcpy(out + kPixelBytes * at, pixel, kPixelBytes);
  };
  const std::int32_t end = first + count;
  const Middle mid =
      plan.colormapped
          ? Common({&planes.red}, first, end)
          : (alpha ? Common({&planes.red, &planes.green, &planes.blue, &planes.alpha}, first, end)
                   : Common({&planes.red, &planes.green, &planes.blue}, first, end));
  const auto edge = [&](std::int32_t from, std::int32_t to) {
    for (std::int32_t c = from; c < to; ++c) {
      put(std::size_t(c - first), SpanByte(planes.red, c), SpanByte(planes.green, c),
          SpanByte(planes.blue, c), alpha ? SpanByte(planes.alpha, c) : 0);
    }
  };
  edge(first, mid.lo);
  if (mid.hi > mid.lo) {
    const std::size_t n = std::size_t(mid.hi - mid.lo);
    const std::size_t skip = std::size_t(mid.lo - first);
    const std::uint8_t* r = planes.red.bytes + (mid.lo - planes.red.first);
    const std::uint8_t* g =
        plan.colormapped ? r : planes.green.bytes + (mid.lo - planes.green.first);
    const std::uint8_t* b = plan.colormapped ? r : planes.blue.bytes + (mid.lo - planes.blue.first);
    const std::uint8_t* a = alpha ? planes.alpha.bytes + (mid.lo - planes.alpha.first) : nullptr;
    for (std::size_t i = 0; i < n; ++i) put(skip + i, r[i], g[i], b[i], a != nullptr ? a[i] : 0);
  }
  edge(mid.hi, end);
  // As for 8-bit RGBA: the OR passes the maxval exactly when one sample does.
  return largest > plan.maxval;
}

}  // namespace

bool EncodeRgbRow(const RowOfPlanes& planes, const RowEncoding& plan, std::int32_t first,
                  std::int32_t count, std::uint8_t* out) {
  // At maxval 255 (a colour map's too) these are the PPM image's bytes, which
  // its loops write fastest.
  if (plan.maxval == 255) return EncodePpmRow(planes, plan, first, count, out);
  return EncodeScaled<std::uint8_t, 3>(planes, plan, first, count, out, plan.eight);
}

bool EncodeRgba16Row(const RowOfPlanes& planes, const RowEncoding& plan, std::int32_t first,
                     std::int32_t count, std::uint8_t* out) {
  return EncodeScaled<std::uint16_t, 4>(planes, plan, first, count, out, plan.sixteen);
}

void EncodeIndexRow(const RowOfPlanes& planes, std::int32_t first, std::int32_t count,
                    std::uint8_t* out) {
  const std::int32_t end = first + count;
  const Middle mid = Common({&planes.red}, first, end);
  std::memset(out, 0, std::size_t(count));
  if (mid.hi > mid.lo) {
    std::memcpy(out + std::size_t(mid.lo - first), planes.red.bytes + (mid.lo - planes.red.first),
                std::size_t(mid.hi - mid.lo));
  }
}

}  // namespace xim_internal

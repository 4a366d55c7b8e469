// Rows straight from the planes into bytes: each plane byte is one sample,
// unchanged, written as the maxval where it is above it.
#include "rows.h"

#include <algorithm>

namespace xim_internal {

namespace {

// Writes one sample and says whether it had to be clamped.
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

}  // namespace

bool EncodePpmRow(const XimRecord& xim, const RowPlan& plan, std::int32_t row, std::int32_t first,
                  std::int32_t count, std::uint8_t* out) {
  const bool wide = SampleBytes(plan.maxval) == 2;
  bool clamped = false;
  const std::int32_t end = first + count;
  if (plan.colormapped) {
    const PlaneRow index = XimPlaneRow(xim.pixmap_data, xim.bytes_per_line, row, xim.width);
    for (std::int32_t c = first; c < end; ++c) {
      const std::uint8_t* rgb = plan.colors[PlaneRowByte(index, c)];
      for (int k = 0; k < 3; ++k) out = Put(out, rgb[k], plan.maxval, wide, &clamped);
    }
    return clamped;
  }
  const PlaneRow red = XimPlaneRow(xim.pixmap_data, xim.bytes_per_line, row, xim.width);
  const PlaneRow green = XimPlaneRow(xim.green_data, xim.bytes_per_line, row, xim.width);
  const PlaneRow blue = XimPlaneRow(xim.blue_data, xim.bytes_per_line, row, xim.width);
  // The columns every plane has a byte for, without a test each; the rest
  // one byte at a time.
  std::int32_t lo = std::clamp(std::max({red.first, green.first, blue.first}), first, end);
  std::int32_t hi = std::clamp(std::min({red.last, green.last, blue.last}), lo, end);
  if (hi <= lo) lo = hi = end;
  const auto checked = [&](std::int32_t from, std::int32_t to) {
    for (std::int32_t c = from; c < to; ++c) {
      out = Put(out, PlaneRowByte(red, c), plan.maxval, wide, &clamped);
      out = Put(out, PlaneRowByte(green, c), plan.maxval, wide, &clamped);
      out = Put(out, PlaneRowByte(blue, c), plan.maxval, wide, &clamped);
    }
  };
  checked(first, lo);
  if (hi > lo) {
    const std::uint8_t* r = red.bytes + (lo - red.first);
    const std::uint8_t* g = green.bytes + (lo - green.first);
    const std::uint8_t* b = blue.bytes + (lo - blue.first);
    if (!wide && plan.maxval >= 255) {
      for (std::int32_t i = 0; i < hi - lo; ++i, out += 3) {
        out[0] = r[i];
        out[1] = g[i];
        out[2] = b[i];
      }
    } else {
      for (std::int32_t i = 0; i < hi - lo; ++i) {
        out = Put(out, r[i], plan.maxval, wide, &clamped);
        out = Put(out, g[i], plan.maxval, wide, &clamped);
        out = Put(out, b[i], plan.maxval, wide, &clamped);
      }
    }
  }
  checked(hi, end);
  return clamped;
}

bool EncodePgmRow(const XimRecord& xim, const RowPlan& plan, std::int32_t row, std::int32_t first,
                  std::int32_t count, std::uint8_t* out) {
  const bool wide = SampleBytes(plan.maxval) == 2;
  bool clamped = false;
  const PlaneRow alpha = plan.has_alpha
                             ? XimPlaneRow(xim.alpha_data, xim.bytes_per_line, row, xim.width)
                             : PlaneRow{nullptr, 0, 0};
  for (std::int32_t c = first; c < first + count; ++c) {
    out = Put(out, PlaneRowByte(alpha, c), plan.maxval, wide, &clamped);
  }
  return clamped;
}

}  // namespace xim_internal

// Turning an Xim record into PPM and PGM rows.
#include "convert.h"

#include <algorithm>

#include "rows.h"

namespace {

using xim_internal::RowPlan;
using xim_internal::RowPlanes;

// Writes columns [0, width) of one row to `out`, encoded by `encode`
// (EncodePpmRow or EncodePgmRow) a piece at a time straight into the
// stream's output buffer, so that a row of any width needs no memory of its
// own.
template <class Encode>
void WriteRow(FILE* out, const RowPlanes& planes, const RowPlan& plan, std::int32_t width,
              std::size_t pixel_bytes, Encode encode) {
  const auto piece = static_cast<std::int32_t>(kRowBytesPiece / pixel_bytes);
  bool clamped = false;
  for (std::int32_t first = 0; first < width; first += piece) {
    const std::int32_t count = std::min(piece, width - first);
    std::uint8_t* bytes = pm_rowspace(out, pixel_bytes * static_cast<std::size_t>(count));
    clamped |= encode(planes, plan, first, count, bytes);
  }
  if (clamped) pm_warnclamped(out, plan.maxval);
}

}  // namespace

void ConvertXim(const XimRecord& xim, FILE* image_out, FILE* alpha_out, std::int64_t max_pixels) {
  RowPlan plan;
  char why[160];
  if (!xim_internal::PlanRows(xim, &plan, why, sizeof why)) pm_error("%s", why);
  if (image_out != nullptr) ppm_writeppminit(image_out, xim.width, xim.height, plan.maxval, 0);
  if (alpha_out != nullptr) pgm_writepgminit(alpha_out, xim.width, xim.height, plan.maxval, 0);
  // Rows of no columns write no bytes, so an image without columns is done
  // once its headers are out, however many rows it declares.
  const std::int32_t width = xim.width;
  if (width <= 0 || width > max_pixels) return;
  const std::int64_t rows = std::min<std::int64_t>(xim.height, max_pixels / width);
  const std::size_t sample = xim_internal::SampleBytes(plan.maxval);
  for (std::int32_t row = 0; row < rows; ++row) {
    const RowPlanes planes = xim_internal::PlaneRowsOf(xim, row);
    if (image_out != nullptr) {
      WriteRow(image_out, planes, plan, width, 3 * sample, xim_internal::EncodePpmRow);
    }
    if (alpha_out != nullptr) {
      WriteRow(alpha_out, planes, plan, width, sample, xim_internal::EncodePgmRow);
    }
  }
}

// Turning an Xim record into PPM and PGM rows.
#include "convert.h"

#include <algorithm>

#include "bands.h"
#include "rows.h"

namespace {

using xim_internal::BandReader;
using xim_internal::BandResult;
using xim_internal::RowPlan;
using xim_internal::RowPlanes;

void ReportLine(void* /*context*/, const char* text) { pm_message("%s", text); }

// Ends the program where the planes could not be read.
void Check(BandResult result, std::int32_t count) {
  switch (result) {
    case BandResult::kRead:
      return;
    case BandResult::kNoMemory:
      pm_error("out of memory allocating a row of %d elements", count);
    case BandResult::kReadError:
      pm_error("can't read Xim file");
  }
}

// Writes one row to `out`, encoded by `encode` (EncodePpmRow or
// EncodePgmRow) from the planes in `which`, a piece at a time straight into
// the stream's output buffer, so that a row of any width needs no memory of
// its own.
template <class Encode>
void WriteRow(FILE* out, BandReader& bands, const RowPlan& plan, std::int32_t row, unsigned which,
              std::size_t pixel_bytes, Encode encode) {
  // In 64 bits: the piece after the last one of a row up to 2^31 - 1 wide
  // starts past what 32 bits hold.
  const std::int64_t width = bands.xim->width;
  const auto piece = static_cast<std::int64_t>(kRowBytesPiece / pixel_bytes);
  bool clamped = false;
  for (std::int64_t at = 0; at < width; at += piece) {
    const auto first = static_cast<std::int32_t>(at);
    const auto count = static_cast<std::int32_t>(std::min(piece, width - at));
    std::uint8_t* bytes = pm_rowspace(out, pixel_bytes * static_cast<std::size_t>(count));
    // An alpha row of single bytes that need no clamping is its plane's
    // bytes: copied from a file's band straight into the output.
    BandResult direct = BandResult::kRead;
    if (which == xim_internal::kAlpha && plan.maxval == 255 &&
        xim_internal::ReadRowInto(bands, 3, row, first, count, bytes, &direct)) {
      Check(direct, count);
      continue;
    }
    RowPlanes planes;
    Check(xim_internal::RowsOf(bands, row, first, count, which, &planes), count);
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
  BandReader bands;
  bands.xim = &xim;
  bands.report = {ReportLine, nullptr};
  if (width > 0 && width <= max_pixels) {
    const std::int64_t rows = std::min<std::int64_t>(xim.height, max_pixels / width);
    const std::size_t sample = xim_internal::SampleBytes(plan.maxval);
    // Only the planes each output is made of are read: an alpha image alone
    // needs none of the colour planes, and a colour image no alpha plane.
    const unsigned colour = plan.colormapped ? unsigned{xim_internal::kRed} : xim_internal::kColour;
    const unsigned alpha = plan.has_alpha ? unsigned{xim_internal::kAlpha} : 0;
    for (std::int32_t row = 0; row < rows; ++row) {
      if (image_out != nullptr) {
        WriteRow(image_out, bands, plan, row, colour, 3 * sample, xim_internal::EncodePpmRow);
      }
      if (alpha_out != nullptr) {
        WriteRow(alpha_out, bands, plan, row, alpha, sample, xim_internal::EncodePgmRow);
      }
    }
  }
  // What is left of a plane read as the rows went, and the planes after it.
  Check(xim_internal::FinishStream(bands), 0);
}

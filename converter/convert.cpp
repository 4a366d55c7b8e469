// The conversion: an Xim image from the program's input to its outputs.
#include "convert.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "decoder_io.h"
#include "imagelib.h"

namespace {

// Ends the program after a failed call of the decoder, whose lines have
// said what failed.
[[noreturn]] void Fail(const xim_decoder* decoder, int status) {
  if (xim_read_failed(decoder) != 0) pm_error("can't read Xim file");
  if (status == XIM_NO_MEMORY) pm_error("out of memory");
  std::exit(1);
}

// Writes the header of `what` to `out`.
void WriteHeader(FILE* out, xim_decoder* decoder, xim_image_kind what) {
  char header[32];
  std::size_t length = 0;
  const int status = xim_image_header(decoder, what, header, sizeof header, &length);
  if (status != XIM_OK) Fail(decoder, status);
  std::copy_n(header, length, pm_rowspace(out, length));
}

// Writes one row to `out`, a piece at a time straight into the stream's
// output buffer, so that a row of any width needs no memory of its own.
void WriteRow(FILE* out, xim_decoder* decoder, xim_layout layout, std::int32_t row,
              std::int32_t width, std::size_t pixel_bytes) {
  const auto piece = static_cast<std::int32_t>(kRowBytesPiece / pixel_bytes);
  // Each piece ends at most at the row's end, so `first` never passes it.
  for (std::int32_t first = 0; first < width;) {
    const std::int32_t count = std::min(piece, width - first);
    std::uint8_t* bytes = pm_rowspace(out, pixel_bytes * static_cast<std::size_t>(count));
    const int status = xim_decode_row_piece(decoder, layout, row, first, count, bytes);
    if (status == XIM_NO_MEMORY && xim_read_failed(decoder) == 0) {
      pm_error("out of memory allocating a row of %d elements", count);
    }
    if (status != XIM_OK) Fail(decoder, status);
    first += count;
  }
}

}  // namespace

void ConvertXim(FILE* in, FILE* image_out, FILE* alpha_out) {
  const ProgramDecoder decoder = DecoderOn(in);
  xim_decoder* d = decoder.decoder.get();
  // Only what the outputs are made of is read, and each clamping warning
  // names its output.
  xim_set_layouts(d, (image_out != nullptr ? XIM_LAYOUT_BIT(XIM_ROWS_PPM) : 0U) |
                         (alpha_out != nullptr ? XIM_LAYOUT_BIT(XIM_ROWS_PGM) : 0U));
  if ((image_out != nullptr &&
       xim_set_output_name(d, XIM_ROWS_PPM, pm_streamname(image_out)) != XIM_OK) ||
      (alpha_out != nullptr &&
       xim_set_output_name(d, XIM_ROWS_PGM, pm_streamname(alpha_out)) != XIM_OK)) {
    pm_error("out of memory");
  }
  xim_info info{};
  info.struct_size = sizeof info;
  int status = xim_read_header(d, &info);
  if (status == XIM_OK) status = xim_read_image(d, &info);
  if (status != XIM_OK) Fail(d, status);

  if (image_out != nullptr) WriteHeader(image_out, d, XIM_PPM);
  if (alpha_out != nullptr) WriteHeader(alpha_out, d, XIM_PGM);
  // Rows of no columns write no bytes, so an image without columns is done
  // once its headers are out, however many rows it declares.
  const std::size_t sample = info.maxval > 255 ? 2 : 1;
  for (std::int32_t row = 0; info.width > 0 && row < info.height; ++row) {
    if (image_out != nullptr) WriteRow(image_out, d, XIM_ROWS_PPM, row, info.width, 3 * sample);
    if (alpha_out != nullptr) WriteRow(alpha_out, d, XIM_ROWS_PGM, row, info.width, sample);
  }
  // What is left of a plane read as the rows went, and the planes after it.
  status = xim_finish(d);
  if (status == XIM_NO_MEMORY && xim_read_failed(d) == 0) {
    pm_error("out of memory allocating a row of 0 elements");
  }
  if (status != XIM_OK) Fail(d, status);
}

// The conversion: an Xim image from the program's input to its outputs.
#include "convert.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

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

// The PNG writer's bytes, a piece at a time into the stream's output
// buffer. A write that fails there ends the program with its line, as for
// the PPM image; the deflating threads hold nothing the exit releases.
std::size_t WritePngBytes(void* user, const void* bytes, std::size_t size, int* /*error*/) {
  const std::size_t piece = std::min(size, kRowBytesPiece);
  std::memcpy(pm_rowspace(static_cast<FILE*>(user), piece), bytes, piece);
  return piece;
}

// The layouts the outputs are made of. The PNG image takes its rows once
// each, top down, as a plane read as its rows go allows; a PGM image beside
// it takes the alpha rows a second time, so then every plane is held.
unsigned LayoutsFor(const FILE* image_out, const FILE* alpha_out, const ImageFormat& format) {
  if (format.png && image_out != nullptr) {
    if (alpha_out != nullptr) return 0;
    return XIM_LAYOUT_BIT(XIM_ROWS_INDEX8) | XIM_LAYOUT_BIT(XIM_ROWS_PPM) |
           (format.ignore_alpha ? 0U : XIM_LAYOUT_BIT(XIM_ROWS_PGM));
  }
  return (image_out != nullptr ? XIM_LAYOUT_BIT(XIM_ROWS_PPM) : 0U) |
         (alpha_out != nullptr ? XIM_LAYOUT_BIT(XIM_ROWS_PGM) : 0U);
}

void WritePng(FILE* out, xim_decoder* decoder, const ImageFormat& format) {
  xim_png_options options{};
  options.struct_size = sizeof options;
  options.threads = format.threads;
  options.ignore_alpha = format.ignore_alpha ? 1 : 0;
  const int status = xim_write_png(decoder, WritePngBytes, out, &options);
  if (status != XIM_OK) Fail(decoder, status);
}

}  // namespace

void ConvertXim(FILE* in, FILE* image_out, FILE* alpha_out, const ImageFormat& format) {
  const ProgramDecoder decoder = DecoderOn(in);
  xim_decoder* d = decoder.decoder.get();
  // Only what the outputs are made of is read, and each clamping warning
  // names its output.
  xim_set_layouts(d, LayoutsFor(image_out, alpha_out, format));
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

  const bool png = format.png && image_out != nullptr;
  if (png) WritePng(image_out, d, format);
  if (image_out != nullptr && !png) WriteHeader(image_out, d, XIM_PPM);
  if (alpha_out != nullptr) WriteHeader(alpha_out, d, XIM_PGM);
  // Rows of no columns write no bytes, so an image without columns is done
  // once its headers are out, however many rows it declares.
  const std::size_t sample = info.maxval > 255 ? 2 : 1;
  for (std::int32_t row = 0; info.width > 0 && row < info.height; ++row) {
    if (image_out != nullptr && !png) {
      WriteRow(image_out, d, XIM_ROWS_PPM, row, info.width, 3 * sample);
    }
    if (alpha_out != nullptr) WriteRow(alpha_out, d, XIM_ROWS_PGM, row, info.width, sample);
  }
  // What is left of a plane read as the rows went, and the planes after it.
  status = xim_finish(d);
  if (status == XIM_NO_MEMORY && xim_read_failed(d) == 0) {
    pm_error("out of memory allocating a row of 0 elements");
  }
  if (status != XIM_OK) Fail(d, status);
}

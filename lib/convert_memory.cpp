// The whole conversion of an Xim file held in memory, as the command line
// runs it: the same image bytes, the same lines, the same failures. A client
// of the decoder like any other.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "decoder.h"

namespace {

struct DecoderDeleter {
  void operator()(xim_decoder* decoder) const { xim_decoder_free(decoder); }
};

char* CopyOut(const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(std::malloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

#if defined(XIM_WITH_PNG)
// A PNG image growing in memory from malloc.
struct Grown {
  unsigned char* bytes = nullptr;
  std::size_t size = 0;
  std::size_t capacity = 0;
};

std::size_t Append(void* user, const void* bytes, std::size_t size, int* error) {
  auto& image = *static_cast<Grown*>(user);
  if (size > image.capacity - image.size) {
    std::size_t capacity = std::max<std::size_t>(image.capacity, 1 << 16);
    while (capacity - image.size < size) {
      if (capacity > SIZE_MAX / 2) {
        *error = ENOMEM;
        return 0;
      }
      capacity *= 2;
    }
    auto* grown = static_cast<unsigned char*>(std::realloc(image.bytes, capacity));
    if (grown == nullptr) {
      *error = ENOMEM;
      return 0;
    }
    image.bytes = grown;
    image.capacity = capacity;
  }
  std::memcpy(image.bytes + image.size, bytes, size);
  image.size += size;
  return size;
}
#endif

// The PNG image of a decoder whose image is read, in memory from malloc, as
// xim_write_png writes it with its defaults; or a status, with its line.
int WritePngImage(xim_decoder& d, unsigned char** out, std::size_t* out_size) {
#if defined(XIM_WITH_PNG)
  Grown image;
  int status = xim_write_png(&d, Append, &image, nullptr);
  if (status == XIM_WRITE_ERROR) {
    // The only writer here fails for want of memory.
    d.messages += "out of memory for the PNG image\n";
    status = XIM_NO_MEMORY;
  }
  if (status != XIM_OK) {
    std::free(image.bytes);
    return status;
  }
  *out = image.bytes;
  *out_size = image.size;
  return XIM_OK;
#else
  static_cast<void>(out);
  static_cast<void>(out_size);
  d.messages += "this build writes no PNG images\n";
  return XIM_UNSUPPORTED;
#endif
}

// The whole PPM or PGM image of a decoder whose image is read, in memory
// from malloc, exactly as the command line writes it; or a status, with its
// line added.
int WriteImage(xim_decoder& d, xim_image_kind what, unsigned char** out, std::size_t* out_size) {
  if (what == XIM_PNG) return WritePngImage(d, out, out_size);
  const xim_layout layout = what == XIM_PPM ? XIM_ROWS_PPM : XIM_ROWS_PGM;
  char header[32];
  std::size_t header_size = 0;
  if (const int status = xim_image_header(&d, what, header, sizeof header, &header_size);
      status != XIM_OK) {
    return status;
  }
  const std::size_t row_bytes = xim_row_bytes(&d, layout);
  // What does not fit in memory here is refused.
  const std::uint64_t total = xim_internal::ImageBytes(d.xim, d.plan.maxval, what);
  auto* image = total <= SIZE_MAX ? static_cast<unsigned char*>(std::malloc(total)) : nullptr;
  if (image == nullptr) {
    char line[96];
    std::snprintf(line, sizeof line, "out of memory for an image of %llu bytes",
                  static_cast<unsigned long long>(total));
    d.messages += line;
    d.messages += '\n';
    return XIM_NO_MEMORY;
  }
  std::memcpy(image, header, header_size);
  const int status =
      row_bytes == 0 ? XIM_OK
                     : xim_decode_rows(&d, layout, 0, d.xim.height, image + header_size, row_bytes);
  if (status != XIM_OK) {
    std::free(image);
    return status;
  }
  *out = image;
  *out_size = static_cast<std::size_t>(total);
  return XIM_OK;
}

// The line the command line ends a failed read with; past a limit, the
// reason stays the last line.
void EndFailedRead(xim_decoder& d, int status) {
  if (status != XIM_OK && status != XIM_TOO_LARGE && xim_read_failed(&d) != 0) {
    d.messages += "can't read Xim file\n";
  }
}

}  // namespace

std::uint64_t xim_internal::ImageBytes(const XimRecord& xim, std::uint32_t maxval,
                                       xim_image_kind what) {
  if (xim.width < 0 || xim.height < 0) return 0;
  if (what == XIM_PNG) {
    // At most about its filtered rows (a filter byte, then up to four
    // samples a pixel) and a few chunks.
    const std::uint64_t samples =
        XimKindOf(xim.nchannels, xim.bits_channel) == XimKind::kColormapped
            ? 1
            : (HasAlphaPlane(xim.nchannels) ? 4 : 3);
    const std::uint64_t line = 1 + std::uint64_t(xim.width) * samples * SampleBytes(maxval);
    const std::uint64_t rows = std::uint64_t(xim.height);
    return rows != 0 && line > (UINT64_MAX - 4096) / rows ? UINT64_MAX : 4096 + line * rows;
  }
  const bool ppm = what == XIM_PPM;
  const int header_size = ImageHeader(xim, maxval, what, nullptr, 0);
  // Width is below 2^31 and a pixel at most 6 bytes, so a row fits in 64
  // bits; the whole image stays at the top where it would not.
  const std::uint64_t row_bytes =
      std::uint64_t(xim.width) * (ppm ? 3 : 1) * xim_internal::SampleBytes(maxval);
  const std::uint64_t rows = std::uint64_t(xim.height);
  return rows != 0 && row_bytes > (UINT64_MAX - 64) / rows
             ? UINT64_MAX
             : std::uint64_t(header_size) + row_bytes * rows;
}

int xim_internal::ImageHeader(const XimRecord& xim, std::uint32_t maxval, xim_image_kind what,
                              char* out, std::size_t size) {
  return std::snprintf(out, size, "%s\n%d %d\n%u\n", what == XIM_PPM ? "P6" : "P5", xim.width,
                       xim.height, maxval);
}
#if !defined(XIM_WITH_PNG)
// A build without zlib writes no PNG images; a call out of order is told
// as in any build.
extern "C" int xim_write_png(xim_decoder* decoder, xim_write_fn write, void* /*user*/,
                             const xim_png_options* /*options*/) {
  if (decoder == nullptr || write == nullptr || decoder->state != 2) return XIM_BAD_ARGUMENT;
  return decoder->status != XIM_OK ? decoder->status : XIM_UNSUPPORTED;
}
#endif

extern "C" int xim_convert_memory(const void* file, std::size_t size, xim_image_kind what,
                                  const xim_limits* limits, unsigned char** out,
                                  std::size_t* out_size, char** messages) {
  if (out != nullptr) *out = nullptr;
  if (out_size != nullptr) *out_size = 0;
  if (messages != nullptr) *messages = nullptr;
  if ((file == nullptr && size > 0) || out == nullptr || out_size == nullptr ||
      (what != XIM_PPM && what != XIM_PGM && what != XIM_PNG)) {
    return XIM_BAD_ARGUMENT;
  }
  const std::unique_ptr<xim_decoder, DecoderDeleter> decoder(xim_decoder_new(nullptr));
  if (decoder == nullptr) return XIM_NO_MEMORY;
  xim_decoder& d = *decoder;
  // As the command line names the image it writes to standard output.
  xim_set_output_name(&d, XIM_ROWS_PPM, "standard output");
  xim_set_output_name(&d, XIM_ROWS_PGM, "standard output");
  d.output_image = what;
  xim_set_limits(&d, limits);
  xim_set_source_memory(&d, file, size);
  int status = xim_read_header(&d, nullptr);
  if (status == XIM_OK) status = xim_read_image(&d, nullptr);
  EndFailedRead(d, status);
  if (status == XIM_OK) status = WriteImage(d, what, out, out_size);
  if (messages != nullptr) {
    *messages = CopyOut(xim_messages(&d));
    if (*messages == nullptr && status == XIM_OK) status = XIM_NO_MEMORY;
  }
  if (status != XIM_OK && *out != nullptr) {
    std::free(*out);
    *out = nullptr;
    *out_size = 0;
  }
  return status;
}

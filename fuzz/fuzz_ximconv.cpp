// Fuzz target: arbitrary bytes through the Xim reader and the whole
// conversion, in memory, in every output mode, as the program runs them;
// through the library's decoder, fed by a callback in pieces whose sizes the
// input itself gives, under limits; and, for every image within those
// limits, the library's whole conversion (its planes used where they lie in
// the input) against the program's in memory (its planes read into buffers
// of their own), which must give the same bytes and lines.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "convert.h"
#include "imagelib.h"
#include "reader.h"
#include "xim.h"

namespace {

// Conversions stop at this many pixels so that one input, whatever size it
// declares, takes milliseconds; the rows past it are like those before it.
constexpr std::int64_t kMaxPixels = std::int64_t{1} << 14;
// Planes of many megabytes cost the sanitizers far more than they teach the
// fuzzer; the size checks they would meet are the same for small planes.
constexpr std::uint32_t kMaxPlaneBytes = std::uint32_t{1} << 16;

bool PlanesTooLarge(const std::uint8_t* data, std::size_t size) {
  if (size < static_cast<std::size_t>(kXimHeaderSize)) return false;
  std::string ignored;
  std::string* const saved = pm_setdiagnostictext(&ignored);
  XimRecord xim;
  const bool too_large = ParseXimHeader(data, &xim) != 0 && xim.data_size > kMaxPlaneBytes;
  pm_setdiagnostictext(saved);
  return too_large;
}

// Hands the input out in pieces of 1 to 64 bytes, or of 4096, each size
// taken from the input's own bytes.
struct Pieces {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  std::size_t turn = 0;
};

std::size_t ReadPieces(void* user, void* buffer, std::size_t want, int* error) {
  auto& p = *static_cast<Pieces*>(user);
  *error = 0;
  const std::uint8_t pick = p.size > 0 ? p.data[(p.turn++ * 7919) % p.size] : 0;
  const std::size_t piece = (pick & 0x80) != 0 ? 4096 : 1 + (pick & 0x3f);
  const std::size_t take = std::min({want, piece, p.size - p.at});
  if (take > 0) std::memcpy(buffer, p.data + p.at, take);
  p.at += take;
  return take;
}

void Decode(const std::uint8_t* data, std::size_t size) {
  xim_decoder* d = xim_decoder_new(nullptr);
  if (d == nullptr) return;
  const xim_limits limits{static_cast<std::uint64_t>(kMaxPixels), std::uint64_t{1} << 22};
  xim_set_limits(d, &limits);
  Pieces pieces{data, size};
  xim_set_source_callback(d, ReadPieces, &pieces);
  xim_info info{};
  info.struct_size = sizeof info;
  if (xim_read_header(d, &info) == XIM_OK && xim_read_image(d, &info) == XIM_OK) {
    for (const xim_layout layout : {XIM_ROWS_PPM, XIM_ROWS_PGM, XIM_ROWS_RGBA8}) {
      const std::size_t row_bytes = xim_row_bytes(d, layout);
      std::vector<std::uint8_t> rows(row_bytes *
                                     static_cast<std::size_t>(std::max(info.height, 0)));
      xim_decode_rows(d, layout, 0, std::max(info.height, 0), rows.data(), row_bytes);
    }
  }
  xim_decoder_free(d);
}

// The library's whole conversion gives what the program gives.
void Compare(const std::uint8_t* data, std::size_t size, bool ppm) {
  const xim_limits limits{static_cast<std::uint64_t>(kMaxPixels), 0};
  unsigned char* out = nullptr;
  std::size_t out_size = 0;
  char* messages = nullptr;
  const int status =
      xim_convert_memory(data, size, ppm ? XIM_PPM : XIM_PGM, &limits, &out, &out_size, &messages);
  if (status != XIM_TOO_LARGE && status != XIM_NO_MEMORY) {
    const MemoryConversion program = ConvertXimBytes(data, size, ppm, !ppm, kMaxPixels);
    std::string lines;
    for (const char* line = messages; line != nullptr && *line != '\0';) {
      const char* end = std::strchr(line, '\n');
      lines += "ximconv: " + std::string(line, end + 1);
      line = end + 1;
    }
    const std::string& image = ppm ? program.ppm : program.pgm;
    if ((status == XIM_OK) != program.converted || lines != program.messages ||
        std::string(reinterpret_cast<const char*>(out), out_size) != image) {
      std::fprintf(stderr, "the library and the program differ:\n%s---\n%s", lines.c_str(),
                   program.messages.c_str());
      std::abort();
    }
  }
  xim_free(out);
  xim_free(messages);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (PlanesTooLarge(data, size)) return 0;
  struct Outputs {
    bool image;
    bool alpha;
  };
  for (const Outputs outputs : {Outputs{true, false}, Outputs{true, true}, Outputs{false, true}}) {
    ConvertXimBytes(data, size, outputs.image, outputs.alpha, kMaxPixels);
  }
  Decode(data, size);
  Compare(data, size, true);
  Compare(data, size, false);
  return 0;
}

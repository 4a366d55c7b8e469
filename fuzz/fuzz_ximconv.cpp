// Fuzz target: arbitrary bytes through the library's decoder and its whole
// conversion, each checked against a plain reading of the file's bytes,
// written here from the format's rules alone, pixel by pixel:
// - the whole conversion in memory, its planes used where they lie in the
//   input, for the PPM and the PGM image;
// - the decoder as the program runs it on a pipe, fed by a callback in
//   pieces whose sizes the input itself gives, both images at once, rows in
//   pieces, the last plane they need read as its rows are decoded;
// - the decoder holding every plane, each layout's whole rows.
// Images past small limits are refused by the library and skipped here, so
// that one input, whatever size it declares, takes milliseconds.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "xim.h"

namespace {

constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 14;
constexpr xim_limits kLimits{kMaxPixels, std::uint64_t{1} << 22};

// ---- The plain reading.

constexpr std::size_t kHeaderSize = 1024;

// A decimal number from `offset` as C's atoi reads it, running on past its
// field but not past the header, modulo 2^32.
std::uint32_t Number(const std::uint8_t* header, std::size_t offset) {
  std::size_t i = offset;
  while (i < kHeaderSize && (header[i] == ' ' || (header[i] >= '\t' && header[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < kHeaderSize && (header[i] == '+' || header[i] == '-')) negative = header[i++] == '-';
  std::uint32_t value = 0;
  for (; i < kHeaderSize && header[i] >= '0' && header[i] <= '9'; ++i) {
    value = value * 10 + static_cast<std::uint32_t>(header[i] - '0');
  }
  return negative ? 0U - value : value;
}

std::int32_t Signed32(std::uint32_t v) { return static_cast<std::int32_t>(v); }
std::int32_t Signed16(std::uint32_t v) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(v));
}

struct Plain {
  std::string ppm;
  std::string pgm;
};

// The PPM and PGM images the file makes, or nothing where it makes none;
// `large` where the image is past the limits the library is given.
std::optional<Plain> ReadPlainly(const std::uint8_t* data, std::size_t size, bool* large) {
  *large = false;
  if (size < kHeaderSize || Number(data, 8) != 1024 || Number(data, 0) != 3) return std::nullopt;
  const std::int32_t width = Signed32(Number(data, 16));
  const std::int32_t height = Signed32(Number(data, 24));
  int colors = Signed16(Number(data, 32));
  int channels = Signed16(Number(data, 40));
  int bytes_per_line = Signed16(Number(data, 43));
  int bits = Signed16(Number(data, 52));
  if (bits == 0) bits = 8;
  if (bits == 24) {
    channels = 3;
    bits = 8;
  }
  if (bytes_per_line == 0) {
    const std::uint32_t columns =
        channels == 1 && bits == 1
            ? static_cast<std::uint32_t>(
                  static_cast<std::int32_t>(static_cast<std::uint32_t>(width) + 7U) / 8)
            : static_cast<std::uint32_t>(width);
    bytes_per_line = Signed16(columns);
  }
  const std::int64_t plane = std::int64_t{bytes_per_line} * height;
  if (plane < 0 || plane > INT32_MAX) return std::nullopt;
  const bool mapped = channels == 1 && bits == 8;
  if (!mapped && channels != 3 && channels != 4) return std::nullopt;
  if (!mapped && (bits < 1 || bits > 16)) return std::nullopt;
  if (width < 0 || height < 0) return std::nullopt;
  if (std::uint64_t(width) * std::uint64_t(height) > kMaxPixels) {
    *large = true;
    return std::nullopt;
  }
  // Each plane follows the last one's bytes; a short one shortens the rest.
  const int planes = mapped ? 1 : channels;
  std::int64_t at = kHeaderSize;
  std::int64_t plane_size = plane;
  std::int64_t start[4] = {};
  std::int64_t held[4] = {};
  for (int p = 0; p < planes; ++p) {
    const std::int64_t left = std::max<std::int64_t>(0, std::int64_t(size) - at);
    held[p] = std::min(plane_size, left);
    plane_size = held[p];
    start[p] = at;
    at += held[p];
  }
  const auto byte = [&](int p, std::int64_t r, std::int64_t c) -> unsigned {
    const std::int64_t i = r * bytes_per_line + c;
    return i < held[p] ? data[start[p] + i] : 0U;
  };
  const unsigned maxval = mapped ? 255U : (1U << bits) - 1;
  if (mapped) colors = std::clamp(colors, 0, 256);
  Plain out;
  const std::string sizes =
      std::to_string(width) + " " + std::to_string(height) + "\n" + std::to_string(maxval) + "\n";
  out.ppm = "P6\n" + sizes;
  out.pgm = "P5\n" + sizes;
  const auto put = [&](std::string* image, unsigned v) {
    v = std::min(v, maxval);
    if (maxval > 255) *image += static_cast<char>(v >> 8);
    *image += static_cast<char>(v);
  };
  for (std::int64_t r = 0; r < height; ++r) {
    for (std::int64_t c = 0; c < width; ++c) {
      if (mapped) {
        const unsigned i = byte(0, r, c);
        for (int k = 0; k < 3; ++k) {
          put(&out.ppm, static_cast<int>(i) < colors ? data[256 + 3 * i + k] : 0U);
        }
      } else {
        for (int p = 0; p < 3; ++p) put(&out.ppm, byte(p, r, c));
      }
      put(&out.pgm, channels == 4 ? byte(3, r, c) : 0U);
    }
  }
  return out;
}

[[noreturn]] void Differ(const char* what, const std::string& lines) {
  std::fprintf(stderr, "%s differs from the plain reading:\n%s", what, lines.c_str());
  std::abort();
}

// ---- The library's ways.

// Hands the input out in pieces of 1 to 64 bytes, or of 4096, each size
// taken from the input's own bytes.
struct Pieces {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  std::size_t turn = 0;
};

std::size_t Pick(Pieces& p) {
  const std::uint8_t pick = p.size > 0 ? p.data[(p.turn++ * 7919) % p.size] : 0;
  return (pick & 0x80) != 0 ? 4096 : 1 + (pick & 0x3f);
}

std::size_t ReadPieces(void* user, void* buffer, std::size_t want, int* error) {
  auto& p = *static_cast<Pieces*>(user);
  *error = 0;
  const std::size_t take = std::min({want, Pick(p), p.size - p.at});
  if (take > 0) std::memcpy(buffer, p.data + p.at, take);
  p.at += take;
  return take;
}

// The whole conversion in memory.
void CompareInMemory(const std::uint8_t* data, std::size_t size, const Plain* plain, bool large) {
  for (const xim_image_kind what : {XIM_PPM, XIM_PGM}) {
    unsigned char* out = nullptr;
    std::size_t out_size = 0;
    char* messages = nullptr;
    const int status = xim_convert_memory(data, size, what, &kLimits, &out, &out_size, &messages);
    const std::string image(reinterpret_cast<const char*>(out), out_size);
    const std::string lines = messages != nullptr ? messages : "";
    xim_free(out);
    xim_free(messages);
    if (status == XIM_TOO_LARGE || status == XIM_NO_MEMORY || large) continue;
    if ((status == XIM_OK) != (plain != nullptr)) Differ("the conversion's outcome", lines);
    if (plain != nullptr && image != (what == XIM_PPM ? plain->ppm : plain->pgm)) {
      Differ("the conversion's image", lines);
    }
  }
}

// Both images as the program writes them from a pipe.
void CompareStreamed(const std::uint8_t* data, std::size_t size, const Plain* plain, bool large) {
  xim_decoder* d = xim_decoder_new(nullptr);
  if (d == nullptr) return;
  xim_set_limits(d, &kLimits);
  Pieces pieces{data, size};
  xim_set_source_callback(d, ReadPieces, &pieces);
  xim_set_layouts(d, XIM_LAYOUT_BIT(XIM_ROWS_PPM) | XIM_LAYOUT_BIT(XIM_ROWS_PGM));
  xim_info info{};
  info.struct_size = sizeof info;
  int status = xim_read_header(d, &info);
  if (status == XIM_OK) status = xim_read_image(d, &info);
  std::string images[2];
  const xim_image_kind kinds[] = {XIM_PPM, XIM_PGM};
  for (int k = 0; k < 2 && status == XIM_OK; ++k) {
    char header[32];
    std::size_t length = 0;
    status = xim_image_header(d, kinds[k], header, sizeof header, &length);
    images[k].assign(header, status == XIM_OK ? length : 0);
  }
  const std::size_t sample = info.maxval > 255 ? 2 : 1;
  std::vector<std::uint8_t> piece;
  for (std::int32_t row = 0; status == XIM_OK && info.width > 0 && row < info.height; ++row) {
    for (int k = 0; k < 2 && status == XIM_OK; ++k) {
      const xim_layout layout = k == 0 ? XIM_ROWS_PPM : XIM_ROWS_PGM;
      const std::size_t pixel = (k == 0 ? 3 : 1) * sample;
      for (std::int32_t first = 0; status == XIM_OK && first < info.width;) {
        const auto count = static_cast<std::int32_t>(
            std::min<std::int64_t>(std::int64_t(Pick(pieces)), info.width - first));
        piece.resize(pixel * static_cast<std::size_t>(count));
        status = xim_decode_row_piece(d, layout, row, first, count, piece.data());
        images[k].append(reinterpret_cast<const char*>(piece.data()), piece.size());
        first += count;
      }
    }
  }
  if (status == XIM_OK) status = xim_finish(d);
  const std::string lines = xim_messages(d);
  xim_decoder_free(d);
  if (status == XIM_TOO_LARGE || status == XIM_NO_MEMORY || large) return;
  if ((status == XIM_OK) != (plain != nullptr)) Differ("the streamed outcome", lines);
  if (plain != nullptr && (images[0] != plain->ppm || images[1] != plain->pgm)) {
    Differ("a streamed image", lines);
  }
}

// Every layout's whole rows, every plane held; RGBA rows are checked by the
// tests, and run here for what the sanitizers see.
void Decode(const std::uint8_t* data, std::size_t size, const Plain* plain) {
  xim_decoder* d = xim_decoder_new(nullptr);
  if (d == nullptr) return;
  xim_set_limits(d, &kLimits);
  Pieces pieces{data, size};
  xim_set_source_callback(d, ReadPieces, &pieces);
  xim_info info{};
  info.struct_size = sizeof info;
  if (xim_read_header(d, &info) == XIM_OK && xim_read_image(d, &info) == XIM_OK) {
    for (const xim_layout layout : {XIM_ROWS_PPM, XIM_ROWS_PGM, XIM_ROWS_RGBA8}) {
      const std::size_t row_bytes = xim_row_bytes(d, layout);
      std::vector<std::uint8_t> rows(row_bytes *
                                     static_cast<std::size_t>(std::max(info.height, 0)));
      if (xim_decode_rows(d, layout, 0, std::max(info.height, 0), rows.data(), row_bytes) !=
              XIM_OK ||
          plain == nullptr || layout == XIM_ROWS_RGBA8) {
        continue;
      }
      const std::string& image = layout == XIM_ROWS_PPM ? plain->ppm : plain->pgm;
      if (image.compare(image.size() - rows.size(), rows.size(),
                        reinterpret_cast<const char*>(rows.data()), rows.size()) != 0) {
        Differ("a row", xim_messages(d));
      }
    }
  }
  xim_decoder_free(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bool large = false;
  const std::optional<Plain> plain = ReadPlainly(data, size, &large);
  const Plain* expected = plain ? &*plain : nullptr;
  CompareInMemory(data, size, expected, large);
  CompareStreamed(data, size, expected, large);
  Decode(data, size, expected);
  return 0;
}

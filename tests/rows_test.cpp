// Rows from planes to bytes: the rows as the program writes them, from
// every kind of source, and the decoder's whole rows (and its RGBA, RGB,
// 16-bit RGBA and index rows for clients) must give, for every row length
// and every plane geometry that narrows the columns the fast loops cover,
// the bytes a plain pixel-by-pixel reading of the format gives.
#include "rows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "imagelib.h"
#include "library_run.h"
#include "reader_run.h"
#include "xim.h"
#include "xim_builder.h"

namespace {

struct Shape {
  int channels;
  int bits;
  int width;
  int bytes_per_line;
  int height;
  int short_by;       // bytes cut from the end of the file
  int ncolors = 256;  // colour-mapped: how many colours the map declares
};

std::string Describe(const Shape& s) {
  return std::to_string(s.channels) + " channels of " + std::to_string(s.bits) + " bits, " +
         std::to_string(s.width) + "x" + std::to_string(s.height) + ", " +
         std::to_string(s.bytes_per_line) + " bytes a line, " + std::to_string(s.short_by) +
         " bytes short, " + std::to_string(s.ncolors) + " colours";
}

std::string FileOf(const Shape& s) {
  XimBuilder b = PatternImage(s.channels, s.width, s.height, s.bytes_per_line);
  b.bits_channel = s.bits;
  if (s.channels == 1) {
    AddPatternColormap(&b);
    b.ncolors = s.ncolors;
  }
  std::string bytes = b.Bytes();
  bytes.resize(bytes.size() - static_cast<std::size_t>(s.short_by));
  return bytes;
}

struct Images {
  std::string ppm;  // samples only, without the header
  std::string pgm;
  bool clamped = false;
  std::string rgba;  // the decoder's only: 8-bit RGBA for viewers
  // The reference's only: whether a colour sample was clamped, and a
  // colour-mapped image's index bytes.
  bool colour_clamped = false;
  std::string index;
};

// The RGBA pixels a viewer gets of the PPM and PGM samples: each scaled to
// 0..255, to the nearest value, and opaque without an alpha plane.
std::string RgbaOf(const Images& images, const XimRecord& xim) {
  const std::uint32_t maxval = xim.nchannels == 1 ? 255 : (1U << xim.bits_channel) - 1;
  const std::size_t bytes = maxval > 255 ? 2 : 1;
  const auto sample = [&](const std::string& image, std::size_t i) {
    std::uint32_t v = static_cast<std::uint8_t>(image[i * bytes + bytes - 1]);
    if (bytes == 2) v |= std::uint32_t{static_cast<std::uint8_t>(image[i * 2])} << 8;
    return static_cast<char>((v * 255 + maxval / 2) / maxval);
  };
  std::string rgba;
  for (std::size_t p = 0; p < images.pgm.size() / bytes; ++p) {
    for (std::size_t k = 0; k < 3; ++k) rgba += sample(images.ppm, 3 * p + k);
    rgba += xim.nchannels == 4 ? sample(images.pgm, p) : static_cast<char>(255);
  }
  return rgba;
}

// The format read the slow way, from the file's bytes: the planes follow
// the header, each as long as the one before it got, and each sample is its
// plane's byte where the file has one, else 0, held to the maxval. The
// header's numbers are the reader's.
Images Reference(const XimRecord& xim, const std::string& file) {
  Images out;
  const bool mapped = xim.nchannels == 1;
  const std::uint32_t maxval = mapped ? 255 : (1U << xim.bits_channel) - 1;
  std::string planes[4];
  std::size_t at = 1024;
  std::size_t size = static_cast<std::size_t>(xim.bytes_per_line) * xim.height;
  for (int p = 0; p < (mapped ? 1 : xim.nchannels); ++p) {
    planes[p] = file.substr(std::min(at, file.size()), size);
    size = planes[p].size();
    at += size;
  }
  const auto byte = [&](int p, std::size_t row, std::size_t col) -> std::uint32_t {
    const std::size_t i = row * xim.bytes_per_line + col;
    return i < planes[p].size() ? static_cast<std::uint8_t>(planes[p][i]) : 0;
  };
  const auto put = [&](std::string* image, std::uint32_t v) {
    if (v > maxval) {
      v = maxval;
      out.clamped = true;
      out.colour_clamped |= image == &out.ppm;
    }
    if (maxval > 255) *image += static_cast<char>(v >> 8);
    *image += static_cast<char>(v);
  };
  for (std::size_t r = 0; r < static_cast<std::size_t>(xim.height); ++r) {
    for (std::size_t c = 0; c < static_cast<std::size_t>(xim.width); ++c) {
      if (mapped) {
        const std::uint32_t i = byte(0, r, c);
        out.index += static_cast<char>(i);
        // The map holds the colours the header declares; the rest are black.
        const ColorEntry black{0, 0, 0, 0};
        const ColorEntry& e =
            static_cast<int>(i) < UsableColorCount(xim.ncolors) ? xim.colors[i] : black;
        for (const std::uint8_t v : {e.red, e.green, e.blue}) put(&out.ppm, v);
      } else {
        for (int p = 0; p < 3; ++p) put(&out.ppm, byte(p, r, c));
      }
      put(&out.pgm, xim.nchannels == 4 ? byte(3, r, c) : 0);
    }
  }
  return out;
}

std::string WithoutHeader(std::string image) {
  // Past the magic number, the size and the maxval, each ending in a line feed.
  std::size_t at = 0;
  for (int line = 0; line < 3; ++line) at = image.find('\n', at) + 1;
  return image.erase(0, at);
}

// The rows as the program writes them, in pieces of `columns`: from a
// file, whose planes are read where they lie; from memory; and from a
// source read forward a few bytes at a time, as a pipe is, whose last
// plane is read as its rows are written.
enum class Source { kFile, kMemory, kPipe };

Images AsTheProgramWrites(const std::string& file, Source source, int columns) {
  Images out;
  xim_decoder* d = xim_decoder_new(nullptr);
  const MemoryInput in(file);
  PieceSource pieces{&file, 7};
  switch (source) {
    case Source::kFile:
      xim_set_source_fd(d, fileno(in.stream));
      break;
    case Source::kMemory:
      xim_set_source_memory(d, file.data(), file.size());
      break;
    case Source::kPipe:
      xim_set_source_callback(d, ReadPieces, &pieces);
      xim_set_layouts(d, XIM_LAYOUT_BIT(XIM_ROWS_PPM) | XIM_LAYOUT_BIT(XIM_ROWS_PGM));
      break;
  }
  const ProgramImages written = WriteLikeTheProgram(d, columns);
  EXPECT_EQ(written.status, XIM_OK) << written.messages;
  out.ppm = WithoutHeader(written.ppm);
  out.pgm = WithoutHeader(written.pgm);
  out.clamped = written.messages.find("samples above maxval") != std::string::npos;
  xim_decoder_free(d);
  return out;
}

// The decoder's rows, a row at a time.
Images Decoder(const std::string& file) {
  Images out;
  xim_decoder* d = xim_decoder_new(nullptr);
  xim_set_source_memory(d, file.data(), file.size());
  xim_info info{};
  info.struct_size = sizeof info;
  if (xim_read_header(d, &info) == XIM_OK && xim_read_image(d, &info) == XIM_OK) {
    for (const auto& [layout, image] :
         {std::pair{XIM_ROWS_PPM, &out.ppm}, std::pair{XIM_ROWS_PGM, &out.pgm},
          std::pair{XIM_ROWS_RGBA8, &out.rgba}}) {
      std::vector<char> row(xim_row_bytes(d, layout));
      for (int r = 0; r < info.height; ++r) {
        EXPECT_EQ(xim_decode_rows(d, layout, r, 1, row.data(), row.size()), XIM_OK);
        image->append(row.data(), row.size());
      }
    }
  }
  out.clamped = std::string(xim_messages(d)).find("samples above maxval") != std::string::npos;
  xim_decoder_free(d);
  return out;
}

// The 16-bit RGBA pixels of the PPM and PGM samples: each scaled to
// 0..65535, to the nearest value, in the machine's byte order, and opaque
// without an alpha plane.
std::string Rgba16Of(const Images& images, const XimRecord& xim) {
  const std::uint32_t maxval = xim.nchannels == 1 ? 255 : (1U << xim.bits_channel) - 1;
  const std::size_t bytes = maxval > 255 ? 2 : 1;
  const auto sample = [&](const std::string& image, std::size_t i) {
    std::uint32_t v = static_cast<std::uint8_t>(image[i * bytes + bytes - 1]);
    if (bytes == 2) v |= std::uint32_t{static_cast<std::uint8_t>(image[i * 2])} << 8;
    // Halves cannot occur: every maxval is odd.
    return static_cast<std::uint16_t>(std::lround(v * 65535.0 / maxval));
  };
  std::string rgba;
  for (std::size_t p = 0; p < images.pgm.size() / bytes; ++p) {
    std::uint16_t pixel[4];
    for (std::size_t k = 0; k < 3; ++k) pixel[k] = sample(images.ppm, 3 * p + k);
    pixel[3] = xim.nchannels == 4 ? sample(images.pgm, p) : 65535;
    rgba.append(reinterpret_cast<const char*>(pixel), sizeof pixel);
  }
  return rgba;
}

// Every fourth byte left out.
std::string WithoutAlpha(const std::string& rgba) {
  std::string rgb;
  for (std::size_t i = 0; i < rgba.size(); ++i) {
    if (i % 4 != 3) rgb += rgba[i];
  }
  return rgb;
}

// The colours of the map FileOf writes, as far as `ncolors` declares them;
// black past them.
std::string ThroughTheMap(const std::string& index, int ncolors) {
  XimBuilder b;
  AddPatternColormap(&b);
  std::string rgb;
  for (const char i : index) {
    const auto entry = static_cast<std::uint8_t>(i);
    for (int k = 0; k < 3; ++k)
      rgb += entry < ncolors ? static_cast<char>(b.colormap[entry][k]) : '\0';
  }
  return rgb;
}

struct LayoutRows {
  int status = -1;
  std::string rows;
  bool warned = false;  // of samples above the maxval
};

// Every row of one layout from a decoder of its own, in one call, into rows
// an odd number of bytes apart from an odd address, so that no sample lies
// where its type would align it. The byte after each row must stay as it
// was.
LayoutRows DecodeLayout(const std::string& file, xim_layout layout) {
  LayoutRows out;
  xim_decoder* d = xim_decoder_new(nullptr);
  xim_set_source_memory(d, file.data(), file.size());
  xim_info info{};
  info.struct_size = sizeof info;
  out.status = xim_read_header(d, &info);
  if (out.status == XIM_OK) out.status = xim_read_image(d, &info);
  const std::size_t row_bytes = xim_row_bytes(d, layout);
  const std::size_t stride = (row_bytes + 1) | 1;
  const std::size_t height = static_cast<std::size_t>(std::max(info.height, 0));
  std::vector<char> buffer(1 + stride * height + 1, '\x5a');
  if (out.status == XIM_OK) {
    out.status = xim_decode_rows(d, layout, 0, info.height, buffer.data() + 1, stride);
  }
  for (std::size_t r = 0; out.status == XIM_OK && r < height; ++r) {
    out.rows.append(buffer.data() + 1 + r * stride, row_bytes);
    EXPECT_EQ(buffer[1 + r * stride + row_bytes], '\x5a') << "past row " << r;
  }
  out.warned = std::string(xim_messages(d)).find("samples above maxval") != std::string::npos;
  xim_decoder_free(d);
  return out;
}

// The rows as the program writes them from each kind of source, and the
// decoder's whole rows in every layout.
void ExpectEveryWayGivesTheReference(const Shape& shape) {
  SCOPED_TRACE(Describe(shape));
  const std::string file = FileOf(shape);
  const ReaderRun in_file = RunReader(ReadXimFile, file);
  ASSERT_EQ(in_file.result, 1) << in_file.messages;
  const Images want = Reference(in_file.xim, file);
  const Images decoded = Decoder(file);
  for (const Images& got :
       {AsTheProgramWrites(file, Source::kFile, 64), AsTheProgramWrites(file, Source::kMemory, 5),
        AsTheProgramWrites(file, Source::kPipe, 3), decoded}) {
    EXPECT_EQ(got.ppm, want.ppm);
    EXPECT_EQ(got.pgm, want.pgm);
    EXPECT_EQ(got.clamped, want.clamped);
  }
  EXPECT_EQ(decoded.rgba, RgbaOf(want, in_file.xim));

  // The layouts for clients, each from a decoder of its own, warning of
  // clamped colour samples as the PPM image does.
  const LayoutRows rgb = DecodeLayout(file, XIM_ROWS_RGB8);
  EXPECT_EQ(rgb.status, XIM_OK);
  EXPECT_EQ(rgb.rows, WithoutAlpha(RgbaOf(want, in_file.xim)));
  EXPECT_EQ(rgb.warned, want.colour_clamped);
  const LayoutRows rgba16 = DecodeLayout(file, XIM_ROWS_RGBA16);
  EXPECT_EQ(rgba16.status, XIM_OK);
  EXPECT_EQ(rgba16.rows, Rgba16Of(want, in_file.xim));
  EXPECT_EQ(rgba16.warned, want.colour_clamped);
  const LayoutRows index = DecodeLayout(file, XIM_ROWS_INDEX8);
  if (shape.channels == 1) {
    EXPECT_EQ(index.status, XIM_OK);
    EXPECT_EQ(index.rows, want.index);
    EXPECT_EQ(ThroughTheMap(index.rows, shape.ncolors), want.ppm);
    EXPECT_FALSE(index.warned);
  } else {
    EXPECT_EQ(index.status, XIM_BAD_ARGUMENT);
  }
}

TEST(Rows, EveryRowLengthGivesTheReferenceBytes) {
  // Lengths around each vector width and a long row with a ragged end. The
  // colour map stops short of 256 colours, so that the last indices are
  // black.
  std::vector<int> widths;
  for (int w = 1; w <= 70; ++w) widths.push_back(w);
  widths.push_back(1001);
  for (const int channels : {1, 3, 4}) {
    for (const int width : widths)
      ExpectEveryWayGivesTheReference({channels, 8, width, width, 3, 0, 240});
  }
}

TEST(Rows, EveryGeometryGivesTheReferenceBytes) {
  const Shape shapes[] = {
      {3, 8, 100, 100, 4, 1},    // the last row ends one byte early
      {4, 8, 100, 100, 4, 150},  // alpha plane short by more than a row
      {4, 8, 77, 60, 5, 0},      // lines shorter than the rows
      {3, 8, 90, 130, 3, 0},     // bytes past each row are skipped
      {4, 8, 67, 67, 3, 400},    // blue plane short, alpha missing
      {3, 1, 45, 45, 3, 0},      // maxval 1: nearly every byte clamped
      {4, 1, 33, 33, 2, 20},     // maxval 1, alpha short
      {3, 4, 80, 80, 3, 0},      // maxval 15: bytes above it are clamped
      {4, 5, 129, 129, 2, 0},    // maxval 31, a ragged last vector
      {4, 7, 40, 40, 2, 0},      // maxval 127: only some bytes clamped
      {3, 7, 1, 1, 1, 0},        // maxval 127: the blue sample alone clamped
      {3, 16, 75, 75, 2, 0},     // two-byte samples
      {4, 12, 75, 75, 2, 30},    // two-byte samples, alpha short
      {1, 8, 83, 83, 3, 10},     // colour-mapped, cut short
      {1, 8, 50, 40, 3, 0, 7},   // colour-mapped, short lines, seven colours
  };
  for (const Shape& shape : shapes) ExpectEveryWayGivesTheReference(shape);
}

// A row's last columns, at the top of the range a width can reach, with
// each plane holding a different stretch of them: the columns no plane has,
// those only some have and those every plane has, encoded at once. Column
// and index arithmetic that wrapped would write elsewhere or read the wrong
// byte.
TEST(Rows, ColumnsAtTheTopOfTheRange) {
  using namespace xim_internal;
  constexpr std::int32_t kTop = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kFirst = kTop - 40;
  constexpr std::int32_t kCount = 40;
  // Where each plane's bytes start and end, asymmetric so that a swapped
  // plane shows.
  const std::int32_t from[] = {kTop - 35, kTop - 33, kTop - 34, kTop - 30};
  const std::int32_t to[] = {kTop - 3, kTop - 5, kTop - 4, kTop - 2};
  std::vector<std::uint8_t> bytes[4];
  RowSpan rows[4];
  for (int p = 0; p < 4; ++p) {
    for (std::int32_t c = from[p]; c < to[p]; ++c)
      bytes[p].push_back(PatternByte(c - kFirst, 0, p));
    rows[p] = {bytes[p].data(), from[p], to[p]};
  }
  const RowOfPlanes planes{rows[0], rows[1], rows[2], rows[3]};
  ColorEntry colours[xim_file::kColormapEntries];
  for (int i = 0; i < xim_file::kColormapEntries; ++i) {
    colours[i] = {0, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i * 5 + 3),
                  static_cast<std::uint8_t>(255 - i)};
  }
  for (const auto& [channels, bits] : {std::pair{1, 8}, {3, 8}, {4, 4}, {4, 16}}) {
    SCOPED_TRACE(std::to_string(channels) + " channels of " + std::to_string(bits) + " bits");
    XimRecord xim;
    xim.nchannels = static_cast<std::int16_t>(channels);
    xim.bits_channel = static_cast<std::int16_t>(bits);
    if (channels == 1) {
      xim.ncolors = 200;
      xim.colors = HeapArray<ColorEntry>(static_cast<ColorEntry*>(std::malloc(sizeof colours)),
                                         XimDeleter{});
      std::copy(std::begin(colours), std::end(colours), xim.colors.get());
    }
    RowEncoding plan;
    char why[160];
    ASSERT_TRUE(ChooseRowEncoding(xim, &plan, why, sizeof why));
    const std::uint32_t maxval = plan.maxval;
    const std::size_t sample = maxval > 255 ? 2 : 1;
    // The bytes a pixel at a time, as the format defines them.
    std::string ppm;
    std::string pgm;
    std::string rgba;
    std::string rgb;
    std::string rgba16;
    std::string index;
    bool clamped = false;
    const auto put = [&](std::string* image, std::uint32_t v) {
      if (v > maxval) clamped = true;
      v = std::min(v, maxval);
      if (sample == 2) *image += static_cast<char>(v >> 8);
      *image += static_cast<char>(v);
    };
    const auto eight = [&](std::uint32_t v) {
      return static_cast<char>((std::min(v, maxval) * 255 + maxval / 2) / maxval);
    };
    const auto sixteen = [&](std::uint32_t v) {
      const auto wide =
          static_cast<std::uint16_t>((std::min(v, maxval) * 65535 + maxval / 2) / maxval);
      rgba16.append(reinterpret_cast<const char*>(&wide), 2);
    };
    for (std::int32_t c = kFirst; c < kFirst + kCount; ++c) {
      std::uint32_t v[4];
      for (int p = 0; p < 4; ++p) v[p] = SpanByte(rows[p], c);
      if (channels == 1) {
        const std::uint8_t* colour = v[0] < 200 ? &colours[v[0]].red : nullptr;
        for (int k = 0; k < 3; ++k) {
          const std::uint8_t byte = colour != nullptr ? colour[k] : 0;
          put(&ppm, byte);
          rgba += static_cast<char>(byte);
          rgb += static_cast<char>(byte);
          sixteen(byte);
        }
        rgba += static_cast<char>(255);
        sixteen(255);
        put(&pgm, 0);
        index += static_cast<char>(v[0]);
        continue;
      }
      for (int p = 0; p < 3; ++p) put(&ppm, v[p]);
      put(&pgm, channels == 4 ? v[3] : 0);
      for (int p = 0; p < 3; ++p) rgba += eight(v[p]);
      rgba += channels == 4 ? eight(v[3]) : static_cast<char>(255);
      for (int p = 0; p < 3; ++p) rgb += eight(v[p]);
      for (int p = 0; p < 3; ++p) sixteen(v[p]);
      sixteen(channels == 4 ? v[3] : maxval);
    }
    // One byte past each row, which no encoder may touch.
    std::string out_ppm(ppm.size() + 1, '\x7e');
    std::string out_pgm(pgm.size() + 1, '\x7e');
    std::string out_rgba(rgba.size() + 1, '\x7e');
    const auto at = [](std::string& s) { return reinterpret_cast<std::uint8_t*>(s.data()); };
    const bool ppm_clamped = EncodePpmRow(planes, plan, kFirst, kCount, at(out_ppm));
    const bool pgm_clamped = EncodePgmRow(planes, plan, kFirst, kCount, at(out_pgm));
    const bool rgba_clamped = EncodeRgbaRow(planes, plan, kFirst, kCount, at(out_rgba));
    EXPECT_EQ(out_ppm, ppm + '\x7e');
    EXPECT_EQ(out_pgm, pgm + '\x7e');
    EXPECT_EQ(out_rgba, rgba + '\x7e');
    EXPECT_EQ(ppm_clamped || pgm_clamped, clamped);
    EXPECT_EQ(rgba_clamped, ppm_clamped);
    std::string out_rgb(rgb.size() + 1, '\x7e');
    std::string out_rgba16(rgba16.size() + 1, '\x7e');
    EXPECT_EQ(EncodeRgbRow(planes, plan, kFirst, kCount, at(out_rgb)), ppm_clamped);
    EXPECT_EQ(EncodeRgba16Row(planes, plan, kFirst, kCount, at(out_rgba16)), ppm_clamped);
    EXPECT_EQ(out_rgb, rgb + '\x7e');
    EXPECT_EQ(out_rgba16, rgba16 + '\x7e');
    if (channels == 1) {
      std::string out_index(index.size() + 1, '\x7e');
      EncodeIndexRow(planes, kFirst, kCount, at(out_index));
      EXPECT_EQ(out_index, index + '\x7e');
    }
  }
}

}  // namespace

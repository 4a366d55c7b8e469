// The PNG images the tests read back: what libpng decodes from one, the
// PPM and PGM samples xim_convert_memory gives for the same file, the kinds
// of file each test goes through, and the check that each PNG sample is the
// PPM's or the PGM's.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ppm_samples.h"
#include "xim.h"
#include "xim_builder.h"

// libpng reads the images back where the build has it (not in the cross
// builds); the other tests run everywhere.
#if defined(XIMCONV_WITH_LIBPNG)
#include <png.h>
constexpr bool kHaveLibpng = true;
#else
constexpr int PNG_COLOR_TYPE_RGB = 2;
constexpr int PNG_COLOR_TYPE_PALETTE = 3;
constexpr int PNG_COLOR_TYPE_RGBA = 6;
constexpr bool kHaveLibpng = false;
#endif

#define SKIP_WITHOUT_TOOL(reason)                                            \
  do {                                                                       \
    if (std::getenv("XIMCONV_REQUIRE_TOOLS") != nullptr) FAIL() << (reason); \
    GTEST_SKIP() << (reason);                                                \
  } while (0)

// What libpng reads from a PNG image, every chunk's CRC and the zlib
// stream's checksum checked.
struct Decoded {
  bool ok = false;
  std::string error;
  std::uint32_t width = 0, height = 0;
  int color_type = -1, depth = 0;
  std::vector<int> sbit;  // empty without sBIT
  std::vector<std::array<std::uint8_t, 3>> palette;
  std::vector<std::pair<std::string, std::string>> texts;
  std::vector<std::uint32_t> samples;  // as stored: indices, or 8 or 16 bits
};

struct PngReading {
  const std::string* bytes;
  std::size_t at = 0;
};

inline Decoded ReadWithLibpng(const std::string& png) {
  Decoded d;
#if !defined(XIMCONV_WITH_LIBPNG)
  static_cast<void>(png);
  d.error = "built without libpng";
  return d;
#else
  png_structp reader = png_create_read_struct(
      PNG_LIBPNG_VER_STRING, &d,
      [](png_structp p, png_const_charp message) {
        static_cast<Decoded*>(png_get_error_ptr(p))->error = message;
        png_longjmp(p, 1);
      },
      [](png_structp, png_const_charp) {});
  png_infop info = png_create_info_struct(reader);
  PngReading source{&png};
  // Nothing with a destructor lives between here and the reads that may
  // jump back.
  std::vector<png_bytep> rows;
  if (setjmp(png_jmpbuf(reader)) != 0) {
    png_destroy_read_struct(&reader, &info, nullptr);
    return d;
  }
  png_set_read_fn(reader, &source, [](png_structp p, png_bytep out, png_size_t size) {
    auto* s = static_cast<PngReading*>(png_get_io_ptr(p));
    if (s->bytes->size() - s->at < size) png_error(p, "the image ends early");
    std::memcpy(out, s->bytes->data() + s->at, size);
    s->at += size;
  });
  png_read_png(reader, info, PNG_TRANSFORM_IDENTITY, nullptr);
  d.width = png_get_image_width(reader, info);
  d.height = png_get_image_height(reader, info);
  d.color_type = png_get_color_type(reader, info);
  d.depth = png_get_bit_depth(reader, info);
  png_color_8p sbit = nullptr;
  if (png_get_sBIT(reader, info, &sbit) != 0) {
    d.sbit = {sbit->red, sbit->green, sbit->blue};
    if (d.color_type == PNG_COLOR_TYPE_RGBA) d.sbit.push_back(sbit->alpha);
  }
  png_colorp palette = nullptr;
  int entries = 0;
  if (png_get_PLTE(reader, info, &palette, &entries) != 0) {
    for (int i = 0; i < entries; ++i) {
      d.palette.push_back({palette[i].red, palette[i].green, palette[i].blue});
    }
  }
  png_textp texts = nullptr;
  const int text_count = png_get_text(reader, info, &texts, nullptr);
  for (int i = 0; i < text_count; ++i) {
    EXPECT_EQ(texts[i].compression, PNG_TEXT_COMPRESSION_NONE);
    d.texts.emplace_back(texts[i].key, std::string(texts[i].text, texts[i].text_length));
  }
  const png_bytepp image_rows = png_get_rows(reader, info);
  const std::size_t per_row = png_get_rowbytes(reader, info);
  const std::size_t wide = d.depth == 16 ? 2 : 1;
  for (std::uint32_t r = 0; r < d.height; ++r) {
    for (std::size_t at = 0; at < per_row; at += wide) {
      const png_bytep p = image_rows[r] + at;
      d.samples.push_back(wide == 2 ? std::uint32_t{p[0]} << 8 | p[1] : p[0]);
    }
  }
  d.ok = true;
  png_destroy_read_struct(&reader, &info, nullptr);
  return d;
#endif
}

struct Case {
  const char* name;
  XimBuilder xim;
  int color_type;
  int depth;
  int bits;             // 0: no sBIT
  std::size_t palette;  // entries, for a palette image
};

inline XimBuilder Pattern(int channels, int width, int height, int bits) {
  XimBuilder b = PatternImage(channels, width, height, width);
  b.bits_channel = bits;
  b.author = "Ada";
  b.date = "Mon Jan  2 15:04:05 2006";
  b.program = "ximgen";
  return b;
}

// Planes whose bytes stay within `bits` bits, so that none is clamped.
inline XimBuilder Held(int channels, int width, int height, int bits) {
  XimBuilder b = Pattern(channels, width, height, bits);
  for (std::string& plane : b.planes) {
    for (char& c : plane) c = static_cast<char>(static_cast<std::uint8_t>(c) & ((1 << bits) - 1));
  }
  return b;
}

inline std::vector<Case> Cases() {
  std::vector<Case> cases;
  cases.push_back({"rgb", Pattern(3, 13, 11, 8), PNG_COLOR_TYPE_RGB, 8, 8, 0});
  cases.push_back({"rgba", Pattern(4, 13, 11, 8), PNG_COLOR_TYPE_RGBA, 8, 8, 0});
  {
    // Every index byte up to 255 with a map of 200: the entries past the map
    // are black, as the PPM shows them.
    XimBuilder b = Pattern(1, 17, 9, 8);
    AddPatternColormap(&b);
    b.ncolors = 200;
    cases.push_back({"colour-mapped", b, PNG_COLOR_TYPE_PALETTE, 8, 0, 256});
  }
  {
    // Indices up to 6 with a map of 4: the last three black.
    XimBuilder b = Pattern(1, 9, 7, 8);
    AddPatternColormap(&b);
    b.ncolors = 4;
    for (char& c : b.planes[0]) c = static_cast<char>(static_cast<std::uint8_t>(c) % 7);
    cases.push_back({"colour-mapped, indices past the map", b, PNG_COLOR_TYPE_PALETTE, 8, 0, 256});
  }
  cases.push_back({"1-bit", Held(3, 11, 5, 1), PNG_COLOR_TYPE_RGB, 8, 1, 0});
  cases.push_back({"4-bit", Held(3, 11, 5, 4), PNG_COLOR_TYPE_RGB, 8, 4, 0});
  cases.push_back({"4-bit with alpha", Held(4, 11, 5, 4), PNG_COLOR_TYPE_RGBA, 8, 4, 0});
  cases.push_back({"12-bit", Pattern(3, 11, 5, 12), PNG_COLOR_TYPE_RGB, 16, 12, 0});
  cases.push_back({"12-bit with alpha", Pattern(4, 11, 5, 12), PNG_COLOR_TYPE_RGBA, 16, 12, 0});
  cases.push_back({"16-bit", Pattern(3, 11, 5, 16), PNG_COLOR_TYPE_RGB, 16, 16, 0});
  {
    XimBuilder b = Pattern(4, 13, 11, 8);
    b.planes[3].resize(30);  // alpha cut short, the rest absent
    cases.push_back({"short planes", b, PNG_COLOR_TYPE_RGBA, 8, 8, 0});
  }
  {
    XimBuilder b = Pattern(3, 13, 11, 8);
    b.bytes_per_line = 9;  // columns 9 to 12 have no bytes
    for (int p = 0; p < 3; ++p) b.planes[p] = PatternPlane(9, 11, p);
    cases.push_back({"lines shorter than the width", b, PNG_COLOR_TYPE_RGB, 8, 8, 0});
  }
  cases.push_back({"clamped samples", Pattern(4, 11, 5, 5), PNG_COLOR_TYPE_RGBA, 8, 5, 0});
  // Several bands, each filtered under the last row of the one before.
  cases.push_back({"many bands", Pattern(4, 301, 700, 8), PNG_COLOR_TYPE_RGBA, 8, 8, 0});
  cases.push_back(
      {"many bands of 16 bits", Pattern(3, 203, 600, 16), PNG_COLOR_TYPE_RGB, 16, 16, 0});
  return cases;
}

// The PNG's samples against the PPM's and the PGM's: each v as
// v * (2^depth - 1) / maxval rounded, and back as s >> (depth - bits).
inline void ExpectSamples(const Case& c, const Decoded& png, const PpmOrPgm& ppm,
                          const PpmOrPgm& pgm) {
  const std::size_t pixels = std::size_t(png.width) * png.height;
  ASSERT_EQ(ppm.samples.size(), 3 * pixels);
  if (c.color_type == PNG_COLOR_TYPE_PALETTE) {
    ASSERT_EQ(png.samples.size(), pixels);
    for (std::size_t i = 0; i < pixels; ++i) {
      ASSERT_LT(png.samples[i], png.palette.size()) << "pixel " << i;
      for (int k = 0; k < 3; ++k) {
        ASSERT_EQ(png.palette[png.samples[i]][k], ppm.samples[3 * i + k]) << "pixel " << i;
      }
    }
    return;
  }
  const bool alpha = c.color_type == PNG_COLOR_TYPE_RGBA;
  const std::size_t channels = alpha ? 4 : 3;
  ASSERT_EQ(png.samples.size(), channels * pixels);
  if (alpha) {
    ASSERT_EQ(pgm.samples.size(), pixels);
  }
  const std::uint32_t top = (1u << c.depth) - 1;
  for (std::size_t i = 0; i < pixels; ++i) {
    for (std::size_t k = 0; k < channels; ++k) {
      const std::uint32_t v = k < 3 ? ppm.samples[3 * i + k] : pgm.samples[i];
      const std::uint32_t s = png.samples[channels * i + k];
      ASSERT_EQ(s, (std::uint64_t{v} * top + ppm.maxval / 2) / ppm.maxval)
          << "pixel " << i << " channel " << k;
      ASSERT_EQ(s >> (c.depth - c.bits), v) << "pixel " << i << " channel " << k;
    }
  }
}

// The scaled picture xim_decode_scaled gives for `file`, in RGBA8 or RGB8.
inline std::vector<std::uint32_t> ScaledPicture(const std::string& file, bool alpha, int width,
                                                int height) {
  xim_decoder* d = xim_decoder_new(nullptr);
  xim_set_source_memory(d, file.data(), file.size());
  EXPECT_EQ(xim_read_header(d, nullptr), XIM_OK);
  EXPECT_EQ(xim_read_image(d, nullptr), XIM_OK);
  const std::size_t pixel = alpha ? 4 : 3;
  std::vector<std::uint8_t> bytes(pixel * std::size_t(width) * std::size_t(height));
  EXPECT_EQ(xim_decode_scaled(d, alpha ? XIM_ROWS_RGBA8 : XIM_ROWS_RGB8, width, height,
                              bytes.data(), pixel * std::size_t(width)),
            XIM_OK);
  xim_decoder_free(d);
  return {bytes.begin(), bytes.end()};
}

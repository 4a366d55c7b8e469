// The row loops: the hand-written AVX-512 loops and the plain ones must
// give the same bytes for every row length, every partial vector at a row's
// end, and every plane geometry that narrows the columns a loop covers.
// Where the processor has no AVX-512 both runs take the plain loops, and the
// comparison with the expected bytes still holds.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "converter/convert.h"
#include "imagelib/hotloop.h"
#include "imagelib/imagelib.h"
#include "tests/reader_run.h"
#include "tests/xim_builder.h"

namespace {

// Restores the processor's choice when a test ends, however it ends.
struct PlainLoops {
  PlainLoops() { AllowAvx512Loops(false); }
  ~PlainLoops() { AllowAvx512Loops(true); }
  PlainLoops(const PlainLoops&) = delete;
  PlainLoops& operator=(const PlainLoops&) = delete;
};

struct Encoded {
  std::string ppm;
  std::string pgm;
  bool clamped = false;
};

// Fills and encodes every row, as WriteRows does, into two strings.
Encoded Convert(const XimRecord& xim) {
  const Conversion conversion = PlanConversion(xim);
  const std::size_t width = static_cast<std::size_t>(xim.width);
  const std::size_t sample_bytes = conversion.maxval > 255 ? 2 : 1;
  std::vector<Pixel> pixels(width);
  std::vector<Sample> alpha(width);
  std::vector<std::uint8_t> ppm(3 * width * sample_bytes);
  std::vector<std::uint8_t> pgm(width * sample_bytes);
  Encoded out;
  for (std::int32_t row = 0; row < xim.height; ++row) {
    FillRow(xim, conversion, row, pixels.data(), alpha.data());
    out.clamped |= ppm_encoderow(ppm.data(), pixels.data(), xim.width, conversion.maxval);
    out.clamped |= pgm_encoderow(pgm.data(), alpha.data(), xim.width, conversion.maxval);
    out.ppm.append(ppm.begin(), ppm.end());
    out.pgm.append(pgm.begin(), pgm.end());
  }
  return out;
}

// The conversion with the hand-written loops, where they run, and without.
struct BothPaths {
  Encoded vector;
  Encoded plain;
};

BothPaths ConvertBothWays(const XimRecord& xim) {
  BothPaths both;
  both.vector = Convert(xim);
  const PlainLoops loops;
  both.plain = Convert(xim);
  return both;
}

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
         " bytes short";
}

ReaderRun Read(const Shape& s) {
  XimBuilder b = PatternImage(s.channels, s.width, s.height, s.bytes_per_line);
  b.bits_channel = s.bits;
  if (s.channels == 1) {
    AddPatternColormap(&b);
    b.ncolors = s.ncolors;
  }
  std::string bytes = b.Bytes();
  bytes.resize(bytes.size() - static_cast<std::size_t>(s.short_by));
  return RunReader(ReadXimFile, bytes);
}

// The colour of index `i` in a pattern colour map of `ncolors` colours.
std::string MappedColor(int i, int ncolors) {
  if (i >= ncolors) return std::string(3, '\0');
  return {static_cast<char>(i), static_cast<char>(i * 5 + 3), static_cast<char>(255 - i)};
}

TEST(RowLoops, EveryRowLengthGivesTheExpectedBytesOnBothPaths) {
  // Lengths around each vector width (16 and 64 samples, 16 pixels) and a
  // long row with a ragged end; 8-bit samples never need clamping. The
  // colour map stops short of 256 colours, so that the last indices are
  // black.
  std::vector<int> widths;
  for (int w = 1; w <= 70; ++w) widths.push_back(w);
  widths.push_back(1001);
  constexpr int kColors = 240;
  for (const int channels : {1, 3, 4}) {
    for (const int width : widths) {
      const Shape shape{channels, 8, width, width, 3, 0, kColors};
      const ReaderRun read = Read(shape);
      ASSERT_EQ(read.result, 1) << read.messages;
      std::string ppm;
      std::string pgm;
      for (int r = 0; r < shape.height; ++r) {
        for (int c = 0; c < width; ++c) {
          if (channels == 1) {
            ppm += MappedColor(PatternByte(c, r, 0), kColors);
          } else {
            for (int p = 0; p < 3; ++p) ppm += static_cast<char>(PatternByte(c, r, p));
          }
          pgm += static_cast<char>(channels == 4 ? PatternByte(c, r, 3) : 0);
        }
      }
      const BothPaths both = ConvertBothWays(read.xim);
      SCOPED_TRACE(Describe(shape));
      for (const Encoded* out : {&both.vector, &both.plain}) {
        EXPECT_EQ(out->ppm, ppm);
        EXPECT_EQ(out->pgm, pgm);
        EXPECT_FALSE(out->clamped);
      }
    }
  }
}

TEST(RowLoops, BothPathsAgreeOnEveryGeometry) {
  const Shape shapes[] = {
      {3, 8, 100, 100, 4, 1},    // the last row ends one byte early
      {4, 8, 100, 100, 4, 150},  // alpha plane short by more than a row
      {4, 8, 77, 60, 5, 0},      // lines shorter than the rows
      {3, 8, 90, 130, 3, 0},     // bytes past each row are skipped
      {4, 8, 67, 67, 3, 400},    // blue plane short, alpha missing
      {3, 4, 80, 80, 3, 0},      // maxval 15: bytes above it are clamped
      {4, 5, 129, 129, 2, 0},    // maxval 31, a ragged last vector
      {3, 16, 75, 75, 2, 0},     // two-byte samples
      {1, 8, 83, 83, 3, 10},     // colour-mapped
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(Describe(shape));
    const ReaderRun read = Read(shape);
    ASSERT_EQ(read.result, 1) << read.messages;
    const BothPaths both = ConvertBothWays(read.xim);
    EXPECT_EQ(both.vector.ppm, both.plain.ppm);
    EXPECT_EQ(both.vector.pgm, both.plain.pgm);
    EXPECT_EQ(both.vector.clamped, both.plain.clamped);
  }
}

// The vector narrowing packs with saturation, which is right only while no
// sample is above 255; larger samples anywhere in a row must still come out
// clamped to maxval, as the plain loop writes them.
TEST(RowLoops, LargeSamplesAnywhereInARowAreClampedOnBothPaths) {
  for (const std::uint32_t large : {256U, 65535U, 65536U, 0x7FFFFFFFU, 0x80000000U, 0xFFFFFFFFU}) {
    for (const int at : {0, 15, 16, 63, 64, 100, 130}) {
      std::vector<Sample> row(131);
      for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<Sample>(i * 2 % 256);
      row[static_cast<std::size_t>(at)] = large;
      std::string expected;
      for (const Sample s : row) expected += static_cast<char>(s > 255 ? 255 : s);
      for (const bool avx512 : {true, false}) {
        AllowAvx512Loops(avx512);
        std::string out(row.size(), '\0');
        const bool clamped = pgm_encoderow(reinterpret_cast<std::uint8_t*>(out.data()), row.data(),
                                           static_cast<int>(row.size()), 255);
        AllowAvx512Loops(true);
        SCOPED_TRACE("sample " + std::to_string(large) + " at " + std::to_string(at) +
                     (avx512 ? ", vector loops" : ", plain loops"));
        EXPECT_TRUE(clamped);
        EXPECT_EQ(out, expected);
      }
    }
  }
}

}  // namespace

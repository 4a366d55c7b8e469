// The layouts for clients and scaled pictures: what each refuses, and
// xim_decode_scaled's pictures, which must be the box filter xim.h defines,
// computed here pixel pair by pixel pair over the image's full rows, for
// every size a picture may have. The rows' bytes themselves are checked in
// rows_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "xim.h"
#include "xim_builder.h"

namespace {

using Decoder = std::unique_ptr<xim_decoder, decltype(&xim_decoder_free)>;

// A decoder that has read the header and the planes of `file`, which must
// outlive it.
Decoder Open(const std::string& file, xim_info* info, const xim_allocator* allocator = nullptr) {
  Decoder d(xim_decoder_new(allocator), xim_decoder_free);
  *info = xim_info{};
  info->struct_size = sizeof *info;
  const xim_limits none{XIM_NO_LIMIT, XIM_NO_LIMIT};
  xim_set_limits(d.get(), &none);
  xim_set_source_memory(d.get(), file.data(), file.size());
  EXPECT_EQ(xim_read_header(d.get(), info), XIM_OK);
  EXPECT_EQ(xim_read_image(d.get(), info), XIM_OK);
  return d;
}

// The image's full rows in `layout`.
std::vector<std::uint8_t> FullRows(xim_decoder* d, xim_layout layout, int height) {
  const std::size_t row_bytes = xim_row_bytes(d, layout);
  std::vector<std::uint8_t> rows(row_bytes * static_cast<std::size_t>(height));
  EXPECT_EQ(xim_decode_rows(d, layout, 0, height, rows.data(), row_bytes), XIM_OK);
  return rows;
}

// How much of image pixel i, as [i * m, i * m + m), lies under picture
// pixel j, as [j * n, j * n + n): both in m-ths of an image pixel, along an
// axis of n image pixels and m picture pixels.
std::int64_t Overlap(std::int64_t i, std::int64_t m, std::int64_t j, std::int64_t n) {
  const std::int64_t lo = std::max(i * m, j * n);
  const std::int64_t hi = std::min(i * m + m, j * n + n);
  return std::max<std::int64_t>(0, hi - lo);
}

// num / den to the nearest integer, halves up.
std::uint8_t Rounded(std::uint64_t num, std::uint64_t den) {
  return static_cast<std::uint8_t>((2 * num + den) / (2 * den));
}

// The picture as xim.h defines it, from rows of `samples` bytes a pixel
// (4: RGBA, weighted by alpha; 3: RGB).
std::vector<std::uint8_t> BoxFilter(const std::vector<std::uint8_t>& rows, int w, int h, int width,
                                    int height, int samples) {
  std::vector<std::uint8_t> picture;
  for (int Y = 0; Y < height; ++Y) {
    for (int X = 0; X < width; ++X) {
      std::uint64_t sums[4] = {};
      std::uint64_t weights = 0;
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          const auto weight =
              static_cast<std::uint64_t>(Overlap(x, width, X, w) * Overlap(y, height, Y, h));
          const std::uint8_t* p = &rows[(static_cast<std::size_t>(y) * w + x) * samples];
          const std::uint64_t alpha = samples == 4 ? p[3] : 1;
          for (int k = 0; k < 3; ++k) sums[k] += weight * alpha * p[k];
          sums[3] += weight * alpha;
          weights += weight;
        }
      }
      for (int k = 0; k < 3; ++k) {
        picture.push_back(sums[3] == 0 ? 0 : Rounded(sums[k], sums[3]));
      }
      if (samples == 4) picture.push_back(Rounded(sums[3], weights));
    }
  }
  return picture;
}

// Index rows only for a colour-mapped image; no layout's rows into a
// stride shorter than a row, or into nothing.
TEST(Layouts, RefuseMisuse) {
  XimBuilder mapped_image = PatternImage(1, 5, 3, 5);
  AddPatternColormap(&mapped_image);
  const std::string mapped = mapped_image.Bytes();
  const std::string direct = PatternImage(4, 5, 3, 5).Bytes();
  xim_info info;
  Decoder colour_mapped = Open(mapped, &info);
  Decoder rgba = Open(direct, &info);
  std::vector<std::uint8_t> rows(5 * 3 * 8);
  EXPECT_EQ(xim_row_bytes(colour_mapped.get(), XIM_ROWS_INDEX8), 5u);
  EXPECT_EQ(xim_row_bytes(rgba.get(), XIM_ROWS_INDEX8), 0u);
  EXPECT_EQ(xim_decode_rows(rgba.get(), XIM_ROWS_INDEX8, 0, 3, rows.data(), 5), XIM_BAD_ARGUMENT);
  EXPECT_EQ(xim_decode_rows(rgba.get(), XIM_ROWS_INDEX8, 0, 0, rows.data(), 5), XIM_BAD_ARGUMENT);
  const struct {
    xim_layout layout;
    std::size_t row_bytes;
  } layouts[] = {{XIM_ROWS_RGB8, 15}, {XIM_ROWS_RGBA16, 40}};
  for (xim_decoder* d : {colour_mapped.get(), rgba.get()}) {
    for (const auto& [layout, row_bytes] : layouts) {
      SCOPED_TRACE(layout);
      EXPECT_EQ(xim_row_bytes(d, layout), row_bytes);
      EXPECT_EQ(xim_decode_rows(d, layout, 0, 3, rows.data(), row_bytes), XIM_OK);
      EXPECT_EQ(xim_decode_rows(d, layout, 0, 3, rows.data(), row_bytes - 1), XIM_BAD_ARGUMENT);
      EXPECT_EQ(xim_decode_rows(d, layout, 0, 3, nullptr, row_bytes), XIM_BAD_ARGUMENT);
      EXPECT_EQ(xim_decode_rows(d, layout, 2, 2, rows.data(), row_bytes), XIM_BAD_ARGUMENT);
      EXPECT_EQ(xim_decode_rows(nullptr, layout, 0, 1, rows.data(), row_bytes), XIM_BAD_ARGUMENT);
      EXPECT_EQ(xim_row_bytes(nullptr, layout), 0u);
    }
  }
  EXPECT_EQ(xim_decode_rows(colour_mapped.get(), XIM_ROWS_INDEX8, 0, 3, rows.data(), 4),
            XIM_BAD_ARGUMENT);
  EXPECT_EQ(xim_decode_rows(colour_mapped.get(), XIM_ROWS_INDEX8, 0, 3, nullptr, 5),
            XIM_BAD_ARGUMENT);
  const auto unknown = static_cast<xim_layout>(7);
  EXPECT_EQ(xim_row_bytes(rgba.get(), unknown), 0u);
  EXPECT_EQ(xim_decode_rows(rgba.get(), unknown, 0, 1, rows.data(), 40), XIM_BAD_ARGUMENT);

  // Before the planes, no layout has rows.
  Decoder early(xim_decoder_new(nullptr), xim_decoder_free);
  xim_set_source_memory(early.get(), mapped.data(), mapped.size());
  ASSERT_EQ(xim_read_header(early.get(), &info), XIM_OK);
  for (const xim_layout layout : {XIM_ROWS_INDEX8, XIM_ROWS_RGB8, XIM_ROWS_RGBA16}) {
    EXPECT_EQ(xim_row_bytes(early.get(), layout), 0u);
    EXPECT_EQ(xim_decode_rows(early.get(), layout, 0, 1, rows.data(), 40), XIM_BAD_ARGUMENT);
  }
  EXPECT_STREQ(xim_messages(colour_mapped.get()), "");
}

struct Image {
  const char* name;
  std::string file;
};

std::vector<Image> Images() {
  // Alpha that varies, with a strip down the left that is wholly
  // transparent, so that a picture's first column is too.
  XimBuilder rgba = PatternImage(4, 17, 9, 17);
  for (int r = 0; r < 9; ++r) {
    for (int c = 0; c < 4; ++c) rgba.planes[3][static_cast<std::size_t>(r) * 17 + c] = 0;
  }
  XimBuilder four_bits = PatternImage(4, 23, 13, 23);  // maxval 15: clamped and scaled
  four_bits.bits_channel = 4;
  XimBuilder mapped = PatternImage(1, 17, 9, 17);
  AddPatternColormap(&mapped);
  std::string cut = PatternImage(4, 17, 9, 17).Bytes();
  cut.resize(cut.size() - 100);  // the alpha plane short
  return {{"Rgba", rgba.Bytes()},
          {"Rgb", PatternImage(3, 17, 9, 17).Bytes()},
          {"FourBits", four_bits.Bytes()},
          {"ColourMapped", mapped.Bytes()},
          {"CutShort", cut},
          {"OneColumn", PatternImage(4, 1, 9, 1).Bytes()},
          {"OneRow", PatternImage(4, 17, 1, 17).Bytes()}};
}

TEST(Scaled, EverySizeIsTheBoxFilterOfTheFullRows) {
  for (const Image& image : Images()) {
    SCOPED_TRACE(image.name);
    xim_info info;
    Decoder d = Open(image.file, &info);
    const int w = info.width;
    const int h = info.height;
    // 1 x 1; the same size; odd ratios; one dimension only; every pixel
    // split in two.
    const std::pair<int, int> sizes[] = {
        {1, 1}, {w, h}, {5, 3}, {w, 4}, {6, h}, {w - 1, h - 1}, {(w + 1) / 2, (h + 1) / 2}, {3, 7}};
    for (const auto& [width, height] : sizes) {
      if (width < 1 || height < 1 || width > w || height > h) continue;
      SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
      for (const auto& [layout, samples] : {std::pair{XIM_ROWS_RGBA8, 4}, {XIM_ROWS_RGB8, 3}}) {
        SCOPED_TRACE(samples);
        const std::vector<std::uint8_t> want =
            BoxFilter(FullRows(d.get(), layout, h), w, h, width, height, samples);
        // Rows a few bytes apart more than they need, which must stay as
        // they were.
        const std::size_t row = static_cast<std::size_t>(width) * samples;
        const std::size_t stride = row + 3;
        std::vector<std::uint8_t> got(stride * static_cast<std::size_t>(height), 0xa5);
        ASSERT_EQ(xim_decode_scaled(d.get(), layout, width, height, got.data(), stride), XIM_OK);
        for (int y = 0; y < height; ++y) {
          const auto at = got.begin() + static_cast<std::ptrdiff_t>(y * stride);
          EXPECT_EQ(
              std::vector<std::uint8_t>(at, at + static_cast<std::ptrdiff_t>(row)),
              std::vector<std::uint8_t>(want.begin() + static_cast<std::ptrdiff_t>(y * row),
                                        want.begin() + static_cast<std::ptrdiff_t>(y * row + row)))
              << "row " << y;
          EXPECT_TRUE(std::all_of(at + static_cast<std::ptrdiff_t>(row),
                                  at + static_cast<std::ptrdiff_t>(stride),
                                  [](std::uint8_t b) { return b == 0xa5; }))
              << "past row " << y;
        }
      }
    }
  }
}

// The picture's rows say what the image's rows say: a clamped colour once,
// as the PPM image would.
TEST(Scaled, WarnsOfClampedSamplesAsTheRowsDo) {
  XimBuilder four_bits = PatternImage(3, 10, 6, 10);
  four_bits.bits_channel = 4;
  const std::string file = four_bits.Bytes();
  xim_info info;
  Decoder d = Open(file, &info);
  std::uint8_t picture[5 * 3 * 3];
  ASSERT_EQ(xim_decode_scaled(d.get(), XIM_ROWS_RGB8, 5, 3, picture, 15), XIM_OK);
  ASSERT_EQ(xim_decode_scaled(d.get(), XIM_ROWS_RGB8, 5, 3, picture, 15), XIM_OK);
  EXPECT_STREQ(xim_messages(d.get()),
               "warning: samples above maxval 15 were written as 15 in the image\n");
}

// An allocator that keeps count of the bytes it has out, and the most it
// ever had.
struct Tally {
  std::map<void*, std::size_t> sizes;
  std::size_t out = 0;
  std::size_t most = 0;
};

void* TallyAllocate(void* user, std::size_t size, int zeroed) {
  auto& t = *static_cast<Tally*>(user);
  void* memory = zeroed != 0 ? std::calloc(size, 1) : std::malloc(size);
  if (memory == nullptr) return nullptr;
  t.sizes[memory] = size;
  t.out += size;
  t.most = std::max(t.most, t.out);
  return memory;
}

void TallyRelease(void* user, void* memory) {
  auto& t = *static_cast<Tally*>(user);
  t.out -= t.sizes[memory];
  t.sizes.erase(memory);
  std::free(memory);
}

// A picture of a large image holds one of the image's rows and a few of its
// own, not the image.
TEST(Scaled, HoldsAFewRowsWhateverTheImagesSize) {
  XimBuilder large;
  large.nchannels = 4;
  large.width = 2000;
  large.height = 1500;  // 12 MB in RGBA; the planes are missing and read as zeros
  large.bytes_per_line = 2000;
  const std::string file = large.Bytes();
  Tally tally;
  const xim_allocator allocator{TallyAllocate, TallyRelease, &tally};
  xim_info info;
  Decoder d = Open(file, &info, &allocator);
  const std::size_t before = tally.out;
  tally.most = tally.out;
  std::vector<std::uint8_t> picture(40 * 30 * 4, 1);
  ASSERT_EQ(xim_decode_scaled(d.get(), XIM_ROWS_RGBA8, 40, 30, picture.data(), 40 * 4), XIM_OK);
  EXPECT_LE(tally.most - before, 2000 * 4 + 40 * 100 + 4096);
  EXPECT_EQ(tally.out, before);
  EXPECT_TRUE(std::all_of(picture.begin(), picture.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(Scaled, RefusesWhatItCannotMake) {
  const std::string file = PatternImage(4, 17, 9, 17).Bytes();
  xim_info info;
  Decoder d = Open(file, &info);
  std::vector<std::uint8_t> picture(17 * 9 * 4);
  const auto scaled = [&](xim_layout layout, int width, int height, std::size_t stride) {
    return xim_decode_scaled(d.get(), layout, width, height, picture.data(), stride);
  };
  EXPECT_EQ(scaled(XIM_ROWS_RGBA8, 17, 9, 17 * 4), XIM_OK);
  EXPECT_EQ(scaled(XIM_ROWS_RGB8, 17, 9, 17 * 3), XIM_OK);
  const struct {
    const char* what;
    xim_layout layout;
    int width;
    int height;
    std::size_t stride;
  } cases[] = {
      {"wider than the image", XIM_ROWS_RGBA8, 18, 9, 18 * 4},
      {"taller than the image", XIM_ROWS_RGBA8, 17, 10, 17 * 4},
      {"no width", XIM_ROWS_RGBA8, 0, 9, 17 * 4},
      {"no height", XIM_ROWS_RGB8, 5, 0, 17 * 4},
      {"a negative width", XIM_ROWS_RGBA8, -5, 3, 17 * 4},
      {"a negative height", XIM_ROWS_RGBA8, 5, -3, 17 * 4},
      {"a short stride", XIM_ROWS_RGBA8, 5, 3, 5 * 4 - 1},
      {"a short stride for RGB", XIM_ROWS_RGB8, 5, 3, 5 * 3 - 1},
      {"PPM samples", XIM_ROWS_PPM, 5, 3, 17 * 4},
      {"PGM samples", XIM_ROWS_PGM, 5, 3, 17 * 4},
      {"16-bit RGBA", XIM_ROWS_RGBA16, 5, 3, 17 * 8},
      {"index bytes", XIM_ROWS_INDEX8, 5, 3, 17 * 4},
      {"no such layout", static_cast<xim_layout>(0), 5, 3, 17 * 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scaled(c.layout, c.width, c.height, c.stride), XIM_BAD_ARGUMENT) << c.what;
  }
  EXPECT_EQ(xim_decode_scaled(d.get(), XIM_ROWS_RGBA8, 5, 3, nullptr, 20), XIM_BAD_ARGUMENT);
  EXPECT_EQ(xim_decode_scaled(nullptr, XIM_ROWS_RGBA8, 5, 3, picture.data(), 20), XIM_BAD_ARGUMENT);
  EXPECT_STREQ(xim_messages(d.get()), "");

  // Before the planes.
  Decoder early(xim_decoder_new(nullptr), xim_decoder_free);
  xim_set_source_memory(early.get(), file.data(), file.size());
  EXPECT_EQ(xim_decode_scaled(early.get(), XIM_ROWS_RGBA8, 5, 3, picture.data(), 20),
            XIM_BAD_ARGUMENT);
  ASSERT_EQ(xim_read_header(early.get(), &info), XIM_OK);
  EXPECT_EQ(xim_decode_scaled(early.get(), XIM_ROWS_RGBA8, 5, 3, picture.data(), 20),
            XIM_BAD_ARGUMENT);

  // A decoder that failed returns its failure.
  XimBuilder two_channels = PatternImage(2, 4, 4, 4);
  const std::string unsupported = two_channels.Bytes();
  Decoder failed(xim_decoder_new(nullptr), xim_decoder_free);
  xim_set_source_memory(failed.get(), unsupported.data(), unsupported.size());
  ASSERT_EQ(xim_read_header(failed.get(), &info), XIM_OK);
  ASSERT_EQ(xim_read_image(failed.get(), &info), XIM_UNSUPPORTED);
  EXPECT_EQ(xim_decode_scaled(failed.get(), XIM_ROWS_RGBA8, 2, 2, picture.data(), 20),
            XIM_UNSUPPORTED);
}

// An image of 2^48 pixels or more, which one byte a line lets a small file
// declare: its sums could not be held, and it is refused before any row.
TEST(Scaled, RefusesAnImageWhoseSumsWouldOverflow) {
  XimBuilder vast;
  vast.nchannels = 3;
  vast.width = 99999999;
  vast.bytes_per_line = 1;
  // A blank ends the width's digits and starts the height's: 30000000, as
  // they run on into the colour count's 0.
  vast.raw.push_back({xim_file::kHeight, " 3000000"});
  const std::string file = vast.Bytes();
  xim_info info;
  Decoder d = Open(file, &info);
  ASSERT_GE(std::uint64_t(info.width) * std::uint64_t(info.height), std::uint64_t{1} << 48);
  std::uint8_t pixel[4];
  EXPECT_EQ(xim_decode_scaled(d.get(), XIM_ROWS_RGBA8, 1, 1, pixel, 4), XIM_TOO_LARGE);
  EXPECT_EQ(xim_decode_scaled(d.get(), XIM_ROWS_RGB8, 1, 1, pixel, 4), XIM_TOO_LARGE);
}

}  // namespace

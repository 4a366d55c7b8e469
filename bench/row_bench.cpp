// The row path on one core: the program's conversion of an image from a
// file, from the planes straight into the output buffer, with /dev/null
// behind it,
// and the old way through 32-bit rows against the library's rows.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "convert.h"
#include "imagelib.h"
#include "xim.h"
#include "xim_builder.h"

namespace {

constexpr int kHeight = 64;

// An image of `width` x kHeight pixels, and its planes.
XimBuilder Image(int channels, int bits, int width) {
  XimBuilder b = PatternImage(channels, width, kHeight, width);
  b.bits_channel = bits;
  if (channels == 1) AddPatternColormap(&b);
  return b;
}

// The whole conversion as the program runs it, from a file, both images to
// /dev/null, so that only the reading of the planes where they lie, the row
// path and the output buffer count.
void RowPath(benchmark::State& state, int channels, int bits) {
  const auto width = static_cast<int>(state.range(0));
  const std::string bytes = Image(channels, bits, width).Bytes();
  FILE* in = std::tmpfile();
  if (in == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), in) != bytes.size()) {
    std::abort();
  }
  FILE* image_out = std::fopen("/dev/null", "wb");
  FILE* alpha_out = std::fopen("/dev/null", "wb");
  for (auto _ : state) {
    std::rewind(in);
    ConvertXim(in, image_out, alpha_out);
  }
  pm_close(image_out);
  pm_close(alpha_out);
  std::fclose(in);
  state.SetItemsProcessed(state.iterations() * width * kHeight);
}

// Planes to the bytes of both images in memory, a row at a time: the way
// the program used to go, widening every byte into 32-bit Pixel and Sample
// rows and narrowing them again (here as plain loops, which the compiler
// vectorises as well as it can), against the library's, straight from the
// planes into bytes.
void PixelRowsToBytes(benchmark::State& state, int channels, int bits) {
  const auto width = static_cast<int>(state.range(0));
  const XimBuilder image = Image(channels, bits, width);
  const bool mapped = channels == 1;
  const Sample maxval = mapped ? 255 : (Sample{1} << bits) - 1;
  std::vector<Pixel> pixels(static_cast<std::size_t>(width));
  std::vector<Sample> alpha(static_cast<std::size_t>(width));
  std::vector<std::uint8_t> ppm(static_cast<std::size_t>(width) * 6);
  std::vector<std::uint8_t> pgm(static_cast<std::size_t>(width) * 2);
  Pixel colors[256] = {};
  for (std::size_t i = 0; i < image.colormap.size(); ++i) {
    colors[i] = {image.colormap[i][0], image.colormap[i][1], image.colormap[i][2]};
  }
  const auto plane = [&](int p) {
    return reinterpret_cast<const std::uint8_t*>(image.planes[static_cast<std::size_t>(p)].data());
  };
  Pixel* __restrict px = pixels.data();
  Sample* __restrict al = alpha.data();
  std::uint8_t* __restrict po = ppm.data();
  std::uint8_t* __restrict ao = pgm.data();
  for (auto _ : state) {
    for (int row = 0; row < kHeight; ++row) {
      const std::size_t at = static_cast<std::size_t>(row) * width;
      const std::uint8_t* __restrict r = plane(0) + at;
      if (mapped) {
        for (int c = 0; c < width; ++c) px[c] = colors[r[c]];
      } else {
        const std::uint8_t* __restrict g = plane(1) + at;
        const std::uint8_t* __restrict b = plane(2) + at;
        for (int c = 0; c < width; ++c) px[c] = {r[c], g[c], b[c]};
        if (channels == 4) {
          const std::uint8_t* __restrict a = plane(3) + at;
          for (int c = 0; c < width; ++c) al[c] = a[c];
        }
      }
      const Sample* __restrict samples = &px[0].r;
      if (maxval > 255) {
        for (int i = 0; i < 3 * width; ++i) {
          po[2 * i] = static_cast<std::uint8_t>(samples[i] >> 8);
          po[2 * i + 1] = static_cast<std::uint8_t>(samples[i]);
        }
        for (int i = 0; i < width; ++i) {
          ao[2 * i] = static_cast<std::uint8_t>(al[i] >> 8);
          ao[2 * i + 1] = static_cast<std::uint8_t>(al[i]);
        }
      } else {
        for (int i = 0; i < 3 * width; ++i) po[i] = static_cast<std::uint8_t>(samples[i]);
        for (int i = 0; i < width; ++i) ao[i] = static_cast<std::uint8_t>(al[i]);
      }
    }
    benchmark::DoNotOptimize(ppm.data());
    benchmark::DoNotOptimize(pgm.data());
  }
  state.SetItemsProcessed(state.iterations() * width * kHeight);
}

void LibraryRowsToBytes(benchmark::State& state, int channels, int bits) {
  const auto width = static_cast<int>(state.range(0));
  const std::string bytes = Image(channels, bits, width).Bytes();
  xim_decoder* d = xim_decoder_new(nullptr);
  xim_set_source_memory(d, bytes.data(), bytes.size());
  if (xim_read_header(d, nullptr) != XIM_OK || xim_read_image(d, nullptr) != XIM_OK) std::abort();
  std::vector<std::uint8_t> ppm(xim_row_bytes(d, XIM_ROWS_PPM));
  std::vector<std::uint8_t> pgm(xim_row_bytes(d, XIM_ROWS_PGM));
  for (auto _ : state) {
    for (int row = 0; row < kHeight; ++row) {
      xim_decode_rows(d, XIM_ROWS_PPM, row, 1, ppm.data(), ppm.size());
      xim_decode_rows(d, XIM_ROWS_PGM, row, 1, pgm.data(), pgm.size());
    }
    benchmark::DoNotOptimize(ppm.data());
    benchmark::DoNotOptimize(pgm.data());
  }
  xim_decoder_free(d);
  state.SetItemsProcessed(state.iterations() * width * kHeight);
}

std::uint64_t OrWords(const void* bytes, std::size_t size) {
  const auto* words = static_cast<const std::uint64_t*>(bytes);
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < size / 8; ++i) bits |= words[i];
  return bits;
}

// A yardstick for the RGBA row path: the same bytes read and written, in the
// same order and in buffers of the same sizes, by a plain OR loop and
// memset, with no work on the samples. It shows how much of the row path's
// time is the moving of its bytes on this machine.
void MemoryTraffic(benchmark::State& state) {
  const auto width = static_cast<std::size_t>(state.range(0));
  std::vector<std::vector<std::uint64_t>> planes(
      4, std::vector<std::uint64_t>(width / 8 * kHeight, 1));
  std::vector<std::uint8_t> ppm(width * 3);
  std::vector<std::uint8_t> pgm(width);
  std::size_t row = 0;
  std::uint64_t bits = 0;
  for (auto _ : state) {
    for (const auto& plane : planes) bits |= OrWords(plane.data() + row * width / 8, width);
    std::memset(ppm.data(), static_cast<int>(bits & 0x7F), ppm.size());
    std::memset(pgm.data(), static_cast<int>(bits & 0x7F), pgm.size());
    benchmark::DoNotOptimize(bits);
    benchmark::ClobberMemory();
    row = (row + 1) % kHeight;
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

// Rows of 1024 pixels fit the first-level cache with room to spare; rows of
// 4096 (a 48 KiB Pixel row) spill into the second level.
BENCHMARK_CAPTURE(RowPath, colormapped, 1, 8)->Arg(1024)->Arg(4096);
BENCHMARK_CAPTURE(RowPath, rgb, 3, 8)->Arg(1024)->Arg(4096);
BENCHMARK_CAPTURE(RowPath, rgba, 4, 8)->Arg(1024)->Arg(4096);
BENCHMARK_CAPTURE(RowPath, rgb16, 3, 16)->Arg(1024)->Arg(4096);
BENCHMARK(MemoryTraffic)->Arg(1024)->Arg(4096);
BENCHMARK_CAPTURE(PixelRowsToBytes, colormapped, 1, 8)->Arg(1024)->Arg(4096);
BENCHMARK_CAPTURE(LibraryRowsToBytes, colormapped, 1, 8)->Arg(1024)->Arg(4096);
BENCHMARK_CAPTURE(PixelRowsToBytes, rgb, 3, 8)->Arg(1024)->Arg(4096);
BENCHMARK_CAPTURE(LibraryRowsToBytes, rgb, 3, 8)->Arg(1024)->Arg(4096);
BENCHMARK_CAPTURE(PixelRowsToBytes, rgba, 4, 8)->Arg(1024)->Arg(4096);
BENCHMARK_CAPTURE(LibraryRowsToBytes, rgba, 4, 8)->Arg(1024)->Arg(4096);
BENCHMARK_CAPTURE(PixelRowsToBytes, rgb16, 3, 16)->Arg(1024)->Arg(4096);
BENCHMARK_CAPTURE(LibraryRowsToBytes, rgb16, 3, 16)->Arg(1024)->Arg(4096);

BENCHMARK_MAIN();

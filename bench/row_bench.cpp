// The row path on one core: filling the Pixel and Sample rows from the
// planes and encoding them as PPM and PGM bytes, as the writers do before
// handing a row to the stream.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "converter/convert.h"
#include "imagelib/imagelib.h"
#include "tests/xim_builder.h"
#include "xim/xim.h"

namespace {

constexpr int kHeight = 64;

struct Fixture {
  XimRecord xim;
  Conversion conversion;
};

Fixture Load(int channels, int bits, int width) {
  XimBuilder b;
  b.nchannels = channels;
  b.bits_channel = bits;
  b.width = width;
  b.height = kHeight;
  b.bytes_per_line = width;
  b.ncolors = channels == 1 ? 256 : 0;
  for (int i = 0; b.ncolors > 0 && i < 256; ++i) {
    b.colormap.push_back({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i),
                          static_cast<std::uint8_t>(i * 7)});
  }
  for (int p = 0; p < channels; ++p) b.planes.push_back(PatternPlane(width, kHeight, p));
  std::string bytes = b.Bytes();
  FILE* in = fmemopen(bytes.data(), bytes.size(), "rb");
  Fixture f;
  if (ReadXimFile(in, &f.xim) == 0) std::abort();
  std::fclose(in);
  f.conversion = PlanConversion(f.xim);
  return f;
}

void RowPath(benchmark::State& state, int channels, int bits) {
  const auto width = static_cast<int>(state.range(0));
  const Fixture f = Load(channels, bits, width);
  const Sample maxval = f.conversion.maxval;
  std::vector<Pixel> pixels(width);
  std::vector<Sample> alpha(width);
  std::vector<std::uint8_t> ppm(width * 3 * 2);
  std::vector<std::uint8_t> pgm(width * 2);
  std::int32_t row = 0;
  for (auto _ : state) {
    FillRow(f.xim, f.conversion, row, pixels.data(), alpha.data());
    ppm_encoderow(ppm.data(), pixels.data(), width, maxval);
    pgm_encoderow(pgm.data(), alpha.data(), width, maxval);
    benchmark::DoNotOptimize(ppm.data());
    benchmark::DoNotOptimize(pgm.data());
    row = (row + 1) % kHeight;
  }
  state.SetItemsProcessed(state.iterations() * width);
}

}  // namespace

// Rows of 1024 pixels fit the first-level cache with room to spare; rows of
// 4096 (a 48 KiB Pixel row) spill into the second level.
BENCHMARK_CAPTURE(RowPath, colormapped, 1, 8)->Arg(1024)->Arg(4096);
BENCHMARK_CAPTURE(RowPath, rgb, 3, 8)->Arg(1024)->Arg(4096);
BENCHMARK_CAPTURE(RowPath, rgba, 4, 8)->Arg(1024)->Arg(4096);
BENCHMARK_CAPTURE(RowPath, rgb16, 3, 16)->Arg(1024)->Arg(4096);

BENCHMARK_MAIN();

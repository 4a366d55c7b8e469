// The row path on one core: filling the Pixel and Sample rows from the
// planes and encoding them as PPM and PGM bytes, as the writers do before
// handing a row to the stream.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "converter/convert.h"
#include "imagelib/hotloop.h"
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
  XimBuilder b = PatternImage(channels, width, kHeight, width);
  b.bits_channel = bits;
  if (channels == 1) AddPatternColormap(&b);
  std::string bytes = b.Bytes();
  FILE* in = fmemopen(bytes.data(), bytes.size(), "rb");
  Fixture f;
  if (ReadXimFile(in, &f.xim) == 0) std::abort();
  std::fclose(in);
  f.conversion = PlanConversion(f.xim);
  return f;
}

// Rows come from pm_allocrow, as in the program, so that they are aligned
// the same way. `avx512` false runs the plain loops in place of the
// hand-written ones, to show what those are worth.
void RowPath(benchmark::State& state, int channels, int bits, bool avx512) {
  const auto width = static_cast<int>(state.range(0));
  const Fixture f = Load(channels, bits, width);
  const Sample maxval = f.conversion.maxval;
  const HeapArray<Pixel> pixels(static_cast<Pixel*>(pm_allocrow(width, sizeof(Pixel))));
  const HeapArray<Sample> alpha(static_cast<Sample*>(pm_allocrow(width, sizeof(Sample))));
  std::vector<std::uint8_t> ppm(width * 3 * 2);
  std::vector<std::uint8_t> pgm(width * 2);
  AllowAvx512Loops(avx512);
  std::int32_t row = 0;
  for (auto _ : state) {
    FillRow(f.xim, f.conversion, row, pixels.get(), alpha.get());
    ppm_encoderow(ppm.data(), pixels.get(), width, maxval);
    pgm_encoderow(pgm.data(), alpha.get(), width, maxval);
    benchmark::DoNotOptimize(ppm.data());
    benchmark::DoNotOptimize(pgm.data());
    row = (row + 1) % kHeight;
  }
  AllowAvx512Loops(true);
  state.SetItemsProcessed(state.iterations() * width);
}

XIMCONV_HOT_LOOP std::uint64_t OrWords(const void* bytes, std::size_t size) {
  const auto* words = static_cast<const std::uint64_t*>(bytes);
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < size / 8; ++i) bits |= words[i];
  return bits;
}

// A yardstick for the RGBA row path: the same bytes read and written, in the
// same order and in buffers of the same sizes, by memset and a plain OR
// loop, with no work on the samples. It shows how much of the row path's
// time is the moving of its bytes on this machine.
void MemoryTraffic(benchmark::State& state) {
  const auto width = static_cast<std::size_t>(state.range(0));
  std::vector<std::vector<std::uint64_t>> planes(
      4, std::vector<std::uint64_t>(width / 8 * kHeight, 1));
  const HeapArray<Pixel> pixels(
      static_cast<Pixel*>(pm_allocrow(static_cast<int>(width), sizeof(Pixel))));
  const HeapArray<Sample> alpha(
      static_cast<Sample*>(pm_allocrow(static_cast<int>(width), sizeof(Sample))));
  std::vector<std::uint8_t> ppm(width * 3);
  std::vector<std::uint8_t> pgm(width);
  std::size_t row = 0;
  std::uint64_t bits = 0;
  for (auto _ : state) {
    for (const auto& plane : planes) bits |= OrWords(plane.data() + row * width / 8, width);
    std::memset(pixels.get(), static_cast<int>(bits & 0x7F), width * sizeof(Pixel));
    std::memset(alpha.get(), static_cast<int>(bits & 0x7F), width * sizeof(Sample));
    bits |= OrWords(pixels.get(), width * sizeof(Pixel));
    std::memset(ppm.data(), static_cast<int>(bits & 0x7F), ppm.size());
    bits |= OrWords(alpha.get(), width * sizeof(Sample));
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
BENCHMARK_CAPTURE(RowPath, colormapped, 1, 8, true)->Arg(1024)->Arg(4096);
BENCHMARK_CAPTURE(RowPath, rgb, 3, 8, true)->Arg(1024)->Arg(4096);
BENCHMARK_CAPTURE(RowPath, rgba, 4, 8, true)->Arg(1024)->Arg(4096);
BENCHMARK_CAPTURE(RowPath, rgb16, 3, 16, true)->Arg(1024)->Arg(4096);
BENCHMARK_CAPTURE(RowPath, rgba_plain_loops, 4, 8, false)->Arg(1024)->Arg(4096);
BENCHMARK(MemoryTraffic)->Arg(1024)->Arg(4096);

BENCHMARK_MAIN();

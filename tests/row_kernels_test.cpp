// The row kernels: every set this processor can run must give the bytes of
// the reference kernels for every row length, start offset and partial
// vector at a row's end.
#include "row_kernels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "imagelib.h"

namespace {

// Runs the conversion with one set of kernels; the processor's choice
// comes back when the test ends, however it ends.
struct UsingKernels {
  explicit UsingKernels(const RowKernels* kernels) { UseKernels(kernels); }
  ~UsingKernels() { UseKernels(nullptr); }
  UsingKernels(const UsingKernels&) = delete;
  UsingKernels& operator=(const UsingKernels&) = delete;
};

// The vector narrowing packs with saturation, which is right only while no
// sample is above 255; larger samples anywhere in a row must still come out
// clamped to maxval, as the plain loop writes them.
TEST(RowLoops, LargeSamplesAnywhereInARowAreClampedWithEveryKernel) {
  for (const std::uint32_t large : {256U, 65535U, 65536U, 0x7FFFFFFFU, 0x80000000U, 0xFFFFFFFFU}) {
    for (const int at : {0, 15, 16, 63, 64, 100, 130}) {
      std::vector<Sample> row(131);
      for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<Sample>(i * 2 % 256);
      row[static_cast<std::size_t>(at)] = large;
      std::string expected;
      for (const Sample s : row) expected += static_cast<char>(s > 255 ? 255 : s);
      for (const RowKernels* kernels : RunnableKernels()) {
        const UsingKernels using_them(kernels);
        std::string out(row.size(), '\0');
        const bool clamped = pgm_encoderow(reinterpret_cast<std::uint8_t*>(out.data()), row.data(),
                                           static_cast<int>(row.size()), 255);
        SCOPED_TRACE("sample " + std::to_string(large) + " at " + std::to_string(at) + ", " +
                     kernels->name);
        EXPECT_TRUE(clamped);
        EXPECT_EQ(out, expected);
      }
    }
  }
}

// Each kernel of each set against the reference, over row lengths around
// every vector width and long ones with ragged ends, from several start
// offsets, with guard bytes on both sides of every output: a mask that
// reaches one element too far shows here, and under the sanitizers when it
// reads too far.
TEST(RowKernels, EveryKernelGivesTheReferenceBytes) {
  std::vector<std::int32_t> lengths;
  for (std::int32_t n = 0; n <= 70; ++n) lengths.push_back(n);
  for (const std::int32_t n : {127, 128, 129, 1001, 4096, 4099, 10007}) lengths.push_back(n);
  constexpr std::size_t kGuard = 64;
  constexpr std::uint8_t kUntouched = 0xA5;
  const RowKernels& reference = ReferenceKernels();
  ColorTable colors;
  for (int i = 0; i < 256; ++i) {
    SetTableColor(&colors, i, static_cast<std::uint8_t>(i * 55),
                  static_cast<std::uint8_t>(i ^ 0x5A), static_cast<std::uint8_t>(255 - i));
  }

  // `out` holds the kernel's output between two guards of kUntouched bytes.
  const auto guarded = [&](std::size_t bytes) {
    return std::vector<std::uint8_t>(bytes + 2 * kGuard, kUntouched);
  };
  const auto guards_intact = [&](const std::vector<std::uint8_t>& out) {
    for (std::size_t i = 0; i < kGuard; ++i) {
      if (out[i] != kUntouched || out[out.size() - 1 - i] != kUntouched) return false;
    }
    return true;
  };

  for (const RowKernels* kernels : RunnableKernels()) {
    for (const std::int32_t n : lengths) {
      for (const std::size_t offset : {0, 1, 3}) {
        SCOPED_TRACE(std::string(kernels->name) + ", " + std::to_string(n) + " elements from " +
                     std::to_string(offset));
        const auto count = static_cast<std::size_t>(n);
        std::vector<std::uint8_t> bytes(3 * count + offset + 3);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
          bytes[i] = static_cast<std::uint8_t>(i * 151 + (i >> 7));
        }
        const std::uint8_t* r = bytes.data() + offset;
        const std::uint8_t* g = r + count;
        const std::uint8_t* b = g + count;
        const std::size_t pixel_bytes = count * sizeof(Pixel);
        const std::size_t sample_bytes = count * sizeof(Sample);

        std::vector<std::uint8_t> want = guarded(pixel_bytes);
        std::vector<std::uint8_t> got = guarded(pixel_bytes);
        // Pixels and samples may start anywhere a Sample may.
        const auto pixels = [&](std::vector<std::uint8_t>& out) {
          return reinterpret_cast<Pixel*>(out.data() + kGuard);
        };
        const auto samples = [&](std::vector<std::uint8_t>& out) {
          return reinterpret_cast<Sample*>(out.data() + kGuard);
        };
        reference.interleave_rgb(pixels(want), r, g, b, n);
        kernels->interleave_rgb(pixels(got), r, g, b, n);
        EXPECT_EQ(got, want) << "interleave_rgb";
        EXPECT_TRUE(guards_intact(got)) << "interleave_rgb";

        want = got = guarded(pixel_bytes);
        reference.look_up_colors(pixels(want), r, colors, n);
        kernels->look_up_colors(pixels(got), r, colors, n);
        EXPECT_EQ(got, want) << "look_up_colors";
        EXPECT_TRUE(guards_intact(got)) << "look_up_colors";

        want = got = guarded(sample_bytes);
        reference.widen_bytes(samples(want), r, n);
        kernels->widen_bytes(samples(got), r, n);
        EXPECT_EQ(got, want) << "widen_bytes";
        EXPECT_TRUE(guards_intact(got)) << "widen_bytes";

        // Samples up to 255, then up to 65535: the bytes are defined as long
        // as the samples fit them. The OR is defined always.
        for (const Sample scale : {Sample{1}, Sample{257}, Sample{65793}}) {
          std::vector<Sample> in(count + offset);
          for (std::size_t i = 0; i < in.size(); ++i) in[i] = bytes[i % bytes.size()] * scale;
          const Sample* from = in.data() + offset;
          std::vector<std::uint8_t> want_bytes = guarded(count);
          std::vector<std::uint8_t> got_bytes = guarded(count);
          const Sample want_or = reference.narrow_bytes(want_bytes.data() + kGuard, from, count);
          const Sample got_or = kernels->narrow_bytes(got_bytes.data() + kGuard, from, count);
          EXPECT_EQ(got_or, want_or) << "narrow_bytes, samples times " << scale;
          if (want_or <= 255) {
            EXPECT_EQ(got_bytes, want_bytes) << "narrow_bytes";
          }
          EXPECT_TRUE(guards_intact(got_bytes)) << "narrow_bytes";

          std::vector<std::uint8_t> want_words = guarded(2 * count);
          std::vector<std::uint8_t> got_words = guarded(2 * count);
          const Sample want_words_or =
              reference.narrow_words(want_words.data() + kGuard, from, count);
          const Sample got_words_or = kernels->narrow_words(got_words.data() + kGuard, from, count);
          EXPECT_EQ(got_words_or, want_words_or) << "narrow_words, samples times " << scale;
          if (want_words_or <= 65535) {
            EXPECT_EQ(got_words, want_words) << "narrow_words";
          }
          EXPECT_TRUE(guards_intact(got_words)) << "narrow_words";
        }
      }
    }
  }
}

// The program runs the best set the processor has; no set goes missing
// because the compiler quietly built one copy only. Where the machine is
// known (an emulated processor model in CI), XIMCONV_EXPECT_KERNELS names
// the set that must run.
TEST(RowKernels, TheBestSetIsChosen) {
  const std::span<const RowKernels* const> runnable = RunnableKernels();
  ASSERT_FALSE(runnable.empty());
  EXPECT_EQ(&Kernels(), runnable[0]);
  EXPECT_STREQ(runnable.back()->name, "plain");
  if (const char* expected = std::getenv("XIMCONV_EXPECT_KERNELS")) {
    EXPECT_STREQ(Kernels().name, expected);
  }
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vl")) {
    EXPECT_STREQ(runnable[0]->name, "avx512");
  } else if (__builtin_cpu_supports("avx2")) {
    EXPECT_STREQ(runnable[0]->name, "avx2");
  }
#endif
}

}  // namespace

// The row kernels for x86-64: the reference loops compiled for AVX2 and
// for AVX-512, a hand-written AVX-512 colour lookup, and a hand-written AVX2
// interleave and two-byte narrowing. Built only for x86-64.
#include <immintrin.h>

#include <cstring>

#include "row_loops.h"

namespace {

#define XIMCONV_AVX2 __attribute__((target("avx2")))
#define XIMCONV_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl")))

XIMCONV_LOOP_SET(Avx2, XIMCONV_AVX2)
XIMCONV_LOOP_SET(Avx512, XIMCONV_AVX512)

// Sixteen pixels are 192 bytes, six vectors of 32: byte j of vector v is
// byte (32v + j) % 4 of channel (32v + j) % 12 / 4 of pixel (32v + j) / 12,
// which is that channel's byte of the pixel when it is a sample's low byte
// and zero otherwise. Each channel has a shuffle mask a vector, 0x80 where
// its bytes do not go.
struct InterleaveMasks {
  std::uint8_t select[6][3][32];
};

constexpr InterleaveMasks MakeInterleaveMasks() {
  InterleaveMasks t{};
  for (int v = 0; v < 6; ++v) {
    for (int j = 0; j < 32; ++j) {
      const int at = 32 * v + j;
      for (int channel = 0; channel < 3; ++channel) {
        const bool here = at % 4 == 0 && at % 12 / 4 == channel;
        t.select[v][channel][j] = here ? static_cast<std::uint8_t>(at / 12) : 0x80;
      }
    }
  }
  return t;
}

alignas(32) constexpr InterleaveMasks kInterleave = MakeInterleaveMasks();

XIMCONV_AVX2 inline __m256i InBothHalves(const std::uint8_t* bytes) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)));
}

XIMCONV_AVX2 inline __m256i Spread(__m256i bytes, int v, int channel) {
  return _mm256_shuffle_epi8(
      bytes, _mm256_load_si256(reinterpret_cast<const __m256i*>(kInterleave.select[v][channel])));
}

// The compiler spreads bytes to three-sample pixels with long chains of
// permutes; with each channel's sixteen bytes in both halves of a vector, one
// byte shuffle a channel and vector places them instead, 2.8 times as fast
// on AVX2 without AVX-512 (bench/README.md).
XIMCONV_AVX2 void InterleaveRgbAvx2Shuffles(Pixel* __restrict out,
                                            const std::uint8_t* __restrict red,
                                            const std::uint8_t* __restrict green,
                                            const std::uint8_t* __restrict blue, std::int32_t n) {
  std::int32_t k = 0;
  for (; k + 16 <= n; k += 16) {
    const __m256i r = InBothHalves(red + k);
    const __m256i g = InBothHalves(green + k);
    const __m256i b = InBothHalves(blue + k);
    auto* to = reinterpret_cast<__m256i*>(out + k);
    for (int v = 0; v < 6; ++v) {
      const __m256i rg = _mm256_or_si256(Spread(r, v, 0), Spread(g, v, 1));
      _mm256_storeu_si256(to + v, _mm256_or_si256(rg, Spread(b, v, 2)));
    }
  }
  InterleaveRgbLoop(out + k, red + k, green + k, blue + k, n - k);
}

// Each half of a vector holds four samples; one byte shuffle puts their
// two low bytes, most significant first, in the low eight bytes of each
// half, the other in the high eight, so that two vectors, ORed and with
// their middle quarters swapped, make 32 bytes in order: half the
// instructions of the compiler's packs and unpacks, 1.6 times as fast.
alignas(32) constexpr std::uint8_t kWordsLow[32] = {
    1, 0, 5, 4, 9, 8, 13, 12, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
    1, 0, 5, 4, 9, 8, 13, 12, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
alignas(32) constexpr std::uint8_t kWordsHigh[32] = {
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 1, 0, 5, 4, 9, 8, 13, 12,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 1, 0, 5, 4, 9, 8, 13, 12};

XIMCONV_AVX2 Sample NarrowWordsAvx2Shuffles(std::uint8_t* __restrict out,
                                            const Sample* __restrict in, std::size_t n) {
  const __m256i low = _mm256_load_si256(reinterpret_cast<const __m256i*>(kWordsLow));
  const __m256i high = _mm256_load_si256(reinterpret_cast<const __m256i*>(kWordsHigh));
  __m256i bits = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + 8));
    bits = _mm256_or_si256(bits, _mm256_or_si256(a, b));
    const __m256i both = _mm256_or_si256(_mm256_shuffle_epi8(a, low), _mm256_shuffle_epi8(b, high));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i),
                        _mm256_permute4x64_epi64(both, 0xD8));
  }
  const __m128i half =
      _mm_or_si128(_mm256_castsi256_si128(bits), _mm256_extracti128_si256(bits, 1));
  const __m128i quarter = _mm_or_si128(half, _mm_srli_si128(half, 8));
  const __m128i word = _mm_or_si128(quarter, _mm_srli_si128(quarter, 4));
  const auto vector_bits = static_cast<Sample>(_mm_cvtsi128_si32(word));
  return vector_bits | NarrowWordsLoop(out + 2 * i, in + i, n - i);
}

constexpr RowKernels kAvx2 = {.name = "avx2",
                              .interleave_rgb = InterleaveRgbAvx2Shuffles,
                              .widen_bytes = WidenBytesAvx2,
                              .look_up_colors = LookUpColorsAvx2,
                              .narrow_bytes = NarrowBytesAvx2,
                              .narrow_words = NarrowWordsAvx2Shuffles};

// The unmasked forms of some operations start from a deliberately undefined
// vector that GCC 12 warns about; these loops use the all-lanes masked
// forms, which do the same work.
constexpr __mmask16 kAllLanes = 0xFFFF;

// The first `count` of sixteen lanes, all of them from 16 up: the mask for
// the partial vector at a row's end, so that nothing past it is touched.
XIMCONV_AVX512 inline __mmask16 FirstLanes(std::int64_t count) {
  return count >= 16 ? kAllLanes : static_cast<__mmask16>((1U << count) - 1);
}

XIMCONV_AVX512 inline __m512i WidenLanes(__mmask16 lanes, const std::uint8_t* bytes) {
  return _mm512_maskz_cvtepu8_epi32(kAllLanes, _mm_maskz_loadu_epi8(lanes, bytes));
}

// Sixteen pixels are 48 samples, three vectors of sixteen: sample d of
// vector v is channel (16v + d) % 3 of pixel (16v + d) / 3, whose colour's
// byte that shift brings down.
struct SampleOrder {
  std::int32_t pixel[3][16];
  std::int32_t shift[3][16];
};

constexpr SampleOrder MakeSampleOrder() {
  SampleOrder t{};
  for (int v = 0; v < 3; ++v) {
    for (int d = 0; d < 16; ++d) {
      t.pixel[v][d] = (16 * v + d) / 3;
      t.shift[v][d] = 8 * ((16 * v + d) % 3);
    }
  }
  return t;
}

alignas(64) constexpr SampleOrder kOrder = MakeSampleOrder();

// The whole colour map fits in sixteen registers. A two-source permute picks
// among 32 colours by an index's low five bits, and bits 5 to 7 choose among
// the eight picks: sixteen lookups in about twenty instructions (a gather is
// slower than the scalar loop on these processors). The sixteen colours are
// then spread into 48 samples.
XIMCONV_AVX512 void LookUpColorsAvx512Permutes(Pixel* __restrict out,
                                               const std::uint8_t* __restrict index,
                                               const ColorTable& colors, std::int32_t n) {
  const std::uint32_t* packed = colors.packed;
  const auto part = [packed](std::size_t j)
                        XIMCONV_AVX512 { return _mm512_loadu_si512(packed + 16 * j); };
  const __m512i t0 = part(0), t1 = part(1), t2 = part(2), t3 = part(3);
  const __m512i t4 = part(4), t5 = part(5), t6 = part(6), t7 = part(7);
  const __m512i t8 = part(8), t9 = part(9), t10 = part(10), t11 = part(11);
  const __m512i t12 = part(12), t13 = part(13), t14 = part(14), t15 = part(15);
  const __m512i bit5 = _mm512_set1_epi32(32);
  const __m512i bit6 = _mm512_set1_epi32(64);
  const __m512i bit7 = _mm512_set1_epi32(128);
  const __m512i low_byte = _mm512_set1_epi32(0xFF);
  // Pixels k to k + 15, of which the first `count` exist.
  const auto group = [&](std::int32_t k, std::int32_t count) XIMCONV_AVX512 {
    const __m512i i = WidenLanes(FirstLanes(count), index + k);
    const __mmask16 b5 = _mm512_test_epi32_mask(i, bit5);
    const __mmask16 b6 = _mm512_test_epi32_mask(i, bit6);
    const __mmask16 b7 = _mm512_test_epi32_mask(i, bit7);
    const auto pick = [&](__m512i a, __m512i b, __m512i c, __m512i d) XIMCONV_AVX512 {
      return _mm512_mask_blend_epi32(b5, _mm512_permutex2var_epi32(a, i, b),
                                     _mm512_permutex2var_epi32(c, i, d));
    };
    const __m512i below128 =
        _mm512_mask_blend_epi32(b6, pick(t0, t1, t2, t3), pick(t4, t5, t6, t7));
    const __m512i above128 =
        _mm512_mask_blend_epi32(b6, pick(t8, t9, t10, t11), pick(t12, t13, t14, t15));
    const __m512i picked = _mm512_mask_blend_epi32(b7, below128, above128);
    Sample* to = reinterpret_cast<Sample*>(out + k);
    for (int v = 0; v < 3; ++v, to += 16) {
      const __m512i spread =
          _mm512_maskz_permutexvar_epi32(kAllLanes, _mm512_load_si512(kOrder.pixel[v]), picked);
      const __m512i samples = _mm512_and_si512(
          _mm512_maskz_srlv_epi32(kAllLanes, spread, _mm512_load_si512(kOrder.shift[v])), low_byte);
      const std::int32_t filled = 3 * count - 16 * v;
      if (filled > 0) _mm512_mask_storeu_epi32(to, FirstLanes(filled), samples);
    }
  };
  std::int32_t k = 0;
  for (; k + 16 <= n; k += 16) group(k, 16);
  if (k < n) group(k, n - k);
}

// The compiler's AVX-512 loops, the hand-written colour lookup, which is
// about 1.6 times as fast as the compiler's, and the AVX2 set's two-byte
// narrowing, which beats the AVX-512 loop on the machines that have both: on
// an Intel Xeon (AVX-512 F/BW/VL/VBMI) 4.70-4.88 against 2.71-2.80
// Gpixel/s with 4096-pixel rows, and the whole 16-bit row path 2.09 against
// 1.34 with 1024-pixel rows (bench/README.md).
constexpr RowKernels kAvx512 = {.name = "avx512",
                                .interleave_rgb = InterleaveRgbAvx512,
                                .widen_bytes = WidenBytesAvx512,
                                .look_up_colors = LookUpColorsAvx512Permutes,
                                .narrow_bytes = NarrowBytesAvx512,
                                .narrow_words = NarrowWordsAvx2Shuffles};

bool HasAvx512() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl");
}
bool HasAvx2() { return __builtin_cpu_supports("avx2"); }

}  // namespace

std::size_t WiderKernelSets(const RowKernels** sets, std::size_t room) {
  __builtin_cpu_init();
  std::size_t count = 0;
  if (count < room && HasAvx512()) sets[count++] = &kAvx512;
  if (count < room && HasAvx2()) sets[count++] = &kAvx2;
  return count;
}

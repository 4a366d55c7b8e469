// Support for the row loops, which run once for every row of every image.
//
// Plain loops are marked XIMCONV_HOT_LOOP and compiled several times: for
// machines with AVX-512, with AVX2, and for any x86-64, the loader picking
// the one that runs here. Sanitized builds keep one plain copy, since the
// loader's choice runs before the sanitizers are ready.
//
// The few loops where the compiler's own vectorisation leaves much behind
// also have a hand-written AVX-512 copy, marked XIMCONV_AVX512 and chosen at
// run time by UseAvx512Loops(). That choice is an ordinary test, so those
// copies run under the sanitizers too.
#pragma once

// GCC says it is building for AddressSanitizer with a macro, clang only
// through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define XIMCONV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define XIMCONV_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__x86_64__) && defined(__GNUC__) && !defined(XIMCONV_NO_MULTIVERSION)
#define XIMCONV_HAVE_AVX512_LOOPS 1
#define XIMCONV_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl")))
#if !defined(XIMCONV_ADDRESS_SANITIZER)
#define XIMCONV_HOT_LOOP \
  __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#endif
#endif

#ifndef XIMCONV_HOT_LOOP
#define XIMCONV_HOT_LOOP
#endif

#if defined(XIMCONV_HAVE_AVX512_LOOPS)
#include <immintrin.h>

#include <cstdint>

// The unmasked forms of some operations start from a deliberately undefined
// vector that GCC 12 warns about; the hand-written loops use the all-lanes
// masked forms, which do the same work.
inline constexpr __mmask16 kAllLanes = 0xFFFF;

// The first `count` of sixteen lanes, all of them from 16 up: the mask for
// the partial vector at a row's end, so that nothing past it is touched.
XIMCONV_AVX512 inline __mmask16 FirstLanes(std::int64_t count) {
  return count >= 16 ? kAllLanes : static_cast<__mmask16>((1U << count) - 1);
}
#endif

// Whether the hand-written AVX-512 loops run: when this processor has
// AVX-512 (F, BW and VL) and they have not been turned off.
bool UseAvx512Loops();

// Turns the hand-written loops off (false) or back on where the processor
// allows; tests use it to compare both paths on one machine.
void AllowAvx512Loops(bool allowed);

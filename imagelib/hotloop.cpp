/*
 * Keeps one process-wide switch for the AVX-512 loops, set from the processor's features at first
 * use.
 */
#include "hotloop.h"

namespace {

bool ProcessorHasAvx512() {
#if defined(XIMCONV_HAVE_AVX512_LOOPS)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl");
#else
  return false;
#endif
}

// Returns a reference so that AllowAvx512Loops can overwrite the detected value.
bool& Allowed() {
  static bool allowed = ProcessorHasAvx512();
  return allowed;
}

}  // namespace

bool UseAvx512Loops() { return Allowed(); }

void AllowAvx512Loops(bool allowed) { Allowed() = allowed && ProcessorHasAvx512(); }

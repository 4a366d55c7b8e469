// The compiler's own loops, made of the library's reference loops.
#include "compiled_kernels.h"

#include "row_loops.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

namespace {

// The target attribute lets the compiler use these instructions in the marked functions alone,
// whatever the rest of the build allows, so they may run only after CompiledKernels has checked
// the processor.
#define XIMCONV_BENCH_AVX2 __attribute__((target("avx2")))
#define XIMCONV_BENCH_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl")))
XIMCONV_LOOP_SET(CompiledAvx2, XIMCONV_BENCH_AVX2)
XIMCONV_LOOP_SET(CompiledAvx512, XIMCONV_BENCH_AVX512)

constexpr RowKernels kAvx2Compiled = {.name = "avx2-compiled",
                                      .interleave_rgb = InterleaveRgbCompiledAvx2,
                                      .widen_bytes = WidenBytesCompiledAvx2,
                                      .look_up_colors = LookUpColorsCompiledAvx2,
                                      .narrow_bytes = NarrowBytesCompiledAvx2,
                                      .narrow_words = NarrowWordsCompiledAvx2};

constexpr RowKernels kAvx512Compiled = {.name = "avx512-compiled",
                                        .interleave_rgb = InterleaveRgbCompiledAvx512,
                                        .widen_bytes = WidenBytesCompiledAvx512,
                                        .look_up_colors = LookUpColorsCompiledAvx512,
                                        .narrow_bytes = NarrowBytesCompiledAvx512,
                                        .narrow_words = NarrowWordsCompiledAvx512};

}  // namespace

// The result points to a constant table with static lifetime, so the caller frees nothing. An
// unknown name gives nullptr, and so does "avx512" on a processor with only AVX2: there is no fall
// back to the narrower set.
const RowKernels* CompiledKernels(std::string_view set) {
  // Fills in what __builtin_cpu_supports reads, which matters if a static initialiser calls this
  // before the runtime has done so.
  __builtin_cpu_init();
  // Tests the same three features as XIMCONV_BENCH_AVX512 names, since the compiler may use any of
  // them; one left out could end in an illegal instruction.
  if (set == "avx512" && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vl")) {
    return &kAvx512Compiled;
  }
  if (set == "avx2" && __builtin_cpu_supports("avx2")) return &kAvx2Compiled;
  return nullptr;
}

#else

const RowKernels* CompiledKernels(std::string_view /*set*/) { return nullptr; }

#endif

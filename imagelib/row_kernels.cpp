// The row kernels: the reference loops, the plain set made of them, and
// the choice among the sets this processor can run; the wider sets live in
// a file of their own for each processor family (row_kernels_x86.cpp).
#include "row_kernels.h"

#include <cstring>

#include "row_loops.h"

namespace {

// The empty second argument adds no target attribute, so these functions are compiled for the
// baseline and need no processor check.
XIMCONV_LOOP_SET(Plain, )

constexpr RowKernels kPlain = {.name = "plain",
                               .interleave_rgb = InterleaveRgbPlain,
                               .widen_bytes = WidenBytesPlain,
                               .look_up_colors = LookUpColorsPlain,
                               .narrow_bytes = NarrowBytesPlain,
                               .narrow_words = NarrowWordsPlain};

struct Runnable {
  const RowKernels* sets[4] = {};
  std::size_t count = 0;
};

Runnable FindRunnable() {
  Runnable r;
  // Room for 3 keeps the fourth slot free for the plain set, which goes last so that the list is
  // never empty: with only AVX2 found, count goes from 1 to 2.
  r.count = WiderKernelSets(r.sets, 3);
  r.sets[r.count++] = &kPlain;
  return r;
}

const Runnable& RunnableSets() {
  // Built once, on the first call; being static, it keeps the spans that RunnableKernels() returns
  // valid.
  static const Runnable runnable = FindRunnable();
  return runnable;
}

// Null means that Kernels() has yet to pick a set.
const RowKernels* chosen = nullptr;

}  // namespace

// maxval must fit in a byte: with 255, samples 300 and 12 are written as 255 and 12, and 300 is
// returned. An empty row gives 0.
Sample ClampBytes(std::uint8_t* __restrict out, const Sample* __restrict in, std::size_t n,
                  Sample maxval) {
  Sample largest = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Sample s = in[i];
    largest = s > largest ? s : largest;
    out[i] = static_cast<std::uint8_t>(s < maxval ? s : maxval);
  }
  return largest;
}

// Fills 2 * n bytes, so maxval may be at most 65535; 0x1234 within maxval becomes 0x12, 0x34.
Sample ClampWords(std::uint8_t* __restrict out, const Sample* __restrict in, std::size_t n,
                  Sample maxval) {
  Sample largest = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Sample s = in[i];
    largest = s > largest ? s : largest;
    const Sample v = s < maxval ? s : maxval;
    out[2 * i] = static_cast<std::uint8_t>(v >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(v);
  }
  return largest;
}

// Sets both forms together, as each lookup reads just one of them: 1, 2, 3 packs to 0x030201. The
// index is not checked.
void SetTableColor(ColorTable* table, int i, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  table->padded[i] = {r, g, b, 0};
  table->packed[i] = std::uint32_t{r} | std::uint32_t{g} << 8 | std::uint32_t{b} << 16;
}

const RowKernels& ReferenceKernels() { return kPlain; }

std::span<const RowKernels* const> RunnableKernels() {
  const Runnable& r = RunnableSets();
  return {r.sets, r.count};
}

const RowKernels& Kernels() {
  if (chosen == nullptr) chosen = RunnableSets().sets[0];
  return *chosen;
}

// Keeps the pointer, not a copy, so the set must outlive its use.
void UseKernels(const RowKernels* kernels) { chosen = kernels; }

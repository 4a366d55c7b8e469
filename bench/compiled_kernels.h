// The benchmark's yardsticks for the hand-written kernels: every kernel of a
// set as the compiler makes it of the reference loops, for the same
// instructions.
#pragma once

#include <string_view>

#include "row_kernels.h"

// The compiler's own loops for every kernel of `set` ("avx512" or "avx2"),
// where this processor can run them, else nullptr.
const RowKernels* CompiledKernels(std::string_view set);

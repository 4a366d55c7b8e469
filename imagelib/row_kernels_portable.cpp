// The row kernels on processors with no sets beyond the reference loops,
// which the compiler vectorises for the target's baseline.
#include "row_loops.h"

std::size_t WiderKernelSets(const RowKernels** /*sets*/, std::size_t /*room*/) { return 0; }

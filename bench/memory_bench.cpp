// The whole conversion in memory, as the browser page runs it: an Xim file's
// bytes to the bytes of `ximconv FILE`, timed natively so that
// bench/web_bench.js can set the WebAssembly build beside it.
//
//   memory_bench FILE KERNELS RUNS
//
// KERNELS names a set of row kernels ("plain", "avx2", ...) or is "chosen"
// for the program's own choice. Prints the median milliseconds of RUNS
// conversions and the kernels that ran.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "convert.h"
#include "row_kernels.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: memory_bench FILE KERNELS RUNS\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string kernels = argv[2];
  if (kernels != "chosen") {
    const RowKernels* named = nullptr;
    for (const RowKernels* k : RunnableKernels()) {
      if (k->name == kernels) named = k;
    }
    if (named == nullptr) {
      std::fprintf(stderr, "memory_bench: this processor cannot run the %s kernels\n", argv[2]);
      return 1;
    }
    UseKernels(named);
  }
  const int runs = std::max(1, std::atoi(argv[3]));
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const MemoryConversion result = ConvertXimBytes(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), true, false);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (!result.converted) {
      std::fputs(result.messages.c_str(), stderr);
      return 1;
    }
    times.push_back(took.count());
  }
  std::sort(times.begin(), times.end());
  std::printf("%.3f %s\n", times[times.size() / 2], Kernels().name);
  return 0;
}

// The whole conversion in memory, as the browser page runs it: an Xim file's
// bytes to the bytes of `ximconv FILE`, through the library, timed natively
// so that bench/web_bench.js can set the WebAssembly build beside it.
//
//   memory_bench FILE RUNS
//
// Prints the median milliseconds of RUNS conversions and the version of the
// row loops that ran: "plain" where the library was built with one version
// only (memory_bench_plain), else the one the system chose at start.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "xim.h"

namespace {

const char* RowLoops() {
#if defined(XIM_ONE_VERSION)
  return "plain";
#elif defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && !defined(__clang__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? "avx2" : "plain";
#else
  return "plain";
#endif
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: memory_bench FILE RUNS\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const int runs = std::max(1, std::atoi(argv[2]));
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    unsigned char* image = nullptr;
    std::size_t size = 0;
    char* messages = nullptr;
    // Unlimited, as the page converts.
    const xim_limits none{XIM_NO_LIMIT, XIM_NO_LIMIT};
    const int status =
        xim_convert_memory(bytes.data(), bytes.size(), XIM_PPM, &none, &image, &size, &messages);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (status != XIM_OK) {
      std::fputs(messages != nullptr ? messages : xim_strerror(status), stderr);
      return 1;
    }
    xim_free(image);
    xim_free(messages);
    times.push_back(took.count());
  }
  std::sort(times.begin(), times.end());
  std::printf("%.3f %s\n", times[times.size() / 2], RowLoops());
  return 0;
}

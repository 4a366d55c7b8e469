// The whole conversion in memory, as the browser page runs it: an Xim file's
// bytes to the bytes of `ximconv FILE`, through the library, timed natively
// so that bench/web_bench.js can set the WebAssembly build beside it; with
// `png`, to the bytes of `ximconv -png -j 1 FILE`, deflated on one thread
// as the page deflates.
//
//   memory_bench FILE RUNS [png]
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

// Unlimited, as the page converts.
constexpr xim_limits kNone{XIM_NO_LIMIT, XIM_NO_LIMIT};

std::size_t Append(void* user, const void* bytes, std::size_t size, int*) {
  auto* out = static_cast<std::vector<unsigned char>*>(user);
  const auto* at = static_cast<const unsigned char*>(bytes);
  out->insert(out->end(), at, at + size);
  return size;
}

// The PNG image on one thread; XIM_OK or the failure's status.
int WritePng(const std::string& bytes) {
  xim_decoder* d = xim_decoder_new(nullptr);
  if (d == nullptr) return XIM_NO_MEMORY;
  xim_info info{};
  info.struct_size = sizeof info;
  xim_png_options options{};
  options.struct_size = sizeof options;
  options.threads = 1;
  std::vector<unsigned char> png;
  int status = xim_set_limits(d, &kNone);
  if (status == XIM_OK) status = xim_set_source_memory(d, bytes.data(), bytes.size());
  if (status == XIM_OK) status = xim_read_header(d, &info);
  if (status == XIM_OK) status = xim_read_image(d, &info);
  if (status == XIM_OK) status = xim_write_png(d, Append, &png, &options);
  if (status != XIM_OK) std::fputs(xim_messages(d), stderr);
  xim_decoder_free(d);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const bool png = argc == 4 && std::string(argv[3]) == "png";
  if (argc != 3 && !png) {
    std::fputs("usage: memory_bench FILE RUNS [png]\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const int runs = std::max(1, std::atoi(argv[2]));
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (png) {
      const int status = WritePng(bytes);
      const std::chrono::duration<double, std::milli> took =
          std::chrono::steady_clock::now() - start;
      if (status != XIM_OK) return 1;
      times.push_back(took.count());
      continue;
    }
    unsigned char* image = nullptr;
    std::size_t size = 0;
    char* messages = nullptr;
    const int status =
        xim_convert_memory(bytes.data(), bytes.size(), XIM_PPM, &kNone, &image, &size, &messages);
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

// Fuzz target: arbitrary bytes through the Xim reader and the whole
// conversion, in memory, in every output mode.
//
// The program's fatal errors end the process; here they jump back to the
// target instead. That skips no destructor: a conversion's fatal errors (an
// unknown kind, a size or depth no PPM file holds) all come before it
// allocates its rows, and rows of at most kMaxPixels never fail to allocate.
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "convert.h"
#include "imagelib.h"
#include "xim.h"

namespace {

std::jmp_buf fatal_return;

[[noreturn]] void ReturnFromFatal() { std::longjmp(fatal_return, 1); }

// Conversions stop at this many pixels so that one input, whatever size it
// declares, takes milliseconds; the rows past it are like those before it.
constexpr std::int64_t kMaxPixels = std::int64_t{1} << 14;
constexpr std::uint32_t kMaxPlaneBytes = std::uint32_t{1} << 16;

struct Outputs {
  bool image;
  bool alpha;
};

void Convert(const XimRecord& xim, Outputs wanted) {
  char* image_bytes = nullptr;
  char* alpha_bytes = nullptr;
  std::size_t image_size = 0;
  std::size_t alpha_size = 0;
  FILE* image_out = wanted.image ? open_memstream(&image_bytes, &image_size) : nullptr;
  FILE* alpha_out = wanted.alpha ? open_memstream(&alpha_bytes, &alpha_size) : nullptr;
  if (setjmp(fatal_return) == 0) ConvertXim(xim, image_out, alpha_out, kMaxPixels);
  if (image_out != nullptr) pm_close(image_out);
  if (alpha_out != nullptr) pm_close(alpha_out);
  std::free(image_bytes);
  std::free(alpha_bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FILE* quiet = [] {
    FILE* devnull = std::fopen("/dev/null", "w");
    pm_setdiagnostics(devnull);
    pm_setfatalhandler(ReturnFromFatal);
    return devnull;
  }();
  (void)quiet;

  FILE* in = size > 0 ? fmemopen(const_cast<std::uint8_t*>(data), size, "rb")
                      : std::fopen("/dev/null", "rb");
  if (in == nullptr) return 0;
  // Planes of many megabytes cost the sanitizers far more than they teach the
  // fuzzer; the size checks they would meet are the same for small planes.
  XimRecord xim;
  int read = ReadXimHeader(in, &xim);
  if (read != 0 && xim.data_size <= kMaxPlaneBytes) read = ReadXimImage(in, &xim);
  std::fclose(in);
  if (read == 0 || xim.data_size > kMaxPlaneBytes) return 0;
  for (const Outputs outputs : {Outputs{true, false}, Outputs{true, true}, Outputs{false, true}}) {
    Convert(xim, outputs);
  }
  return 0;
}

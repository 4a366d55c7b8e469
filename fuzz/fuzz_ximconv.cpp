// Fuzz target: arbitrary bytes through the Xim reader and the whole
// conversion, in memory, in every output mode, as the program runs them.
#include <cstdint>
#include <cstdio>
#include <string>

#include "convert.h"
#include "imagelib.h"
#include "reader.h"

namespace {

// Conversions stop at this many pixels so that one input, whatever size it
// declares, takes milliseconds; the rows past it are like those before it.
constexpr std::int64_t kMaxPixels = std::int64_t{1} << 14;
// Planes of many megabytes cost the sanitizers far more than they teach the
// fuzzer; the size checks they would meet are the same for small planes.
constexpr std::uint32_t kMaxPlaneBytes = std::uint32_t{1} << 16;

bool PlanesTooLarge(const std::uint8_t* data, std::size_t size) {
  if (size < static_cast<std::size_t>(kXimHeaderSize)) return false;
  std::string ignored;
  std::string* const saved = pm_setdiagnostictext(&ignored);
  XimRecord xim;
  const bool too_large = ParseXimHeader(data, &xim) != 0 && xim.data_size > kMaxPlaneBytes;
  pm_setdiagnostictext(saved);
  return too_large;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (PlanesTooLarge(data, size)) return 0;
  struct Outputs {
    bool image;
    bool alpha;
  };
  for (const Outputs outputs : {Outputs{true, false}, Outputs{true, true}, Outputs{false, true}}) {
    ConvertXimBytes(data, size, outputs.image, outputs.alpha, kMaxPixels);
  }
  return 0;
}

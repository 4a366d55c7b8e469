// The whole conversion of an Xim file held in memory, as the command line
// runs it: the same image bytes, the same lines, the same failures.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "reader.h"
#include "rows.h"
#include "xim.h"

namespace xim_internal {
namespace {

void* HeapAllocate(void* /*context*/, std::size_t size, bool zeroed, bool /*plane*/,
                   std::size_t* mapped) {
  *mapped = 0;
  const std::size_t bytes = size > 0 ? size : 1;
  return zeroed ? std::calloc(bytes, 1) : std::malloc(bytes);
}

void HeapRelease(void* /*context*/, void* memory, std::size_t /*mapped*/) { std::free(memory); }

constexpr XimAllocator kHeap{HeapAllocate, HeapRelease, nullptr};

// One call's state: its lines, its limits and why it stopped.
struct Call {
  std::string messages;
  xim_limits limits{};
  xim_image_kind what = XIM_PPM;
  int status = XIM_OK;
};

void AddLine(void* context, const char* text) {
  std::string& messages = static_cast<Call*>(context)->messages;
  messages += text;
  messages += '\n';
}

[[gnu::format(printf, 2, 3)]] void Say(Call& call, const char* format, ...) {
  char line[256];
  std::va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  AddLine(&call, line);
}

struct Bytes {
  const std::uint8_t* bytes;
  std::size_t size;
  std::size_t at;
};

std::size_t ReadBytes(void* context, void* buffer, std::size_t size, int* error) {
  auto& in = *static_cast<Bytes*>(context);
  *error = 0;
  const std::size_t take = size < in.size - in.at ? size : in.size - in.at;
  if (take > 0) std::memcpy(buffer, in.bytes + in.at, take);
  in.at += take;
  return take;
}

std::uint64_t Positive(std::int32_t value) { return value > 0 ? std::uint64_t(value) : 0; }

// Sizes in a width that cannot overflow: past 2^64 they stay at the top.
std::uint64_t Times(std::uint64_t a, std::uint64_t b) {
  return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
}
std::uint64_t Plus(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// What the image asks of memory: the planes it declares and the image made
// from it (at two bytes a sample, the most it takes).
std::uint64_t BytesNeeded(const XimRecord& xim, xim_image_kind what) {
  const std::uint64_t planes = Times(xim.data_size, xim.nchannels > 3 ? 4 : 3);
  const std::uint64_t pixels = Times(Positive(xim.width), Positive(xim.height));
  return Plus(Plus(planes, Times(pixels, what == XIM_PPM ? 6 : 2)), 32);
}

// Stops the read before the planes where the image is past a limit.
bool WithinLimits(void* context, const XimRecord& xim) {
  Call& call = *static_cast<Call*>(context);
  const std::uint64_t pixels = Positive(xim.width) * Positive(xim.height);
  if (call.limits.max_pixels != 0 && pixels > call.limits.max_pixels) {
    Say(call, "the image is %d x %d pixels, more than the limit of %llu", xim.width, xim.height,
        static_cast<unsigned long long>(call.limits.max_pixels));
    return false;
  }
  const std::uint64_t bytes = BytesNeeded(xim, call.what);
  if (call.limits.max_bytes != 0 && bytes > call.limits.max_bytes) {
    Say(call, "the image needs %llu bytes, more than the limit of %llu",
        static_cast<unsigned long long>(bytes),
        static_cast<unsigned long long>(call.limits.max_bytes));
    return false;
  }
  return true;
}

int StatusOf(XimReadFailure failure) {
  switch (failure) {
    case XimReadFailure::kNotXim:
      return XIM_NOT_XIM;
    case XimReadFailure::kBadPlaneSize:
      return XIM_UNSUPPORTED;
    case XimReadFailure::kMemory:
      return XIM_NO_MEMORY;
    case XimReadFailure::kStopped:
      return XIM_TOO_LARGE;
    default:
      return XIM_READ_ERROR;
  }
}

// Chooses the rows' plan as the command line does, or says why there is
// none.
bool Plan(Call& call, const XimRecord& xim, RowPlan* plan) {
  const XimLayout layout = LayoutOf(xim.nchannels, xim.bits_channel);
  if (layout == XimLayout::kUnsupported) {
    Say(call, "unknown Xim file type, nchannels == %d, bits_channel == %d", xim.nchannels,
        xim.bits_channel);
    return false;
  }
  if (layout == XimLayout::kColormapped) {
    plan->colormapped = true;
    plan->maxval = 255;
    for (int i = 0; i < UsableColorCount(xim.ncolors); ++i) {
      plan->colors[i][0] = xim.colors[i].red;
      plan->colors[i][1] = xim.colors[i].green;
      plan->colors[i][2] = xim.colors[i].blue;
    }
    return true;
  }
  if (xim.bits_channel < 1 || xim.bits_channel > 16) {
    Say(call, "can't handle %d bits per sample: only 1 to 16 bits are supported", xim.bits_channel);
    return false;
  }
  plan->maxval = (std::uint32_t{1} << xim.bits_channel) - 1;
  plan->has_alpha = HasAlphaPlane(xim.nchannels);
  return true;
}

// The image itself, in memory from malloc, or nullptr with the call's
// status and line set.
unsigned char* Convert(Call& call, const XimRecord& xim, const RowPlan& plan, std::size_t* size) {
  const bool ppm = call.what == XIM_PPM;
  const char* format = ppm ? "PPM" : "PGM";
  if (xim.width < 0 || xim.height < 0) {
    Say(call, "can't write a %s image of negative size %d x %d", format, xim.width, xim.height);
    call.status = XIM_UNSUPPORTED;
    return nullptr;
  }
  char header[64];
  const int header_size = std::snprintf(header, sizeof header, "%s\n%d %d\n%u\n", ppm ? "P6" : "P5",
                                        xim.width, xim.height, plan.maxval);
  const std::uint64_t row_bytes =
      Times(Positive(xim.width), (ppm ? 3 : 1) * SampleBytes(plan.maxval));
  const std::uint64_t total =
      Plus(std::uint64_t(header_size), Times(row_bytes, Positive(xim.height)));
  auto* image = total <= SIZE_MAX ? static_cast<unsigned char*>(std::malloc(total)) : nullptr;
  if (image == nullptr) {
    Say(call, "out of memory for an image of %llu bytes", static_cast<unsigned long long>(total));
    call.status = XIM_NO_MEMORY;
    return nullptr;
  }
  std::memcpy(image, header, static_cast<std::size_t>(header_size));
  unsigned char* out = image + header_size;
  bool clamped = false;
  for (std::int32_t row = 0; xim.width > 0 && row < xim.height; ++row, out += row_bytes) {
    clamped |= ppm ? EncodePpmRow(xim, plan, row, 0, xim.width, out)
                   : EncodePgmRow(xim, plan, row, 0, xim.width, out);
  }
  // Once, as the command line warns about its standard output.
  if (clamped) {
    Say(call, "warning: samples above maxval %u were written as %u in standard output", plan.maxval,
        plan.maxval);
  }
  *size = static_cast<std::size_t>(total);
  return image;
}

char* CopyOut(const std::string& text) {
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

}  // namespace
}  // namespace xim_internal

extern "C" int xim_convert_memory(const void* file, std::size_t size, xim_image_kind what,
                                  const xim_limits* limits, unsigned char** out,
                                  std::size_t* out_size, char** messages) {
  using namespace xim_internal;
  if (out != nullptr) *out = nullptr;
  if (out_size != nullptr) *out_size = 0;
  if (messages != nullptr) *messages = nullptr;
  if ((file == nullptr && size > 0) || out == nullptr || out_size == nullptr ||
      (what != XIM_PPM && what != XIM_PGM)) {
    return XIM_BAD_ARGUMENT;
  }
  int status = XIM_OK;
  try {
    Call call;
    call.what = what;
    if (limits != nullptr) call.limits = *limits;
    Bytes in{static_cast<const std::uint8_t*>(file), size, 0};
    XimReadFailure failure = XimReadFailure::kNone;
    XimReader reader{{ReadBytes, &in, "the file in memory"}, {AddLine, &call}, &kHeap};
    reader.failure = &failure;
    reader.header_read = WithinLimits;
    reader.header_context = &call;
    XimRecord xim;
    RowPlan plan;
    if (ReadXimFileWith(reader, &xim) == 0) {
      // The past-a-limit line stays the last.
      if (failure != XimReadFailure::kStopped) Say(call, "can't read Xim file");
      call.status = StatusOf(failure);
    } else if (!Plan(call, xim, &plan)) {
      call.status = XIM_UNSUPPORTED;
    } else {
      *out = Convert(call, xim, plan, out_size);
    }
    status = call.status;
    if (messages != nullptr) {
      *messages = CopyOut(call.messages);
      if (*messages == nullptr && status == XIM_OK) status = XIM_NO_MEMORY;
    }
  } catch (const std::bad_alloc&) {
    status = XIM_NO_MEMORY;
  } catch (...) {
    status = XIM_NO_MEMORY;
  }
  if (status != XIM_OK && *out != nullptr) {
    std::free(*out);
    *out = nullptr;
    *out_size = 0;
  }
  return status;
}

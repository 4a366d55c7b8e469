// The library's decoder on the program's streams.
#include "decoder_io.h"

#include <cstdint>
#include <cstdlib>
#include <new>

#include "imagelib.h"
#include "platform.h"

namespace {

// The decoder's memory: large planes mapped straight from the system, the
// rest from the heap.
void* Allocate(void* user, std::size_t size, int zeroed) {
  auto& mappings = *static_cast<PlaneMappings*>(user);
  std::size_t mapped = 0;
  void* memory = AllocatePlaneMemory(size, zeroed != 0, &mapped);
  if (memory == nullptr || mapped == 0) return memory;
  for (PlaneMappings::Mapping& slot : mappings.slots) {
    if (slot.memory == nullptr) {
      slot = {memory, mapped};
      return memory;
    }
  }
  // With no room to remember the mapping, the heap.
  ReleasePlaneMemory(memory, mapped);
  const std::size_t bytes = size > 0 ? size : 1;
  return zeroed != 0 ? std::calloc(bytes, 1) : std::malloc(bytes);
}

void Release(void* user, void* memory) {
  auto& mappings = *static_cast<PlaneMappings*>(user);
  for (PlaneMappings::Mapping& slot : mappings.slots) {
    if (slot.memory == memory) {
      ReleasePlaneMemory(memory, slot.size);
      slot = {};
      return;
    }
  }
  ReleasePlaneMemory(memory, 0);
}

void PrintLine(void* /*user*/, const char* line) { pm_message("%s", line); }

std::size_t ReadStream(void* user, void* buffer, std::size_t size, int* error) {
  return pm_read(static_cast<FILE*>(user), buffer, size, error);
}

}  // namespace

ProgramDecoder DecoderOn(FILE* in) {
  ProgramDecoder decoder;
  decoder.memory.reset(new (std::nothrow) PlaneMappings{});
  if (decoder.memory == nullptr) pm_error("out of memory");
  decoder.memory->allocator = {Allocate, Release, decoder.memory.get()};
  decoder.decoder.reset(xim_decoder_new(&decoder.memory->allocator));
  if (decoder.decoder == nullptr) pm_error("out of memory");
  xim_decoder* d = decoder.decoder.get();
  // The program takes any image memory holds.
  const xim_limits none{XIM_NO_LIMIT, XIM_NO_LIMIT};
  xim_set_limits(d, &none);
  xim_set_report(d, PrintLine, nullptr);
  // A regular file's planes are read where they lie, with positioned reads
  // of its descriptor; anything else is read forward, through the stream,
  // which waits on a non-blocking input.
  std::uint64_t at = 0;
  std::uint64_t end = 0;
  if (RegularFile(in, &at, &end)) {
    xim_set_source_fd(d, DescriptorOf(in));
  } else {
    xim_set_source_callback(d, ReadStream, in);
  }
  if (xim_set_source_name(d, pm_streamname(in)) != XIM_OK) pm_error("out of memory");
  return decoder;
}

// The output buffer and the holes it leaves in regular files.
#include "output_buffer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform.h"
#include "streams.h"

namespace {

constexpr std::size_t kOutputBlock = std::size_t{1} << 18;

bool AllZeros(const std::uint8_t* bytes, std::size_t size) {
  // Image data nearly always stops this at its first bytes; only a block
  // that will be skipped is read to the end.
  return size > 0 && bytes[0] == 0 && std::memcmp(bytes, bytes + 1, size - 1) == 0;
}

// Moves the stream over `size` bytes of zeros without writing them; the
// block's last byte is written, so that the file always has its full
// length. Returns false, having changed nothing, where that fails; the
// caller then writes the zeros.
bool SkipZeros(StreamInfo& info, std::size_t size) {
  if (!SkipForward(info.stream, size - 1)) return false;
  errno = 0;
  if (std::fputc(0, info.stream) == EOF) WriteFailed(info.name, errno);
  return true;
}

}  // namespace

std::uint8_t* OutputSpace(FILE* stream, std::size_t size) {
  StreamInfo& info = StreamInfoFor(stream);
  OutputBuffer& out = info.output;
  const std::size_t needed = out.size + size;
  if (needed > out.capacity) {
    if (out.capacity < kOutputBlock) {
      // Grow towards a full block, so that a small image costs a small buffer.
      const std::size_t capacity = std::max({needed, std::min(2 * needed, kOutputBlock)});
      auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
      if (out.size > 0) std::memcpy(grown.get(), out.bytes.get(), out.size);
      out.bytes = std::move(grown);
      out.capacity = capacity;
    } else {
      FlushOutput(info);
      if (size > out.capacity) {
        out.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(size);
        out.capacity = size;
      }
    }
  }
  std::uint8_t* space = out.bytes.get() + out.size;
  out.size += size;
  return space;
}

void FlushOutput(StreamInfo& info) {
  TruncateBeforeWriting(info);
  OutputBuffer& out = info.output;
  const std::size_t size = out.size;
  out.size = 0;
  if (size == 0) return;
  // Small blocks are the last of an image, or a small image: not worth a
  // hole.
  if (size >= kOutputBlock / 2 && out.holes != OutputBuffer::Holes::kRefused &&
      AllZeros(out.bytes.get(), size)) {
    if (out.holes == OutputBuffer::Holes::kUnknown) {
      // Asked once: from then on the program itself keeps the position at
      // the end, as each skip writes its block's last byte.
      out.holes = MayLeaveHoles(info.stream) ? OutputBuffer::Holes::kAllowed
                                             : OutputBuffer::Holes::kRefused;
    }
    if (out.holes == OutputBuffer::Holes::kAllowed && SkipZeros(info, size)) return;
  }
  errno = 0;
  if (std::fwrite(out.bytes.get(), 1, size, info.stream) != size) WriteFailed(info.name, errno);
}

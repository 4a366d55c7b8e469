// The output buffer and the holes it leaves in regular files.
#include "output_buffer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform.h"

namespace {

constexpr std::size_t kOutputBlock = std::size_t{1} << 18;
constexpr std::size_t kPage = 4096;

bool AllZeros(const std::uint8_t* bytes, std::size_t size) {
  // Image data nearly always stops this at its first bytes; only a block
  // that will be skipped is read to the end.
  return size > 0 && bytes[0] == 0 && std::memcmp(bytes, bytes + 1, size - 1) == 0;
}

// Hands `size` bytes to the stream: to its descriptor where it has one, as
// every stream from pm_openw has; through the C library for a stream in
// memory.
int WriteBytes(const OutputBuffer& out, const std::uint8_t* bytes, std::size_t size) {
  if (out.memory != nullptr) {
    out.memory->append(reinterpret_cast<const char*>(bytes), size);
    return 0;
  }
  const int fd = DescriptorOf(out.stream);
  if (fd >= 0) return WriteAll(fd, bytes, size);
  errno = 0;
  if (std::fwrite(bytes, 1, size, out.stream) == size) return 0;
  return errno != 0 ? errno : EIO;
}

// Moves the stream over `size` bytes of zeros without writing them; the
// block's last byte is written, so that the file always has its full
// length. Returns false, having changed nothing, where the move fails; the
// caller then writes the zeros.
bool SkipZeros(const OutputBuffer& out, std::size_t size, int* error) {
  if (!SkipForward(DescriptorOf(out.stream), size - 1)) return false;
  constexpr std::uint8_t kZero = 0;
  *error = WriteBytes(out, &kZero, 1);
  return true;
}

// Hands a block to the stream, or leaves a hole where it is all zeros and
// the stream allows that. Returns 0 or the system's error number.
int WriteBlock(OutputBuffer& out, const std::uint8_t* bytes, std::size_t size) {
  // Small blocks are the last of an image, or a small image: not worth a
  // hole.
  if (out.memory == nullptr && size >= kOutputBlock / 2 &&
      out.holes != OutputBuffer::Holes::kRefused && AllZeros(bytes, size)) {
    if (out.holes == OutputBuffer::Holes::kUnknown) {
      // Asked once: from then on the program itself keeps the position at
      // the end, as each skip writes its block's last byte.
      out.holes = MayLeaveHoles(DescriptorOf(out.stream)) ? OutputBuffer::Holes::kAllowed
                                                          : OutputBuffer::Holes::kRefused;
    }
    int error = 0;
    if (out.holes == OutputBuffer::Holes::kAllowed && SkipZeros(out, size, &error)) return error;
  }
  return WriteBytes(out, bytes, size);
}

}  // namespace

void FreeDeleter::operator()(std::uint8_t* bytes) const { std::free(bytes); }

std::uint8_t* ReserveOutput(OutputBuffer& out, std::size_t size, OutputFailure* failure) {
  const std::size_t needed = out.size + size;
  if (needed > out.capacity) {
    if (out.capacity < kOutputBlock) {
      // Grow towards a full block, so that a small image costs a small buffer.
      const std::size_t capacity = std::max(needed, std::min(2 * needed, kOutputBlock));
      auto* grown = static_cast<std::uint8_t*>(std::realloc(out.bytes.get(), capacity));
      if (grown == nullptr) {
        *failure = {OutputFailure::Kind::kMemory, ENOMEM, capacity};
        return nullptr;
      }
      static_cast<void>(out.bytes.release());
      out.bytes.reset(grown);
      out.capacity = capacity;
    } else if (*failure = FlushOutput(out, true); *failure) {
      return nullptr;
    }
  }
  std::uint8_t* space = out.bytes.get() + out.size;
  out.size += size;
  return space;
}

OutputFailure FlushOutput(OutputBuffer& out, bool keep_partial_page) {
  // A write that ends inside a page makes the next one start there, and
  // file systems take partial pages more slowly: with more to come, the
  // bytes past the last whole page wait for the next block.
  const std::size_t partial = keep_partial_page ? (out.handed + out.size) % kPage : 0;
  const std::size_t size = partial < out.size ? out.size - partial : out.size;
  const std::size_t kept = out.size - size;
  out.size = 0;
  if (size == 0) return {};
  out.handed += size;
  if (const int error = WriteBlock(out, out.bytes.get(), size); error != 0) {
    return {OutputFailure::Kind::kWrite, error, 0};
  }
  if (kept > 0) {
    std::memmove(out.bytes.get(), out.bytes.get() + size, kept);
    out.size = kept;
  }
  return {};
}

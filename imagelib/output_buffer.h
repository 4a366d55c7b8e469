// The output buffer: encoded output on its way to a stream.
//
// The writers encode straight into one buffer per stream, which is handed
// to the stream's descriptor in blocks of 256 KiB, past the C library's own
// buffer, so that no byte is copied twice and a non-blocking output can be
// waited on without losing what it refused. A whole block of zeros going to
// the end of a regular file is skipped with a seek instead, leaving a hole
// that reads as zeros and takes no disk space (the alpha file of an image
// without alpha, the black parts of an image); the buffer finds such blocks
// itself when it flushes them.
//
// The buffer knows streams only by their descriptors, and reports what went
// wrong to its caller, which names the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

struct FreeDeleter {
  void operator()(std::uint8_t* bytes) const;
};

struct OutputBuffer {
  FILE* stream = nullptr;         // where the bytes go
  std::string* memory = nullptr;  // or, when set, where they are appended
  std::unique_ptr<std::uint8_t[], FreeDeleter> bytes;
  std::size_t size = 0;
  std::size_t capacity = 0;
  std::uint64_t handed = 0;  // bytes handed to the stream so far
  // Whether blocks of zeros may be skipped on this stream: found out at the
  // first full block, and then known for the rest of the run.
  enum class Holes { kUnknown, kAllowed, kRefused } holes = Holes::kUnknown;
};

// What stopped the output, if anything, with the system's error number.
struct OutputFailure {
  enum class Kind { kNone, kMemory, kWrite } kind = Kind::kNone;
  int error = 0;
  std::size_t wanted = 0;  // for kMemory: the buffer size that could not be had
  explicit operator bool() const { return kind != Kind::kNone; }
};

// The most a caller may ask ReserveOutput for at once: writers hand over a
// long row in pieces, so that the buffer never grows with the image.
inline constexpr std::size_t kOutputPiece = std::size_t{1} << 16;

// Room for `size` (at most kOutputPiece) more bytes, which count as written
// once the caller has filled them; nullptr, with `*failure` set, when a
// flush that made room failed or memory ran out.
std::uint8_t* ReserveOutput(OutputBuffer& out, std::size_t size, OutputFailure* failure);

// Hands the buffered output to the stream. With `keep_partial_page`, more is
// to come, and whatever lies past the last whole page of the stream stays in
// the buffer.
OutputFailure FlushOutput(OutputBuffer& out, bool keep_partial_page = false);

// The output buffer: encoded output on its way to a stream.
//
// The writers encode straight into one buffer per stream, which is handed
// to the stream in blocks of 256 KiB, far larger than the stream's own
// buffer, so that the C library writes them without copying. A whole block
// of zeros going to the end of a regular file is skipped with a seek
// instead, leaving a hole that reads as zeros and takes no disk space (the
// alpha file of an image without alpha, the black parts of an image); the
// buffer finds such blocks itself when it flushes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

struct StreamInfo;

struct OutputBuffer {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size = 0;
  std::size_t capacity = 0;
  // Whether blocks of zeros may be skipped on this stream: found out at the
  // first full block, and then known for the rest of the run.
  enum class Holes { kUnknown, kAllowed, kRefused } holes = Holes::kUnknown;
};

// Room for `size` more bytes of output to `stream`, which count as written
// once the caller has filled them.
std::uint8_t* OutputSpace(FILE* stream, std::size_t size);

// Hands the stream's buffered output to it; a write error ends the program.
void FlushOutput(StreamInfo& info);

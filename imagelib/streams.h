// What the library remembers about the streams it hands out: a name for
// diagnostics, whether it is an input, and whether a clamping warning has
// been given for it already.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

struct StreamInfo {
  FILE* stream = nullptr;
  std::string name;  // "standard output", or the file name in quotes
  bool input = false;
  bool clamp_warned = false;
  // An existing regular file opened for writing is truncated only when the
  // first byte is about to reach it.
  bool truncate_pending = false;
  // Encoded output not yet handed to the stream. The writers encode straight
  // into it and pass it on in blocks far larger than the stream's own
  // buffer, which the C library then writes without copying.
  std::unique_ptr<std::uint8_t[]> pending;
  std::size_t pending_size = 0;
  std::size_t pending_capacity = 0;
  // How many of the pending bytes the writers know to be zeros: a block of
  // nothing else can become a hole in a regular file instead of being
  // written.
  std::size_t pending_zeros = 0;
};

// The entry for `stream`, made on first use; the standard streams get their
// usual names, anything else is called "the stream".
StreamInfo& StreamInfoFor(FILE* stream);

// Forgets a stream once it is closed, so that a later stream reusing the
// same FILE object starts afresh.
void ForgetStream(FILE* stream);

// Makes sure descriptors 0, 1 and 2 are open, putting /dev/null on any that
// is closed and remembering it, so that no file the program opens takes
// their place. Called first thing at start-up.
void OpenStandardDescriptors();

// Whether standard descriptor `fd` (0 to 2) was closed at start-up.
bool ClosedAtStart(int fd);

// Ends the program with a line naming the output and the system's reason.
[[noreturn]] void WriteFailed(const std::string& name, int error);

// Room for `size` more bytes of output to `stream`, which count as written
// once the caller has filled them.
std::uint8_t* OutputSpace(FILE* stream, std::size_t size);

// Tells the stream that the caller filled the `size` bytes OutputSpace last
// handed out with zeros only. Space it says nothing of counts as data.
void OutputIsZeros(FILE* stream, std::size_t size);

// Hands the stream's pending output to it; a write error ends the program.
void FlushOutput(StreamInfo& info);

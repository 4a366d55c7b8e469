// What the library remembers about the streams it hands out: a name for
// diagnostics, whether it is an input, whether a clamping warning has been
// given for it already, and its output buffer. Output goes through here to
// the buffer, and what fails on the way is reported here, by the stream's
// name.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "output_buffer.h"
#include "platform.h"

struct AsideFile;

struct StreamInfo {
  FILE* stream = nullptr;
  std::string name;  // "standard output", or the file name in quotes
  bool input = false;
  bool clamp_warned = false;
  // A file written aside, which pm_close puts in place.
  AsideFile* aside = nullptr;
  // Encoded output not yet handed to the stream.
  OutputBuffer output;
};

// The entry for `stream`, made on first use; the standard streams get their
// usual names, anything else is called "the stream".
StreamInfo& StreamInfoFor(FILE* stream);

// Forgets a stream once it is closed, so that a later stream reusing the
// same FILE object starts afresh.
void ForgetStream(FILE* stream);

// The input (standard input or a file opened for reading) that is `object`,
// under any of its names, or nullptr.
const StreamInfo* InputThatIs(const ObjectIdentity& object);

// Room for `size` (at most kOutputPiece) more bytes of output to `stream`;
// a failure on the way ends the program.
std::uint8_t* OutputSpace(FILE* stream, std::size_t size);

// Hands everything buffered for the stream to it; a failure ends the
// program.
void FlushStream(StreamInfo& info);

// Ends the program with a line naming the output and the system's reason.
[[noreturn]] void WriteFailed(const std::string& name, int error);

// What the library remembers about the streams it hands out: a name for
// diagnostics, whether it is an input, and whether a clamping warning has
// been given for it already.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "output_buffer.h"

struct StreamInfo {
  FILE* stream = nullptr;
  std::string name;  // "standard output", or the file name in quotes
  bool input = false;
  bool clamp_warned = false;
  // An existing regular file written in place is truncated only when the
  // first byte is about to reach it.
  bool truncate_pending = false;
  // A file written aside: the new file the output goes to, and the name it
  // takes once it is complete.
  std::string aside_name;
  std::string final_name;
  // Encoded output not yet handed to the stream.
  OutputBuffer output;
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

// Truncates an existing regular file opened with pm_openw, the first time
// anything is about to be written to it.
void TruncateBeforeWriting(StreamInfo& info);

// What the library remembers about the streams it hands out: a name for
// diagnostics, whether it is an input, and whether a clamping warning has
// been given for it already.
#pragma once

#include <cstdio>
#include <string>

struct StreamInfo {
  FILE* stream = nullptr;
  std::string name;  // "standard output", or the file name in quotes
  bool input = false;
  bool clamp_warned = false;
};

// The entry for `stream`, made on first use; the standard streams get their
// usual names, anything else is called "output".
StreamInfo& StreamInfoFor(FILE* stream);

// Forgets a stream once it is closed, so that a later stream reusing the
// same FILE object starts afresh.
void ForgetStream(FILE* stream);

// Ends the program with a line naming the output and the system's reason.
[[noreturn]] void WriteFailed(const std::string& name, int error);

// Gives an output stream a buffer large enough that most rows cost a copy
// rather than a system call. Call before the first write.
void UseLargeBuffer(FILE* stream);

// Diagnostics, and the program name they begin with.
#include "messages.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "imagelib.h"

namespace {

std::string progname = "ximconv";
FILE* diagnostics = nullptr;
std::string* diagnostic_text = nullptr;
void (*fatal_handler)() = nullptr;

FILE* DiagnosticStream() { return diagnostics != nullptr ? diagnostics : stderr; }

// Writes "name: message\n" with one call, so that concurrent writers to the
// same terminal never interleave inside a line. A line that fits on the
// stack allocates nothing, so that running out of memory can be reported.
void WriteLine(const char* format, va_list args) {
  char small[1024];
  std::size_t prefix = std::min(progname.size(), sizeof small / 2);
  // The line is counted, not terminated, until the message follows.
  std::memcpy(small, progname.data(), prefix);  // NOLINT(bugprone-not-null-terminated-result)
  small[prefix++] = ':';
  small[prefix++] = ' ';
  va_list copy;
  va_copy(copy, args);
  // The analyzer does not see that va_copy initialises `copy`.
  // NOLINTNEXTLINE(clang-analyzer-valist.*)
  const int written = std::vsnprintf(small + prefix, sizeof small - prefix, format, copy);
  va_end(copy);
  const std::size_t length = written > 0 ? static_cast<std::size_t>(written) : 0;
  char* line = small;
  char* large = nullptr;
  if (prefix + length + 1 >= sizeof small) {
    // A long file name; without the memory for it, the line is cut short.
    large = static_cast<char*>(std::malloc(prefix + length + 2));
    if (large != nullptr) {
      std::memcpy(large, small, prefix);
      std::vsnprintf(large + prefix, length + 1, format, args);
      line = large;
    }
  }
  const std::size_t end =
      line == large ? prefix + length : std::min(prefix + length, sizeof small - 2);
  line[end] = '\n';
  if (diagnostic_text != nullptr) {
    diagnostic_text->append(line, end + 1);
  } else {
    FILE* out = DiagnosticStream();
    std::fwrite(line, 1, end + 1, out);
    std::fflush(out);
  }
  std::free(large);
}

}  // namespace

const char* pm_progname() { return progname.c_str(); }

FILE* pm_setdiagnostics(FILE* stream) { return std::exchange(diagnostics, stream); }

std::string* pm_setdiagnostictext(std::string* text) {
  return std::exchange(diagnostic_text, text);
}

FatalHandler pm_setfatalhandler(FatalHandler handler) {
  return std::exchange(fatal_handler, handler);
}

void SetProgramName(std::string name) { progname = std::move(name); }

void pm_message(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLine(format, args);
  va_end(args);
}

void pm_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLine(format, args);
  va_end(args);
  if (fatal_handler != nullptr) fatal_handler();
  std::exit(1);
}

// Start-up, program name and diagnostics.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "imagelib.h"
#include "platform.h"
#include "printable.h"
#include "startup.h"
#include "streams.h"

namespace {

std::string progname = "ximconv";
ProgramInfo program_info{"unknown", ""};
FILE* diagnostics = nullptr;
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
  FILE* out = DiagnosticStream();
  std::fwrite(line, 1, end + 1, out);
  std::fflush(out);
  std::free(large);
}

// Whatever allocation runs out of memory, the program says so and fails
// instead of aborting; the allocations that can be large name themselves.
void OutOfMemory() { pm_error("out of memory"); }

// --help and --version write to standard output; a failed write there is a
// failure like any other.
[[noreturn]] void PrintAndExit(const std::string& text) {
  // Text, unlike an image, is welcome on a terminal.
  if (ClosedAtStart(1)) pm_error("standard output is closed");
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    pm_error("error writing standard output: %s", std::strerror(errno));
  }
  std::exit(0);
}

}  // namespace

const char* pm_progname() { return progname.c_str(); }

void pm_setdiagnostics(FILE* stream) { diagnostics = stream; }

void pm_setfatalhandler(void (*handler)()) { fatal_handler = handler; }

void ppm_init(int* argc, char** argv, const ProgramInfo& info) {
  std::set_new_handler(OutOfMemory);
  UseBinaryStandardStreams();
  OpenStandardDescriptors();
  ReportFileSizeLimit();
  program_info = info;
  if (*argc > 0 && argv[0] != nullptr && argv[0][0] != '\0') {
    std::string name = Printable(ProgramName(argv[0]));
    if (!name.empty()) progname = std::move(name);
  }
}

void PrintUsageAndExit() { PrintAndExit(program_info.usage); }

void PrintVersionAndExit() { PrintAndExit(progname + " " + program_info.version + "\n"); }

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

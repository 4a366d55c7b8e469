// Start-up, program name and diagnostics.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "imagelib.h"
#include "platform.h"
#include "startup.h"
#include "streams.h"

namespace {

std::string progname = "ximconv";
ProgramInfo program_info{"unknown", ""};
FILE* diagnostics = nullptr;
void (*fatal_handler)() = nullptr;

FILE* DiagnosticStream() { return diagnostics != nullptr ? diagnostics : stderr; }

// Writes "name: message\n" with one call, so that concurrent writers to the
// same terminal never interleave inside a line.
void WriteLine(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  // The analyzer does not see that va_copy initialises `copy`.
  const int length = std::vsnprintf(nullptr, 0, format, copy);  // NOLINT(clang-analyzer-valist.*)
  va_end(copy);
  std::string line = progname + ": ";
  if (length > 0) {
    const std::size_t prefix = line.size();
    line.resize(prefix + static_cast<std::size_t>(length) + 1);
    std::vsnprintf(line.data() + prefix, static_cast<std::size_t>(length) + 1, format, args);
    line.pop_back();
  }
  line += '\n';
  FILE* out = DiagnosticStream();
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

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
  UseBinaryStandardStreams();
  OpenStandardDescriptors();
  program_info = info;
  if (*argc > 0 && argv[0] != nullptr && argv[0][0] != '\0') {
    std::string name = ProgramName(argv[0]);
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

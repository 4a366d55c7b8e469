// Start-up: the standard descriptors, the program name and the texts of
// --help and --version.
#include "startup.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "imagelib.h"
#include "messages.h"
#include "platform.h"
#include "printable.h"

namespace {

ProgramInfo program_info{"unknown", ""};

// Which of the standard descriptors were closed when the program started;
// they now hold placeholders, so that no file the program opens lands on
// them.
bool closed_at_start[3] = {false, false, false};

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

void OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (DescriptorIsOpen(fd)) continue;
    closed_at_start[fd] = true;
    if (!OpenPlaceholderOn(fd)) {
      // Without even the null device nothing can be reported; standard
      // error may be the very descriptor that is missing.
      if (fd != 2 && !closed_at_start[2]) {
        pm_error("can't open the null device: %s", std::strerror(errno));
      }
      std::_Exit(1);
    }
  }
}

bool ClosedAtStart(int fd) { return fd >= 0 && fd <= 2 && closed_at_start[fd]; }

void ppm_init(int* argc, char** argv, const ProgramInfo& info) {
  std::set_new_handler(OutOfMemory);
  UseBinaryStandardStreams();
  OpenStandardDescriptors();
  ReportFileSizeLimit();
  program_info = info;
  if (*argc > 0 && argv[0] != nullptr && argv[0][0] != '\0') {
    std::string name = Printable(ProgramName(argv[0]));
    if (!name.empty()) SetProgramName(std::move(name));
  }
}

void PrintUsageAndExit() { PrintAndExit(program_info.usage); }

void PrintVersionAndExit() {
  PrintAndExit(std::string(pm_progname()) + " " + program_info.version + "\n");
}

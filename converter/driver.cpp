// The ximconv program: wires the command line, the Xim reader and the image
// writers together.
#include "driver.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "batch.h"
#include "convert.h"
#include "imagelib.h"
#include "info.h"
#include "printable.h"

#ifndef XIMCONV_VERSION
#define XIMCONV_VERSION "unknown"
#endif

namespace {

// The conversions a batch runs at once, from -j: 1 to 1024.
int JobCount(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long count = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || count < 1 || count > 1024) {
    pm_error("-j takes a number of conversions at once from 1 to 1024, not '%s'",
             Printable(text).c_str());
  }
  return static_cast<int>(count);
}

constexpr const char* kUsage =
    "usage: ximconv [-alphaout=FILE] [XIMFILE]\n"
    "       ximconv -d DIR [-r] [-j N] [-alphaout=SUFFIX] XIMFILE...\n"
    "       ximconv --info [--json] XIMFILE...\n"
    "Converts an Xim image (from XIMFILE, or standard input when it is absent\n"
    "or '-') to a binary PPM image on standard output.\n"
    "\n"
    "  -alphaout=FILE  also write the alpha channel as a PGM image to FILE;\n"
    "                  with FILE '-', write it to standard output instead of\n"
    "                  the PPM image\n"
    "  -d DIR          convert every XIMFILE into the directory DIR, each as its\n"
    "                  name with .ppm for .xim; with -alphaout=SUFFIX, each\n"
    "                  image with an alpha plane also as its name with SUFFIX\n"
    "                  for .xim. Outputs that would share a name, in any case,\n"
    "                  are refused; a file that fails leaves no output. Each\n"
    "                  message names its file; the counts converted, damaged\n"
    "                  and failed come last. Exits with status 0 when every\n"
    "                  file was converted, damaged ones included, and 1 when\n"
    "                  any failed\n"
    "  -r              with -d, also the files ending in .xim, in any case,\n"
    "                  under each directory among the XIMFILEs, keeping their\n"
    "                  tree under DIR\n"
    "  -j N            with -d, N conversions at once (default: one a\n"
    "                  processor)\n"
    "  --info          convert nothing: describe each XIMFILE ('-' for standard\n"
    "                  input) on standard output: its size, kind, depth, texts,\n"
    "                  the bytes each plane declares and holds, and a verdict\n"
    "                  (complete, damaged or refused); exits with status 0 when\n"
    "                  every file could be read, damaged ones included, and 1\n"
    "                  when any was refused\n"
    "  --json          with --info, one JSON object a line instead of text\n"
    "  -h, --help      show this text\n"
    "  -V, --version   show the version\n"
    "\n"
    "Options may be given with one dash or two, with the value after '=' or\n"
    "as the next argument, and shortened to any unambiguous prefix.\n";

// A batch's own rules: a directory, files, a count of jobs and an alpha
// suffix that keeps each PGM image beside its PPM image.
void CheckBatch(const ArgumentInfo& info) {
  if (info.directory[0] == '\0') pm_error("-d needs a directory (try '%s --help')", pm_progname());
  if (info.operand_count == 0) {
    pm_error("-d needs the files to convert (try '%s --help')", pm_progname());
  }
  if (info.alpha_name != nullptr &&
      (info.alpha_name[0] == '\0' || std::strchr(info.alpha_name, '/') != nullptr ||
       std::strcmp(info.alpha_name, "-") == 0)) {
    pm_error(
        "with -d, -alphaout names the suffix of each PGM image, such as .alpha.pgm, with "
        "no '/' (try '%s --help')",
        pm_progname());
  }
  if (info.jobs != nullptr) JobCount(info.jobs);
}

}  // namespace

void ParseArguments(int argc, char** argv, ArgumentInfo* info) {
  // Room for 100 options, as the converter's table has always had, so that
  // adding one never means resizing it; the parser stops at the first end
  // entry.
  std::array<OptionEntry, 100> table{};
  table[0] = {0, "alphaout", kOptionString, &info->alpha_name, 0};
  table[1] = {0, "info", kOptionFlag, &info->info, 0};
  table[2] = {0, "json", kOptionFlag, &info->json, 0};
  table[3] = {'d', "directory", kOptionString, &info->directory, 0};
  table[4] = {'r', "recursive", kOptionFlag, &info->recurse, 0};
  table[5] = {'j', "jobs", kOptionString, &info->jobs, 0};
  table[6].kind = kOptionEnd;
  info->alpha_name = nullptr;

  optParseOptions(&argc, argv, table.data(), 0);

  info->operands = argc > 1 ? argv + 1 : nullptr;
  info->operand_count = argc > 1 ? argc - 1 : 0;
  if (info->info != 0) {
    if (info->directory != nullptr) {
      pm_error("--info converts nothing: -d has no place beside it (try '%s --help')",
               pm_progname());
    }
    if (info->alpha_name != nullptr) {
      pm_error("--info converts nothing: -alphaout has no place beside it (try '%s --help')",
               pm_progname());
    }
    if (info->operand_count == 0) {
      pm_error("--info needs the files to describe, '-' for standard input (try '%s --help')",
               pm_progname());
    }
    return;
  }
  if (info->json != 0) pm_error("--json goes with --info (try '%s --help')", pm_progname());
  if (info->directory != nullptr) {
    CheckBatch(*info);
    return;
  }
  if (info->recurse != 0) pm_error("-r goes with -d (try '%s --help')", pm_progname());
  if (info->jobs != nullptr) pm_error("-j goes with -d (try '%s --help')", pm_progname());
  if (argc == 1) {
    info->input_name = nullptr;
  } else if (argc == 2) {
    info->input_name = argv[1];
  } else {
    // Worded and spelled as it always has been: scripts match this text.
    pm_error("Too many arguments.  The only argument accepted\nis the input file specificaton");
  }
  info->alpha_to_stdout = info->alpha_name != nullptr && std::strcmp(info->alpha_name, "-") == 0;
}

void XimconvMain(int argc, char** argv) {
  ppm_init(&argc, argv, ProgramInfo{XIMCONV_VERSION, kUsage});
  ArgumentInfo args;
  ParseArguments(argc, argv, &args);
  if (args.info != 0) {
    std::exit(DescribeXimFiles({args.operands, static_cast<std::size_t>(args.operand_count)},
                               args.json != 0 ? InfoFormat::kJson : InfoFormat::kText));
  }

  if (args.directory != nullptr) {
    BatchRequest request;
    request.directory = args.directory;
    request.operands = args.operands;
    request.operand_count = args.operand_count;
    request.alpha_suffix = args.alpha_name;
    request.recurse = args.recurse != 0;
    request.jobs = args.jobs != nullptr ? JobCount(args.jobs) : 0;
    std::exit(RunBatch(request));
  }

  // "-" stands for the standard streams, which are checked like any file:
  // no image is read from a terminal or written to one.
  FILE* in = pm_openr(args.input_name != nullptr ? args.input_name : "-");
  FILE* alpha_out = args.alpha_name != nullptr ? pm_openw(args.alpha_name) : nullptr;
  FILE* image_out = args.alpha_to_stdout ? nullptr : pm_openw("-");

  ConvertXim(in, image_out, alpha_out);

  pm_close(in);
  if (image_out != nullptr) pm_close(image_out);
  if (alpha_out != nullptr) pm_close(alpha_out);
  std::exit(0);
}

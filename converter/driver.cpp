// The ximconv program: wires the command line, the Xim reader and the image
// writers together.
#include "driver.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "convert.h"
#include "imagelib.h"
#include "info.h"

#ifndef XIMCONV_VERSION
#define XIMCONV_VERSION "unknown"
#endif

namespace {

constexpr const char* kUsage =
    "usage: ximconv [-alphaout=FILE] [XIMFILE]\n"
    "       ximconv --info [--json] XIMFILE...\n"
    "Converts an Xim image (from XIMFILE, or standard input when it is absent\n"
    "or '-') to a binary PPM image on standard output.\n"
    "\n"
    "  -alphaout=FILE  also write the alpha channel as a PGM image to FILE;\n"
    "                  with FILE '-', write it to standard output instead of\n"
    "                  the PPM image\n"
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

}  // namespace

void ParseArguments(int argc, char** argv, ArgumentInfo* info) {
  // Room for 100 options, as the converter's table has always had, so that
  // adding one never means resizing it; the parser stops at the first end
  // entry.
  std::array<OptionEntry, 100> table{};
  table[0] = {0, "alphaout", kOptionString, &info->alpha_name, 0};
  table[1] = {0, "info", kOptionFlag, &info->info, 0};
  table[2] = {0, "json", kOptionFlag, &info->json, 0};
  table[3].kind = kOptionEnd;
  info->alpha_name = nullptr;

  optParseOptions(&argc, argv, table.data(), 0);

  info->operands = argc > 1 ? argv + 1 : nullptr;
  info->operand_count = argc > 1 ? argc - 1 : 0;
  if (info->info != 0) {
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

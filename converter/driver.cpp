// The ximconv program: wires the command line, the Xim reader and the image
// writers together.
#include "driver.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "batch.h"
#include "convert.h"
#include "imagelib.h"
#include "info.h"
#include "printable.h"

#ifndef XIMCONV_VERSION
// The fallback holds only when the build passes no XIMCONV_VERSION of its own; XimconvMain hands
// the string to ppm_init together with the usage text.
#define XIMCONV_VERSION "unknown"
#endif

namespace {

// The text repeats rules that the code below enforces: the option names in ParseArguments' table,
// the pairings it refuses and the range of -j. A change to one needs the same change here.
constexpr const char* kUsage =
    "usage: ximconv [-alphaout=FILE] [XIMFILE]\n"
    "       ximconv [-png [--no-alpha]] [-o FILE] [-alphaout=FILE] [-j N] [XIMFILE]\n"
    "       ximconv -d DIR [-r] [-png [--no-alpha]] [-j N] [-alphaout=SUFFIX] XIMFILE...\n"
    "       ximconv --info [--json] XIMFILE...\n"
    "Converts an Xim image (from XIMFILE, or standard input when it is absent\n"
    "or '-') to a binary PPM image on standard output.\n"
    "\n"
    "  -png            write a PNG image instead of the PPM image: a palette\n"
    "                  image for a colour-mapped file, RGB, or RGBA with the\n"
    "                  file's alpha plane; 16 bits a sample above 8-bit files\n"
    "  --no-alpha      with -png, leave the alpha plane out: an RGB image, for\n"
    "                  files whose alpha plane is empty or damaged\n"
    "  -o FILE         write the image to FILE instead of standard output ('-');\n"
    "                  FILE keeps what it had until the image is complete\n"
    "  -j N, --jobs N  deflate the PNG image on N threads (default: one a\n"
    "                  processor); the image is the same for every N\n"
    "  -alphaout=FILE  also write the alpha channel as a PGM image to FILE;\n"
    "                  with FILE '-', write it to standard output instead of\n"
    "                  the PPM image (not beside a PNG image there)\n"
    "  -d DIR          convert every XIMFILE into the directory DIR, each as its\n"
    "                  name with .ppm (.png with -png) for .xim; with\n"
    "                  -alphaout=SUFFIX, each image with an alpha plane also as\n"
    "                  its name with SUFFIX for .xim. Outputs that would share\n"
    "                  a name, in any case, are refused; a file that fails\n"
    "                  leaves no output. Each message names its file; the\n"
    "                  counts converted, damaged and failed come last. Exits\n"
    "                  with status 0 when every file was converted, damaged\n"
    "                  ones included, and 1 when any failed. -j N: N\n"
    "                  conversions at once (default: one a processor)\n"
    "  -r              with -d, also the files ending in .xim, in any case,\n"
    "                  under each directory among the XIMFILEs, keeping their\n"
    "                  tree under DIR\n"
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

// The value of -j: a whole number from 1 to kMostJobs, digits only.
constexpr int kMostJobs = 1024;
// Reads the digits by hand, so a sign, a space or a trailing letter is refused rather than
// skipped. An empty value leaves 0, which the range check below refuses too, while leading zeros
// are harmless: "007" gives 7.
int JobsFrom(const char* text) {
  int jobs = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    // The size test comes before the multiplication, so the value multiplied is at most 1024 and
    // the result at most 10249, which cannot overflow an int however long the text is. "10240"
    // leaves the loop as 10240 and fails the range check; "12345" stops at its last digit, because
    // 1234 is already above 1024.
    if (*c < '0' || *c > '9' || jobs > kMostJobs) {
      jobs = 0;
      break;
    }
    jobs = jobs * 10 + (*c - '0');
  }
  // Every bad value ends up here, since 0 stands for "not a number" as well as for a typed zero.
  // That keeps 0 free to mean "no -j given" in ArgumentInfo.
  if (jobs < 1 || jobs > kMostJobs) {
    pm_error("-j takes a whole number from 1 to %d, not '%s' (try '%s --help')", kMostJobs,
             Printable(text).c_str(), pm_progname());
  }
  return jobs;
}

// A batch's own rules: a directory, files, and an alpha suffix that keeps
// each PGM image beside its image.
void CheckBatch(ArgumentInfo* info) {
  // Runs only once -d was given, so the pointer is not null, but its value may still be empty, as
  // in "-d=".
  if (info->directory[0] == '\0') {
    pm_error("-d needs a directory (try '%s --help')", pm_progname());
  }
  if (info->operand_count == 0) {
    pm_error("-d needs the files to convert (try '%s --help')", pm_progname());
  }
  if (info->output_name != nullptr) {
    pm_error("-o has no place beside -d: each output is named after its file (try '%s --help')",
             pm_progname());
  }
  const char* suffix = info->alpha_name;
  // A null suffix is fine and means no PGM images. Otherwise it is joined to a file's name, so an
  // empty one, one holding '/' or a bare "-", which elsewhere means standard output, is refused;
  // ".alpha.pgm" passes.
  if (suffix != nullptr &&
      (suffix[0] == '\0' || std::strchr(suffix, '/') != nullptr || std::strcmp(suffix, "-") == 0)) {
    pm_error(
        "with -d, -alphaout names the suffix of each PGM image, such as .alpha.pgm, with "
        "no '/' (try '%s --help')",
        pm_progname());
  }
}

bool IsStandardStream(const char* name) { return name == nullptr || std::strcmp(name, "-") == 0; }

}  // namespace

// Parses in two stages: the option table fills the fields, then the combinations are checked by
// mode, --info first, then -d, then a single conversion. The first two return early, so input_name
// and alpha_to_stdout are set only for a single conversion. The checks rely on pm_error ending the
// program.
void ParseArguments(int argc, char** argv, ArgumentInfo* info) {
  // Room for 100 options, as the converter's table has always had, so that
  // adding one never means resizing it; the parser stops at the first end
  // entry.
  std::array<OptionEntry, 100> table{};
  // Each entry points at the field its value is stored in, so `info` has to stay in place until
  // parsing is done. The entries must be contiguous: a new option takes index 9 and moves the end
  // entry up by one.
  table[0] = {0, "alphaout", kOptionString, &info->alpha_name, 0};
  table[1] = {0, "info", kOptionFlag, &info->info, 0};
  table[2] = {0, "json", kOptionFlag, &info->json, 0};
  table[3] = {0, "png", kOptionFlag, &info->png, 0};
  table[4] = {0, "no-alpha", kOptionFlag, &info->no_alpha, 0};
  table[5] = {'o', "output", kOptionString, &info->output_name, 0};
  table[6] = {'j', "jobs", kOptionString, &info->jobs_text, 0};
  table[7] = {'d', "directory", kOptionString, &info->directory, 0};
  table[8] = {'r', "recursive", kOptionFlag, &info->recurse, 0};
  table[9].kind = kOptionEnd;
  info->alpha_name = nullptr;

  // Takes argc by address, because what remains in argc and argv afterwards is read as the program
  // name followed by the operands.
  optParseOptions(&argc, argv, table.data(), 0);

  // The operands are a view into argv, not a copy. With none left the pointer is null and the
  // count 0.
  info->operands = argc > 1 ? argv + 1 : nullptr;
  info->operand_count = argc > 1 ? argc - 1 : 0;
  if (info->info != 0) {
    if (info->alpha_name != nullptr) {
      pm_error("--info converts nothing: -alphaout has no place beside it (try '%s --help')",
               pm_progname());
    }
    // Names only the first option found in this order: with both -png and -o given, the message
    // speaks of -png.
    const char* beside = info->png != 0                 ? "-png"
                         : info->no_alpha != 0          ? "--no-alpha"
                         : info->output_name != nullptr ? "-o"
                         : info->directory != nullptr   ? "-d"
                                                        : nullptr;
    if (beside != nullptr) {
      pm_error("--info converts nothing: %s has no place beside it (try '%s --help')", beside,
               pm_progname());
    }
    if (info->operand_count == 0) {
      pm_error("--info needs the files to describe, '-' for standard input (try '%s --help')",
               pm_progname());
    }
    return;
  }
  if (info->json != 0) pm_error("--json goes with --info (try '%s --help')", pm_progname());
  if (info->no_alpha != 0 && info->png == 0) {
    pm_error("--no-alpha goes with -png (try '%s --help')", pm_progname());
  }
  // Done before the modes part, since both use the number: a batch for conversions at once, a
  // single conversion for its PNG threads.
  if (info->jobs_text != nullptr) info->jobs = JobsFrom(info->jobs_text);
  if (info->directory != nullptr) {
    CheckBatch(info);
    return;
  }
  if (info->recurse != 0) pm_error("-r goes with -d (try '%s --help')", pm_progname());
  if (argc == 1) {
    // Null stands for standard input here; XimconvMain turns it into "-" before opening anything.
    info->input_name = nullptr;
  } else if (argc == 2) {
    info->input_name = argv[1];
  } else {
    // Worded and spelled as it always has been: scripts match this text.
    pm_error("Too many arguments.  The only argument accepted\nis the input file specificaton");
  }
  info->alpha_to_stdout = info->alpha_name != nullptr && std::strcmp(info->alpha_name, "-") == 0;
  // Standard output holds one image.
  if (info->alpha_to_stdout && info->output_name != nullptr &&
      IsStandardStream(info->output_name)) {
    pm_error("-o - and -alphaout=- both name standard output (try '%s --help')", pm_progname());
  }
  // Applies only without -o, when the PNG image itself takes standard output. With "-png -o a.png
  // -alphaout=-" the run goes ahead: the PNG image goes to the file and the PGM image to standard
  // output.
  if (info->alpha_to_stdout && info->png != 0 && info->output_name == nullptr) {
    pm_error(
        "-alphaout=- has no place beside -png: the PNG image goes to standard output; "
        "name a file for one of them (try '%s --help')",
        pm_progname());
  }
  // The names are compared as typed. Two "-" names never get this far, having been refused above.
  if (info->alpha_name != nullptr && info->output_name != nullptr && !info->alpha_to_stdout &&
      std::strcmp(info->alpha_name, info->output_name) == 0) {
    pm_error("-o and -alphaout both name '%s': the images need a file each (try '%s --help')",
             Printable(info->output_name).c_str(), pm_progname());
  }
}

// Opens every stream before any decoding. A null output name becomes a null stream, which
// ConvertXim takes as an output not wanted.
void ConvertXimFile(const char* input_name, const char* image_name, const char* alpha_name,
                    const ImageFormat& format) {
  // "-" stands for the standard streams, which are checked like any file:
  // no image is read from a terminal or written to one.
  FILE* in = pm_openr(input_name);
  FILE* alpha_out = alpha_name != nullptr ? pm_openw(alpha_name) : nullptr;
  FILE* image_out = image_name != nullptr ? pm_openw(image_name) : nullptr;

  ConvertXim(in, image_out, alpha_out, format);

  // Reached only when ConvertXim returns, as a failure in it ends the program. The outputs must
  // therefore not be closed earlier: closing is the step left once their content is complete.
  pm_close(in);
  if (image_out != nullptr) pm_close(image_out);
  if (alpha_out != nullptr) pm_close(alpha_out);
}

// Picks one of three runs from the parsed arguments: describing, a batch or a single conversion.
// Each ends in std::exit, which keeps the promise of [[noreturn]].
void XimconvMain(int argc, char** argv) {
  ppm_init(&argc, argv, ProgramInfo{XIMCONV_VERSION, kUsage});
  ArgumentInfo args;
  ParseArguments(argc, argv, &args);
  if (args.info != 0) {
    std::exit(DescribeXimFiles({args.operands, static_cast<std::size_t>(args.operand_count)},
                               args.json != 0 ? InfoFormat::kJson : InfoFormat::kText));
  }

  // In a batch alpha_name holds a suffix rather than a file name, and the operands still point
  // into argv, which outlives the request.
  if (args.directory != nullptr) {
    BatchRequest request;
    request.directory = args.directory;
    request.operands = args.operands;
    request.operand_count = args.operand_count;
    request.alpha_suffix = args.alpha_name;
    request.recurse = args.recurse != 0;
    request.jobs = args.jobs;
    request.image = args.png != 0 ? BatchImage::kPng : BatchImage::kPpm;
    request.ignore_alpha = args.no_alpha != 0;
    std::exit(RunBatch(request));
  }

  // Without -o the image goes to standard output, unless the alpha image
  // takes its place there.
  const char* image_name = args.output_name != nullptr ? args.output_name
                           : args.alpha_to_stdout      ? nullptr
                                                       : "-";
  ImageFormat format;
  format.png = args.png != 0;
  format.ignore_alpha = args.no_alpha != 0;
  // Stays 0 without -j, which ImageFormat reads as one thread a processor.
  format.threads = args.jobs;
  ConvertXimFile(args.input_name != nullptr ? args.input_name : "-", image_name, args.alpha_name,
                 format);
  std::exit(0);
}

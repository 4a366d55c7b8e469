// The ximconv program: its command line and the run from input to outputs.
#pragma once

// The parsed command line.
struct ArgumentInfo {
  const char* input_name = nullptr;  // null: standard input
  const char* alpha_name = nullptr;  // the alphaout value, null when absent
  bool alpha_to_stdout = false;      // alphaout is exactly "-"
  // --info and --json: describe each operand instead of converting one.
  int info = 0;
  int json = 0;
  // -png, --no-alpha and -o: the image as PNG, without its alpha plane, to
  // a named file ("-": standard output) instead of standard output.
  int png = 0;
  int no_alpha = 0;
  const char* output_name = nullptr;  // null when absent
  // -j, --jobs: how many at once; 0 when absent (one a processor).
  const char* jobs_text = nullptr;
  int jobs = 0;
  // -d DIR and -r: a batch of files converted into DIR, -j N at once.
  const char* directory = nullptr;
  int recurse = 0;
  char** operands = nullptr;  // the operands, after the program name
  int operand_count = 0;
};

// Fills `info` from the command line; returns only when it is acceptable.
void ParseArguments(int argc, char** argv, ArgumentInfo* info);

// Converts one Xim file (`input_name`, "-" for standard input) to its
// outputs: the image to `image_name` unless null, the PGM image of its alpha
// values to `alpha_name` unless null ("-" is standard output for either),
// each written aside and put in place once complete. Ends the program
// through pm_error when it fails.
struct ImageFormat;
void ConvertXimFile(const char* input_name, const char* image_name, const char* alpha_name,
                    const ImageFormat& format);

// Runs the whole conversion and ends the program: with status 0 once every
// output is complete, through pm_error otherwise.
[[noreturn]] void XimconvMain(int argc, char** argv);

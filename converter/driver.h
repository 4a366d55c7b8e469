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
  char** operands = nullptr;  // the operands, after the program name
  int operand_count = 0;
};

// Fills `info` from the command line; returns only when it is acceptable.
void ParseArguments(int argc, char** argv, ArgumentInfo* info);

// Runs the whole conversion and ends the program: with status 0 once every
// output is complete, through pm_error otherwise.
[[noreturn]] void XimconvMain(int argc, char** argv);

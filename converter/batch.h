// Batches: many Xim files converted into one directory at once, each on one
// of the program's threads, through the library's decoder.
#pragma once

// What a batch's outputs are.
enum class BatchImage { kPpm, kPng };

struct BatchRequest {
  const char* directory = nullptr;  // where every output goes
  char* const* operands = nullptr;  // the files and, with recurse, directories
  int operand_count = 0;
  const char* alpha_suffix = nullptr;  // null: no PGM images of the alpha planes
  bool recurse = false;                // directories' .xim files, in any case, with their tree
  int jobs = 0;                        // conversions at once; 0: one a processor
  BatchImage image = BatchImage::kPpm;
  bool ignore_alpha = false;  // a PNG image without the alpha plane
};

// Converts every file of `request` and returns the program's exit status:
// 0 when every file was converted, damaged ones included, 1 when any
// failed. Each file's lines are printed together, each naming the file,
// and the counts at the end. A file that fails leaves no output; every
// output is written aside in its directory and renamed into place once
// whole, and an ending signal removes the ones still being written.
int RunBatch(const BatchRequest& request);

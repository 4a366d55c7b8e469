// Runs one of the reader's functions on bytes in memory, keeping the record
// and every diagnostic line it wrote.
#pragma once

#include <string>

#include "reader.h"
#include "support.h"

struct ReaderRun {
  int result = 0;
  XimRecord xim;
  std::string messages;
};

inline ReaderRun RunReader(int (*read)(FILE*, XimRecord*), const std::string& bytes) {
  ReaderRun run;
  CapturedDiagnostics diagnostics;
  MemoryInput in(bytes);
  run.result = read(in.stream, &run.xim);
  run.messages = diagnostics.Text();
  return run;
}

// Runs one of the reader's functions on bytes in memory, keeping the record
// and every diagnostic line it wrote.
#pragma once

#include <cstring>
#include <memory>
#include <string>

#include "reader_streams.h"
#include "support.h"

struct ReaderRun {
  int result = 0;
  // The input stays open with the record: a file's planes are read from
  // where they lie.
  std::unique_ptr<MemoryInput> input;
  XimRecord xim;
  std::string messages;
};

inline ReaderRun RunReader(int (*read)(FILE*, XimRecord*), const std::string& bytes) {
  ReaderRun run;
  CapturedDiagnostics diagnostics;
  run.input = std::make_unique<MemoryInput>(bytes);
  run.result = read(run.input->stream, &run.xim);
  run.messages = diagnostics.Text();
  return run;
}

// The bytes a plane holds, in memory or where it lies in the source.
inline std::string PlaneBytes(const XimRecord& xim, const XimPlane& plane) {
  std::string bytes(plane.filled, '\0');
  if (plane.in_source) {
    int error = 0;
    const std::size_t got =
        xim.source.read_at(xim.source.context, bytes.data(), bytes.size(), plane.offset, &error);
    bytes.resize(got);
  } else if (plane.data != nullptr) {
    std::memcpy(bytes.data(), plane.data.get(), bytes.size());
  }
  return bytes;
}

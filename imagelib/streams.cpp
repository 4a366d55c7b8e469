// The streams the library hands out, and their output on its way out.
#include "streams.h"

#include <cerrno>
#include <cstring>
#include <list>

#include "imagelib.h"

namespace {

// A list, so that an entry stays where it is while others come and go.
std::list<StreamInfo>& Streams() {
  static std::list<StreamInfo> streams;
  return streams;
}

[[noreturn]] void ReportFailure(const StreamInfo& info, const OutputFailure& failure) {
  switch (failure.kind) {
    case OutputFailure::Kind::kMemory:
      pm_error("out of memory allocating an output buffer of %u bytes",
               static_cast<unsigned>(failure.wanted));
    default:
      WriteFailed(info.name, failure.error);
  }
}

}  // namespace

// A linear search by pointer; a miss adds an entry, so even a lookup can grow the list. The
// reference stays good until ForgetStream removes that entry.
StreamInfo& StreamInfoFor(FILE* stream) {
  for (StreamInfo& info : Streams()) {
    if (info.stream == stream) return info;
  }
  StreamInfo info;
  info.stream = stream;
  // The buffer keeps its own copy of the pointer, since ReserveOutput and FlushOutput are handed
  // only info.output.
  info.output.stream = stream;
  if (stream == stdout) {
    info.name = "standard output";
  } else if (stream == stdin) {
    info.name = "standard input";
    info.input = true;
  } else {
    info.name = "the stream";
  }
  Streams().push_back(std::move(info));
  return Streams().back();
}

void ForgetStream(FILE* stream) {
  // Destroys the entry, so references and names obtained from it dangle afterwards; nothing is
  // flushed here. An unknown stream is ignored.
  Streams().remove_if([stream](const StreamInfo& info) { return info.stream == stream; });
}

const StreamInfo* InputThatIs(const ObjectIdentity& object) {
  ObjectIdentity other;
  for (const StreamInfo& info : Streams()) {
    // Identification comes first because `other` is compared only once it has been filled in; an
    // input that can't be identified is passed over.
    if (info.input && IdentifyDescriptor(DescriptorOf(info.stream), &other) &&
        SameObject(other, object)) {
      return &info;
    }
  }
  return nullptr;
}

std::uint8_t* OutputSpace(FILE* stream, std::size_t size) {
  StreamInfo& info = StreamInfoFor(stream);
  OutputFailure failure;
  std::uint8_t* space = ReserveOutput(info.output, size, &failure);
  // ReportFailure does not return, so callers never see a null pointer.
  if (space == nullptr) ReportFailure(info, failure);
  return space;
}

void FlushStream(StreamInfo& info) {
  if (const OutputFailure failure = FlushOutput(info.output); failure) ReportFailure(info, failure);
}

// An `error` of 0 means no errno value is known, and strerror(0) would describe success.
void WriteFailed(const std::string& name, int error) {
  pm_error("error writing %s: %s", name.c_str(),
           error != 0 ? std::strerror(error) : "write failed");
}

const char* pm_streamname(FILE* stream) { return StreamInfoFor(stream).name.c_str(); }

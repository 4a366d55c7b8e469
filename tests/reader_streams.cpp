// The reader on C streams and on bytes in memory, for the tests of the
// library's reader.
#include "reader_streams.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "imagelib.h"
#include "platform.h"
#include "read_at.h"

namespace {

// The text goes in as an argument to "%s", so a percent sign in it is printed and not read as a
// format.
void ProgramReport(void* /*context*/, const char* text) { pm_message("%s", text); }

std::size_t ReadStream(void* context, void* buffer, std::size_t size, int* error) {
  return pm_read(static_cast<FILE*>(context), buffer, size, error);
}

std::size_t ReadStreamAt(void* context, void* buffer, std::size_t size, std::uint64_t offset,
                         int* error) {
  return xim_internal::ReadAt(DescriptorOf(static_cast<FILE*>(context)), buffer, size, offset,
                              error);
}

// Gives 0 where the stream is not a regular file; StreamReader installs this function after the
// same check has passed.
std::uint64_t StreamPosition(void* context) {
  std::uint64_t at = 0;
  std::uint64_t end = 0;
  return RegularFile(static_cast<FILE*>(context), &at, &end) ? at : 0;
}

// A regular file's planes are read where they lie.
XimReader StreamReader(FILE* in) {
  XimSource source{ReadStream, in, pm_streamname(in)};
  std::uint64_t at = 0;
  // RegularFile also fills source.end. When it fails, read_at and position stay unset and the
  // source can just be read in sequence through ReadStream.
  if (RegularFile(in, &at, &source.end)) {
    // A record whose planes lie in the source calls this with the stream as context, so the stream
    // must stay open as long as those planes are needed.
    source.read_at = ReadStreamAt;
    source.position = StreamPosition;
  }
  return {source, {ProgramReport, nullptr}, &kXimHeap};
}

}  // namespace

// A failed header stops the && before any plane is read.
int ReadXimFileWith(const XimReader& reader, XimRecord* xim, const XimOutputs* outputs) {
  return ReadXimHeaderWith(reader, xim) != 0 && ReadXimImageWith(reader, xim, outputs) != 0 ? 1 : 0;
}

int ReadXimFile(FILE* in, XimRecord* xim) { return ReadXimFileWith(StreamReader(in), xim); }

int ReadXimFileFor(FILE* in, XimRecord* xim, XimOutputs outputs) {
  return ReadXimFileWith(StreamReader(in), xim, &outputs);
}

int ReadXimHeader(FILE* in, XimRecord* xim) { return ReadXimHeaderWith(StreamReader(in), xim); }

int ReadXimImage(FILE* in, XimRecord* xim) { return ReadXimImageWith(StreamReader(in), xim); }

int ReadImageChannel(FILE* in, std::uint8_t* buffer, std::uint32_t* length) {
  return ReadImageChannelWith(StreamReader(in), buffer, length);
}

// The cursor `in` is gone when this returns, so the source offers no read_at through which a plane
// could be fetched later.
int ReadXimBytes(const std::uint8_t* bytes, std::size_t size, XimRecord* xim) {
  XimBytes in{bytes, size, 0};
  return ReadXimFileWith(
      {{XimReadBytes, &in, "the file in memory"}, {ProgramReport, nullptr}, &kXimHeap}, xim);
}

// The source needs no read function, since the 1024 bytes come through `header`.
int ParseXimHeader(const std::uint8_t* header, XimRecord* xim) {
  return ParseXimHeaderWith(
      {{nullptr, nullptr, "the file in memory"}, {ProgramReport, nullptr}, &kXimHeap}, header, xim);
}

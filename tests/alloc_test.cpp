// Every allocation a decoder makes, failing in turn, from a pipe and from a
// file: the reader's line and the status the failing step returns; past
// the last allocation, the conversion succeeds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "library_run.h"
#include "support.h"
#include "xim.h"
#include "xim_builder.h"

namespace {

// The C heap, except that the `fail_at`th allocation from now fails.
struct FailingHeap {
  int count = 0;
  int fail_at = 0;
};

void* AllocateOrFail(void* user, std::size_t size, int zeroed) {
  auto& heap = *static_cast<FailingHeap*>(user);
  if (++heap.count == heap.fail_at) return nullptr;
  return zeroed != 0 ? std::calloc(size, 1) : std::malloc(size);
}

void Release(void* /*user*/, void* memory) { std::free(memory); }

// Converts `bytes` as the program does to both images, with the `nth`
// allocation after the decoder's own failing: from a pipe, which the
// decoder reads forward, or from a file, whose planes it reads where they
// lie.
ProgramImages ConvertFailingAt(int nth, const std::string& bytes, bool from_file) {
  FailingHeap heap;
  const xim_allocator allocator{AllocateOrFail, Release, &heap};
  xim_decoder* d = xim_decoder_new(&allocator);
  heap = {0, nth};
  const MemoryInput file(bytes);
  PieceSource pipe{&bytes, 1000};
  if (from_file) {
    xim_set_source_fd(d, fileno(file.stream));
  } else {
    xim_set_source_callback(d, ReadPieces, &pipe);
  }
  xim_set_layouts(d, XIM_LAYOUT_BIT(XIM_ROWS_PPM) | XIM_LAYOUT_BIT(XIM_ROWS_PGM));
  xim_set_output_name(d, XIM_ROWS_PGM, "'a.pgm'");
  ProgramImages images = WriteLikeTheProgram(d, 1000);
  xim_decoder_free(d);
  return images;
}

XimBuilder WithTexts(int channels, int bits = 8) {
  XimBuilder b;
  b.nchannels = channels;
  b.bits_channel = bits;
  b.width = 2;
  b.height = 2;
  b.ncolors = 2;
  b.author = "a";
  b.date = "d";
  b.program = "p";
  b.planes.assign(static_cast<std::size_t>(channels), "wxyz");
  return b;
}

TEST(Allocation, EachDecoderAllocationFailingInTurn) {
  const std::string header = "ximconv: can't read xim header\n";
  const std::string data = "ximconv: can't read xim data\n";
  const std::string clamped =
      "ximconv: warning: samples above maxval 15 were written as 15 in the image\n"
      "ximconv: warning: samples above maxval 15 were written as 15 in 'a.pgm'\n";
  // From a pipe, images of 4 bits hold every plane; one of 8 bits holds
  // those before the last plane the outputs need and reads that one as the
  // rows go, into a band, and a colour-mapped one holds none but its band.
  // From a file, the texts are the reader's only allocations, and each
  // plane the rows are read from gets a band.
  const struct {
    bool from_file;
    int channels;
    int bits;
    int nth;
    std::string err;
    int status;
  } cases[] = {
      {false, 1, 8, 1, "ximconv: ReadXimHeader: can't calloc author string\n" + header,
       XIM_NO_MEMORY},
      {false, 1, 8, 2, "ximconv: ReadXimHeader: can't calloc date string\n" + header,
       XIM_NO_MEMORY},
      {false, 1, 8, 3, "ximconv: ReadXimHeader: can't calloc program string\n" + header,
       XIM_NO_MEMORY},
      {false, 1, 8, 4, "ximconv: ReadXimHeader: can't calloc colors\n" + header, XIM_NO_MEMORY},
      {false, 1, 8, 5, "", XIM_NO_MEMORY},
      {false, 1, 8, 6, "", XIM_OK},
      {false, 4, 4, 4, "ximconv: ReadXimImage: can't malloc pixmap data\n" + data, XIM_NO_MEMORY},
      {false, 4, 4, 5, "ximconv: ReadXimImage: can't malloc rgb channel data\n" + data,
       XIM_NO_MEMORY},
      {false, 4, 4, 6, "ximconv: ReadXimImage: can't malloc rgb channel data\n" + data,
       XIM_NO_MEMORY},
      {false, 4, 4, 7, "ximconv: ReadXimImage: can't malloc alpha data\n" + data, XIM_NO_MEMORY},
      {false, 4, 4, 8, clamped, XIM_OK},
      {false, 4, 8, 4, "ximconv: ReadXimImage: can't malloc pixmap data\n" + data, XIM_NO_MEMORY},
      {false, 4, 8, 5, "ximconv: ReadXimImage: can't malloc rgb channel data\n" + data,
       XIM_NO_MEMORY},
      {false, 4, 8, 6, "ximconv: ReadXimImage: can't malloc rgb channel data\n" + data,
       XIM_NO_MEMORY},
      {false, 4, 8, 7, "", XIM_NO_MEMORY},
      {false, 4, 8, 8, "", XIM_OK},
      {true, 4, 8, 3, "ximconv: ReadXimHeader: can't calloc program string\n" + header,
       XIM_NO_MEMORY},
      {true, 4, 8, 4, "", XIM_NO_MEMORY},
      {true, 4, 8, 6, "", XIM_NO_MEMORY},
      {true, 4, 8, 7, "", XIM_NO_MEMORY},
      {true, 4, 8, 8, "", XIM_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from_file ? "file, " : "pipe, ") + std::to_string(c.channels) +
                 " channels of " + std::to_string(c.bits) + " bits, allocation " +
                 std::to_string(c.nth));
    const ProgramImages run =
        ConvertFailingAt(c.nth, WithTexts(c.channels, c.bits).Bytes(), c.from_file);
    EXPECT_EQ(run.messages, c.err);
    EXPECT_EQ(run.status, c.status);
  }
}

}  // namespace

// Every allocation the reader makes, failing in turn: the reader's line, the
// line of the file reader, and the program's fatal line.
#include <gtest/gtest.h>
#include <unistd.h>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include <cstdlib>

#include "driver.h"
#include "reader.h"
#include "support.h"
#include "xim_builder.h"

namespace {

using testing::ExitedWithCode;

// Converts `bytes` from a pipe, which the reader holds in memory, or with
// `input` from that file, whose planes it leaves where they lie.
[[noreturn]] void ConvertFailingAt(int nth, const std::string& bytes,
                                   const std::string& input = "") {
  XimFailAllocation(nth);
  if (input.empty()) {
    int ends[2];
#if defined(_WIN32)
    const int made = _pipe(ends, 1 << 16, _O_BINARY);
#else
    const int made = pipe(ends);
#endif
    if (made != 0 || write(ends[1], bytes.data(), static_cast<unsigned>(bytes.size())) !=
                         static_cast<int>(bytes.size())) {
      std::abort();
    }
    close(ends[1]);
    dup2(ends[0], 0);
  }
  std::string name = "ximconv";
  std::string path = input.empty() ? "-" : input;
  std::string devnull = "-alphaout=/dev/null";
  char* argv[] = {name.data(), devnull.data(), path.data(), nullptr};
  std::freopen("/dev/null", "wb", stdout);
  XimconvMain(3, argv);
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

TEST(AllocationDeathTest, EachReaderAllocationFailingInTurn) {
  const std::string header = "ximconv: can't read xim header\nximconv: can't read Xim file\n";
  const std::string data = "ximconv: can't read xim data\nximconv: can't read Xim file\n";
  // Images of 4 bits hold every plane; one of 8 bits holds those before
  // the last plane the outputs need and reads that one as the rows go, and
  // a colour-mapped one holds none.
  const struct {
    int channels;
    int bits;
    int nth;
    std::string err;
    bool converts = false;
  } cases[] = {
      {1, 8, 1, "ximconv: ReadXimHeader: can't calloc author string\n" + header},
      {1, 8, 2, "ximconv: ReadXimHeader: can't calloc date string\n" + header},
      {1, 8, 3, "ximconv: ReadXimHeader: can't calloc program string\n" + header},
      {1, 8, 4, "ximconv: ReadXimHeader: can't calloc colors\n" + header},
      {1, 8, 5, "", true},
      {4, 4, 4, "ximconv: ReadXimImage: can't malloc pixmap data\n" + data},
      {4, 4, 5, "ximconv: ReadXimImage: can't malloc rgb channel data\n" + data},
      {4, 4, 6, "ximconv: ReadXimImage: can't malloc rgb channel data\n" + data},
      {4, 4, 7, "ximconv: ReadXimImage: can't malloc alpha data\n" + data},
      {4, 4, 8,
       "ximconv: warning: samples above maxval 15 were written as 15 in standard output\n"
       "ximconv: warning: samples above maxval 15 were written as 15 in '/dev/null'\n",
       true},
      {4, 8, 4, "ximconv: ReadXimImage: can't malloc pixmap data\n" + data},
      {4, 8, 5, "ximconv: ReadXimImage: can't malloc rgb channel data\n" + data},
      {4, 8, 6, "ximconv: ReadXimImage: can't malloc rgb channel data\n" + data},
      {4, 8, 7, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + " channels of " + std::to_string(c.bits) +
                 " bits, allocation " + std::to_string(c.nth));
    // Past the last allocation, the conversion succeeds.
    EXPECT_EXIT(ConvertFailingAt(c.nth, WithTexts(c.channels, c.bits).Bytes()),
                ExitedWithCode(c.converts ? 0 : 1), Exactly(c.err));
  }
  // From a file, the header's allocations are the reader's last.
  ScratchDir dir;
  const std::string input = WriteInput(dir, WithTexts(4).Bytes());
  EXPECT_EXIT(ConvertFailingAt(3, "", input), ExitedWithCode(1),
              Exactly("ximconv: ReadXimHeader: can't calloc program string\n" + header));
  EXPECT_EXIT(ConvertFailingAt(4, "", input), ExitedWithCode(0), Exactly(""));
}

}  // namespace

// Named regression inputs: the fuzz corpus's files that each reach a
// different outcome of the reader or the converter, with the outcome they
// must keep. An input that ever crashes the program goes into fuzz/crashes/
// and gets its row here.
#include <gtest/gtest.h>

#include <string>

#include "library_run.h"
#include "support.h"

namespace {

// Converts each corpus file to PPM in memory and compares two things: whether it succeeded, and
// the whole text of its diagnostics.
TEST(Regressions, EachNamedInputKeepsItsOutcome) {
  const struct {
    const char* name;
    const char* file;  // in fuzz/corpus/
    // True does not mean a silent run: short planes and clamped samples are reported and still
    // convert. ShortPlaneFourBits gets 1 of 6 bytes, printed as 16% because 16.67 is cut to a
    // whole number, and its samples are held to 15, the largest value of 4 bits.
    bool converted;
    // Every line in the order it is printed, with its newline; an empty string means that nothing
    // may be printed. A failing row can begin with a plane's shortfall, as DepthOutOfRange does,
    // because the planes are read before the conversion refuses the depth.
    std::string messages;  // what `ximconv FILE` prints
  } cases[] = {
      {"HeaderOnlyShortPlane", "0b6e5714de3b791aac58bca6f25baab2e1485f9c", true,
       "ximconv: unable to complete channel: 0 / 86 (0%)\n"},
      {"ThreeBitsClamped", "6116248ec13dbf40fe9378147cb59f17c423e495", true,
       "ximconv: unable to complete channel: 0 / 6 (0%)\n"
       "ximconv: warning: samples above maxval 7 were written as 7 in standard output\n"},
      {"NoChannels", "03434cf4051987a81ba347df1621310de2fc7bb6", false,
       "ximconv: unknown Xim file type, nchannels == 0, bits_channel == 8\n"},
      {"NegativeColourCount", "075444f5ec424b894baffe378a4c18a11d6c3507", true,
       "ximconv: ReadXimHeader: negative number of colours -5; using none\n"
       "ximconv: unable to complete channel: 0 / 24 (0%)\n"},
      {"TooManyColours", "084d970036adb303c1946ada3699daaffc6a32de", true,
       "ximconv: ReadXimHeader: 300 colours declared, but the colour map holds 256; using 256\n"
       "ximconv: unable to complete channel: 0 / 24 (0%)\n"},
      {"ShortPlaneFourBits", "0fff5fbb9ef51201361a40dab954ed6f721f0c20", true,
       "ximconv: unable to complete channel: 1 / 6 (16%)\n"
       "ximconv: unable to complete channel: 0 / 1 (0%)\n"
       "ximconv: warning: samples above maxval 15 were written as 15 in standard output\n"},
      {"WrongVersion", "16a0e2587999c5b3ffbcb18bb7229bba49a45ee4", false,
       "ximconv: ReadXimHeader: incorrect Image_file version\n"
       "ximconv: can't read xim header\n"
       "ximconv: can't read Xim file\n"},
      {"HeaderSizeMismatch", "2de3c4e239ab2019cac68ce559460ce3c3795336", false,
       "ximconv: ReadXimHeader: header size mismatch\n"
       "ximconv: can't read xim header\n"
       "ximconv: can't read Xim file\n"},
      {"OneByteFile", "3c89586d99f2567d21410f29b1b2606574892aa7", false,
       "ximconv: ReadXimHeader: unable to read file header\n"
       "ximconv: can't read xim header\n"
       "ximconv: can't read Xim file\n"},
      {"WholeAndClean", "5682cf18db53398ffd53682db848220e127791c8", true, ""},
      {"DepthOutOfRange", "7729e77d81ad5ad0e569d40bf623a616a1490afa", false,
       "ximconv: unable to complete channel: 0 / 6 (0%)\n"
       "ximconv: can't handle -7282 bits per sample: only 1 to 16 bits are supported\n"},
      {"NegativeWidth", "88ba6e9bfd1303ff85609be1943246129b36c0f1", false,
       "ximconv: can't write a PPM image of negative size -5 x 0\n"},
      {"NegativeHeight", "a35e5ffc9b89b43f2c7d877ca5182813d263c968", false,
       "ximconv: unable to complete channel: 0 / 6 (0%)\n"
       "ximconv: can't write a PPM image of negative size 3 x -2\n"},
      {"PlaneSizeOverflow", "b4e540000332ae5e5831fa66fe499ffe3469649b", false,
       "ximconv: ReadXimImage: 29128 bytes per line by -954437176 lines is not a valid plane size\n"
       "ximconv: can't read xim data\n"
       "ximconv: can't read Xim file\n"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure, since all rows share the assertions below.
    SCOPED_TRACE(c.name);
    const std::string bytes = ReadFile(std::string(XIMCONV_SOURCE_DIR "/fuzz/corpus/") + c.file);
    // A missing or empty corpus file would otherwise be judged as an input of its own. This ends
    // the whole test, so later rows do not run, whereas the EXPECT checks below let the loop go
    // on.
    ASSERT_FALSE(bytes.empty());
    const Result result = Convert(bytes, XIM_PPM, &kNoLimit);
    // Compares success with success, so the kind of failure is not told apart here; the messages
    // do that, as with WrongVersion and HeaderSizeMismatch, which are both false.
    EXPECT_EQ(result.status == XIM_OK, c.converted);
    // An exact match, so rewording a diagnostic in the reader or the converter means changing the
    // rows that quote it.
    EXPECT_EQ(result.messages, c.messages);
  }
}

}  // namespace

// The conversion in memory: the same images and the same lines as the
// program, from bytes to bytes, with no stream or file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "expected_images.h"
#include "library_run.h"
#include "xim_builder.h"

namespace {

// Both images and the lines of each conversion; `converted` where both
// succeeded.
struct MemoryConversion {
  bool converted = false;
  std::string ppm;
  std::string pgm;
  std::string ppm_messages;
  std::string pgm_messages;
};

MemoryConversion ConvertBoth(const std::string& xim) {
  const Result ppm = Convert(xim, XIM_PPM);
  const Result pgm = Convert(xim, XIM_PGM);
  return {ppm.status == XIM_OK && pgm.status == XIM_OK, ppm.image, pgm.image, ppm.messages,
          pgm.messages};
}

TEST(MemoryConversion, ImagesAndMessagesAsTheProgramGivesThem) {
  XimBuilder four = Direct(4, 3, 2);
  four.bits_channel = 4;
  XimBuilder cut = Direct(4, 4, 3);
  cut.planes = {cut.planes[0], cut.planes[1].substr(0, 7)};
  XimBuilder two_channels = Direct(3, 2, 2);
  two_channels.nchannels = 2;
  const auto alpha = [](int c, int r) { return PatternByte(c, r, 3); };
  const auto clamp = [](int v) { return std::min(v, 15); };
  const auto first7 = [](int c, int r) { return r * 4 + c < 7 ? PatternByte(c, r, 1) : 0; };
  const std::string cannot_read = "ximconv: can't read xim header\nximconv: can't read Xim file\n";
  const struct {
    const char* name;
    std::string xim;
    bool converted;
    std::string ppm;
    std::string pgm;
    std::string messages;  // of each image's conversion
  } cases[] = {
      {"Rgba", Direct(4, 6, 4).Bytes(), true, Ppm(6, 4, 255, PatternRgb), Pgm(6, 4, 255, alpha),
       ""},
      {"ClampedToFourBits", four.Bytes(), true,
       Ppm(3, 2, 15,
           [&](int c, int r) -> Rgb {
             const Rgb p = PatternRgb(c, r);
             return {clamp(p[0]), clamp(p[1]), clamp(p[2])};
           }),
       Pgm(3, 2, 15, [&](int c, int r) { return clamp(PatternByte(c, r, 3)); }),
       "ximconv: warning: samples above maxval 15 were written as 15 in standard output\n"},
      {"ShortFile", cut.Bytes(), true,
       Ppm(4, 3, 255,
           [&](int c, int r) -> Rgb {
             return {PatternByte(c, r, 0), first7(c, r), 0};
           }),
       Pgm(4, 3, 255, Zero),
       "ximconv: unable to complete channel: 7 / 12 (58%)\n"
       "ximconv: unable to complete channel: 0 / 7 (0%)\n"},
      {"UnknownKind", two_channels.Bytes(), false, "", "",
       "ximconv: unknown Xim file type, nchannels == 2, bits_channel == 8\n"},
      {"Empty", "", false, "", "",
       "ximconv: ReadXimHeader: unable to read file header\n" + cannot_read},
      {"Png", "\x89PNG\r\n\x1a\n" + std::string(2000, 'x'), false, "", "",
       "ximconv: ReadXimHeader: header size mismatch\n"
       "ximconv: the file looks like a PNG image, not an Xim image\n" +
           cannot_read},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MemoryConversion both = ConvertBoth(c.xim);
    EXPECT_EQ(both.converted, c.converted);
    EXPECT_TRUE(both.ppm == c.ppm);
    EXPECT_TRUE(both.pgm == c.pgm);
    EXPECT_EQ(both.ppm_messages, c.messages);
    EXPECT_EQ(both.pgm_messages, c.messages);
  }
}

// Only the images asked for are made; a conversion after a failure starts
// afresh.
TEST(MemoryConversion, OnlyWhatIsAskedForAndEachRunAlone) {
  const std::string rgb = Direct(3, 5, 2).Bytes();
  const Result ppm = Convert(rgb, XIM_PPM);
  EXPECT_EQ(ppm.status, XIM_OK);
  EXPECT_EQ(ppm.image, Ppm(5, 2, 255, PatternRgb));
  EXPECT_NE(Convert("not an image", XIM_PPM).status, XIM_OK);
  const Result pgm = Convert(rgb, XIM_PGM);
  EXPECT_EQ(pgm.status, XIM_OK);
  EXPECT_EQ(pgm.image, Pgm(5, 2, 255, Zero));
  EXPECT_EQ(pgm.messages, "");
}

#if !defined(_WIN32)
#if !defined(XIMCONV_SANITIZED)
[[noreturn]] void ConvertWithNoDescriptorLeft(const std::string& xim) {
  while (open("/dev/null", O_RDONLY) >= 0) {
  }
  // The conversion in memory needs no descriptor.
  const MemoryConversion c = ConvertBoth(xim);
  std::exit(c.converted && c.ppm_messages.empty() ? 0 : 1);
}
#endif

#if !defined(XIMCONV_SANITIZED) && !defined(XIMCONV_EMULATED)
[[noreturn]] void ConvertInLittleMemory(const std::string& xim) {
  const rlimit limit{rlim_t{512} << 20, rlim_t{512} << 20};
  setrlimit(RLIMIT_AS, &limit);
  // No limit of the library's own: memory is what runs out.
  const Result c = Convert(xim, XIM_PPM, &kNoLimit);
  std::exit(c.status == XIM_NO_MEMORY && c.messages.find("out of memory") != std::string::npos ? 0
                                                                                               : 1);
}
#endif

// The process around it starved: with no descriptor left it converts, as
// it needs none; a declared image larger than the memory it may have
// returns a failure with its line, and never crashes or throws. Run in a child, as
// both take what the whole process has.
TEST(MemoryConversionDeathTest, StarvedOfDescriptorsOrMemory) {
  // The sanitizers' own checks need descriptors of their own, and limits of
  // address space the emulator.
#if !defined(XIMCONV_SANITIZED)
  EXPECT_EXIT(ConvertWithNoDescriptorLeft(Direct(4, 3, 2).Bytes()), testing::ExitedWithCode(0), "");
#endif
#if !defined(XIMCONV_SANITIZED) && !defined(XIMCONV_EMULATED)
  XimBuilder huge = Direct(3, 0, 0);
  huge.width = 32767;
  huge.height = 32767;
  huge.bytes_per_line = 1;
  huge.planes = {"a", "b", "c"};
  EXPECT_EXIT(ConvertInLittleMemory(huge.Bytes()), testing::ExitedWithCode(0), "");
#endif
}
#endif

}  // namespace

// The command line's PNG images and named outputs: `-png` writes exactly the
// bytes the library's memory conversion gives, from a file, standard input
// or a pipe, to standard output or to a file put in place once complete;
// `--no-alpha` leaves the alpha plane out; `-o` does the same for the PPM
// image; a failed run leaves the named file as it was; misuse is told.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "png_reading.h"
#include "support.h"
#include "xim.h"
#include "xim_builder.h"

namespace {

const std::string kBinary = XIMCONV_BINARY;

// An image as xim_convert_memory gives it, and its lines as the command
// line prints them, each after the program's name.
struct MemoryImage {
  int status = -1;
  std::string bytes;
  std::string err;
};

MemoryImage InMemory(const std::string& file, xim_image_kind what) {
  MemoryImage image;
  unsigned char* out = nullptr;
  std::size_t size = 0;
  char* lines = nullptr;
  image.status = xim_convert_memory(file.data(), file.size(), what, nullptr, &out, &size, &lines);
  if (out != nullptr) image.bytes.assign(reinterpret_cast<char*>(out), size);
  for (const char* line = lines; line != nullptr && *line != '\0';) {
    const char* end = std::strchr(line, '\n');
    const std::size_t length = end != nullptr ? std::size_t(end - line) : std::strlen(line);
    image.err += "ximconv: " + std::string(line, length) + "\n";
    line += length + (end != nullptr ? 1 : 0);
  }
  xim_free(out);
  xim_free(lines);
  return image;
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// How the Xim file reaches the program.
enum class Input { kOperand, kStandardInput, kPipe };

// Runs the program on the file `input` with `args` before it.
RunResult RunOn(const std::string& input, Input how, std::vector<std::string> args) {
  RunStreams streams;
  switch (how) {
    case Input::kOperand:
      args.push_back(input);
      return RunProgram(kBinary, args);
    case Input::kStandardInput:
      streams.stdin_path = input;
      return RunProgram(kBinary, args, streams);
    case Input::kPipe:
      args.insert(args.begin(),
                  {"-c", "f=$1; shift; cat \"$f\" | exec \"$0\" \"$@\"", kBinary, input});
      return RunProgram("/bin/sh", args);
  }
  return {};
}

std::vector<Input> Inputs() {
#if defined(_WIN32)
  return {Input::kOperand, Input::kStandardInput};
#else
  return {Input::kOperand, Input::kStandardInput, Input::kPipe};
#endif
}

const char* NameOf(Input how) {
  return how == Input::kOperand ? "operand" : how == Input::kPipe ? "pipe" : "standard input";
}

// Every kind, from every input, to standard output, to a file, and to a file
// with the alpha file beside it: the memory conversion's PNG bytes and
// lines, and its PGM image in the alpha file.
TEST(PngCommandLine, EveryKindIsTheMemoryConversionsPng) {
  ScratchDir dir;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string file = c.xim.Bytes();
    const std::string input = (dir / "in.xim").string();
    WriteFile(input, file);
    const MemoryImage png = InMemory(file, XIM_PNG);
    ASSERT_EQ(png.status, XIM_OK);
    const MemoryImage pgm = InMemory(file, XIM_PGM);
    if (kHaveLibpng) {
      const Decoded decoded = ReadWithLibpng(png.bytes);
      ASSERT_TRUE(decoded.ok) << decoded.error;
      EXPECT_EQ(decoded.color_type, c.color_type);
      ExpectSamples(c, decoded, Converted(file, XIM_PPM),
                    c.color_type == PNG_COLOR_TYPE_RGBA ? Converted(file, XIM_PGM) : PpmOrPgm{});
    }
    const std::string named = (dir / "out.png").string();
    const std::string alpha = (dir / "out.pgm").string();
    for (const Input how : Inputs()) {
      SCOPED_TRACE(NameOf(how));
      RunResult run = RunOn(input, how, {"-png"});
      EXPECT_EQ(run.status, 0);
      EXPECT_TRUE(run.out == png.bytes);
      EXPECT_EQ(run.err, png.err);

      std::filesystem::remove(named);
      run = RunOn(input, how, {"-png", "-o", named});
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.out, "");
      EXPECT_TRUE(ReadFile(named) == png.bytes);
      EXPECT_EQ(run.err, Replaced(png.err, "standard output", "'" + named + "'"));

      run = RunOn(input, how, {"-png", "-alphaout=" + alpha, "-o", named});
      EXPECT_EQ(run.status, 0);
      EXPECT_TRUE(ReadFile(named) == png.bytes);
      EXPECT_TRUE(ReadFile(alpha) == pgm.bytes);
      EXPECT_EQ(LeftIn(dir.path, "out."), "");
    }
  }
}

// The bytes do not depend on the threads that deflate them.
TEST(PngCommandLine, AnyNumberOfJobsWritesTheSameBytes) {
  ScratchDir dir;
  const std::string file = PatternImage(4, 301, 700, 301).Bytes();
  const std::string input = WriteInput(dir, file);
  const std::string png = InMemory(file, XIM_PNG).bytes;
  for (const std::vector<std::string>& jobs :
       {std::vector<std::string>{"-j", "1"}, {"-j=3"}, {"--jobs", "64"}}) {
    std::vector<std::string> args = {"-png"};
    args.insert(args.end(), jobs.begin(), jobs.end());
    const RunResult run = RunOn(input, Input::kOperand, args);
    EXPECT_EQ(run.status, 0) << jobs[0];
    EXPECT_TRUE(run.out == png) << jobs[0];
  }
}

// --no-alpha: a four-channel file gives the PNG image of its colour planes
// alone, as the same file without its alpha plane does, damaged alpha plane
// or not; a file without one is unchanged by it.
TEST(PngCommandLine, NoAlphaWritesTheColourPlanesAlone) {
  ScratchDir dir;
  XimBuilder empty_alpha = PatternImage(4, 13, 11, 13);
  empty_alpha.planes[3].clear();
  XimBuilder short_alpha = PatternImage(4, 13, 11, 13);
  short_alpha.planes[3].resize(40);
  for (const XimBuilder& b :
       {PatternImage(4, 13, 11, 13), empty_alpha, short_alpha, PatternImage(3, 13, 11, 13)}) {
    XimBuilder colour = b;
    colour.nchannels = 3;
    colour.planes.resize(3);
    const std::string expected = InMemory(colour.Bytes(), XIM_PNG).bytes;
    const std::string input = WriteInput(dir, b.Bytes());
    for (const Input how : Inputs()) {
      SCOPED_TRACE(NameOf(how));
      const RunResult run = RunOn(input, how, {"-png", "--no-alpha"});
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_TRUE(run.out == expected);
      if (!kHaveLibpng) continue;
      const Decoded decoded = ReadWithLibpng(run.out);
      ASSERT_TRUE(decoded.ok) << decoded.error;
      EXPECT_EQ(decoded.color_type, PNG_COLOR_TYPE_RGB);
    }
  }
}

// -o over a file that holds more than the new image: replaced whole, for
// PNG and PPM alike; "-o -" is standard output.
TEST(PngCommandLine, AnOutputFileIsReplacedWhole) {
  ScratchDir dir;
  const std::string file = PatternImage(4, 7, 5, 7).Bytes();
  const std::string input = WriteInput(dir, file);
  const std::string named = (dir / "out").string();
  for (const auto& [option, kind] : {std::pair<const char*, xim_image_kind>{"-png", XIM_PNG},
                                     std::pair<const char*, xim_image_kind>{nullptr, XIM_PPM}}) {
    SCOPED_TRACE(option != nullptr ? option : "PPM");
    const std::string expected = InMemory(file, kind).bytes;
    std::vector<std::string> args;
    if (option != nullptr) args.push_back(option);
    WriteFile(named, std::string(100000, 'x'));
    args.insert(args.end(), {"-o", named});
    RunResult run = RunOn(input, Input::kOperand, args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(ReadFile(named) == expected);
    EXPECT_EQ(LeftBeside(named), "");
    // With the image in a file, standard output is free for the alpha image.
    args.push_back("-alphaout=-");
    run = RunOn(input, Input::kOperand, args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(ReadFile(named) == expected);
    EXPECT_TRUE(run.out == InMemory(file, XIM_PGM).bytes);
    args.pop_back();
    args.back() = "-";
    run = RunOn(input, Input::kOperand, args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out == expected);
  }
}

// A run that fails leaves the named files as they were, and no new file
// where there was none.
TEST(PngCommandLine, AFailedRunLeavesTheOutputAsItWas) {
  ScratchDir dir;
  XimBuilder no_columns = PatternImage(3, 0, 5, 1);
  struct FailedRun {
    const char* name;
    std::string xim;
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<FailedRun> runs = {
      {"a header cut short",
       PatternImage(3, 7, 5, 7).Bytes().substr(0, 100),
       {"-png"},
       "ximconv: ReadXimHeader: unable to read file header\n"
       "ximconv: can't read xim header\nximconv: can't read Xim file\n"},
      {"a PPM from a header cut short",
       PatternImage(3, 7, 5, 7).Bytes().substr(0, 100),
       {},
       "ximconv: ReadXimHeader: unable to read file header\n"
       "ximconv: can't read xim header\nximconv: can't read Xim file\n"},
      {"no pixels",
       no_columns.Bytes(),
       {"-png"},
       "ximconv: can't write a PNG image of 0 x 5 pixels\n"},
  };
  const std::string named = (dir / "out").string();
  const std::string alpha = (dir / "alpha").string();
  const std::string before = "an earlier image";
  for (const FailedRun& r : runs) {
    SCOPED_TRACE(r.name);
    const std::string input = WriteInput(dir, r.xim);
    WriteFile(named, before);
    std::filesystem::remove(alpha);
    std::vector<std::string> args = r.args;
    args.insert(args.end(), {"-o", named, "-alphaout=" + alpha});
    const RunResult run = RunOn(input, Input::kOperand, args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, r.err);
    EXPECT_EQ(ReadFile(named), before);
    EXPECT_FALSE(std::filesystem::exists(alpha));
    EXPECT_EQ(LeftBeside(named), "");
    EXPECT_EQ(LeftBeside(alpha), "");
  }
#if !defined(_WIN32)
  // A device that is full: the line a PPM image's failed write gives.
  const std::string input = WriteInput(dir, PatternImage(4, 301, 700, 301).Bytes());
  for (const char* option : {"-png", "-alphaout=/dev/null"}) {
    const RunResult run = RunOn(input, Input::kOperand, {option, "-o", "/dev/full"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "ximconv: error writing '/dev/full': No space left on device\n");
  }
#endif
}

// Misuse: one line that says what is wrong, status 1, and no image.
TEST(PngCommandLine, MisuseIsTold) {
  ScratchDir dir;
  const std::string input = WriteInput(dir, PatternImage(4, 7, 5, 7).Bytes());
  const std::string same = (dir / "same").string();
  struct Misuse {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Misuse> cases = {
      {{"-png", "-alphaout=-"},
       "-alphaout=- has no place beside -png: the PNG image goes to standard output; name a "
       "file for one of them"},
      {{"-png", "-o", "-", "-alphaout=-"}, "-o - and -alphaout=- both name standard output"},
      {{"-o", "-", "-alphaout", "-"}, "-o - and -alphaout=- both name standard output"},
      {{"-png", "-o", same, "-alphaout=" + same},
       "-o and -alphaout both name '" + same + "': the images need a file each"},
      {{"--no-alpha"}, "--no-alpha goes with -png"},
      {{"-png", "-j", "0"}, "-j takes a whole number from 1 to 1024, not '0'"},
      {{"-png", "-j=1025"}, "-j takes a whole number from 1 to 1024, not '1025'"},
      {{"-png", "-j", "99999999999999999999"},
       "-j takes a whole number from 1 to 1024, not '99999999999999999999'"},
      {{"-png", "-j="}, "-j takes a whole number from 1 to 1024, not ''"},
      {{"-png", "--jobs", "+4"}, "-j takes a whole number from 1 to 1024, not '+4'"},
      {{"--info", "-png"}, "--info converts nothing: -png has no place beside it"},
      {{"--info", "-o", same}, "--info converts nothing: -o has no place beside it"},
      {{"--info", "--no-alpha"}, "--info converts nothing: --no-alpha has no place beside it"},
      {{"-png=1"}, "option '-png=1' takes no value"},
  };
  for (const Misuse& m : cases) {
    SCOPED_TRACE(m.args[0] + " " + m.args.back());
    const RunResult run = RunOn(input, Input::kOperand, m.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "ximconv: " + m.err + " (try 'ximconv --help')\n");
    EXPECT_FALSE(std::filesystem::exists(same));
  }
  const RunResult run = RunProgram(kBinary, {"-png", "-o"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "ximconv: option '-o' needs a value (try 'ximconv --help')\n");
}

}  // namespace

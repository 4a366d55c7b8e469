// The image library layer: writers, encodings, clamping, option parsing,
// start-up and opening files.
#include "imagelib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "printable.h"
#include "support.h"

namespace {

using testing::ExitedWithCode;

// Building the text from integers lets a test spell out zero bytes and bytes above 127. A zero
// inside a plain string literal would end the text early when it is turned into a std::string.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

TEST(Writers, PpmHeaderAndRowsOfOneByteSamples) {
  MemoryOutput out;
  const Pixel row[] = {{1, 2, 3}, {250, 0, 7}};
  ppm_writeppminit(out.stream, 2, 1, 255, 0);
  ppm_writeppmrow(out.stream, row, 2, 255, 0);
  // Columns come before rows in the header. The samples follow the last line feed directly, three
  // bytes to a pixel, with nothing between pixels.
  EXPECT_EQ(out.Text(), "P6\n2 1\n255\n" + Bytes({1, 2, 3, 250, 0, 7}));
}

TEST(Writers, TwoByteSamplesAreMostSignificantFirst) {
  MemoryOutput ppm;
  MemoryOutput pgm;
  // 0x00ff shows that a sample whose high byte is zero still takes two bytes when maxval is above
  // 255.
  const Pixel pixels[] = {{0x1234, 0x00ff, 0xfffe}};
  const Sample samples[] = {0x0102, 0x0300};
  ppm_writeppminit(ppm.stream, 1, 1, 65535, 0);
  ppm_writeppmrow(ppm.stream, pixels, 1, 65535, 0);
  // A maxval of 1023 is above 255, so each sample takes two bytes: 0x0102 becomes 1, 2 and 0x0300
  // (768) becomes 3, 0.
  pgm_writepgminit(pgm.stream, 2, 1, 1023, 0);
  pgm_writepgmrow(pgm.stream, samples, 2, 1023, 0);
  EXPECT_EQ(ppm.Text(), "P6\n1 1\n65535\n" + Bytes({0x12, 0x34, 0x00, 0xff, 0xff, 0xfe}));
  EXPECT_EQ(pgm.Text(), "P5\n2 1\n1023\n" + Bytes({0x01, 0x02, 0x03, 0x00}));
}

TEST(Writers, EmptyImagesHaveHeadersOnly) {
  MemoryOutput out;
  pgm_writepgminit(out.stream, 0, 3, 255, 0);
  // With a count of 0 the row pointer may be null, so the writer must not read through it.
  pgm_writepgmrow(out.stream, nullptr, 0, 255, 0);
  EXPECT_EQ(out.Text(), "P5\n0 3\n255\n");
}

TEST(Writers, SamplesAboveMaxvalAreClampedWithOneWarningPerStream) {
  CapturedDiagnostics diagnostics;
  MemoryOutput first;
  MemoryOutput second;
  const Pixel row[] = {{15, 16, 200}, {3, 4, 5}};
  const Sample grey[] = {99, 1};
  // These streams get no header, so their text is the sample bytes alone. With maxval 15, the 15
  // stays as it is while 16 and 200 become 15.
  ppm_writeppmrow(first.stream, row, 2, 15, 0);
  ppm_writeppmrow(first.stream, row, 2, 15, 0);
  pgm_writepgmrow(second.stream, grey, 2, 15, 0);
  EXPECT_EQ(first.Text(), Bytes({15, 15, 15, 3, 4, 5, 15, 15, 15, 3, 4, 5}));
  EXPECT_EQ(second.Text(), Bytes({15, 1}));
  // The first stream clamps in both of its rows yet warns once, and the second stream gives its
  // own warning. That makes two identical lines for three rows written.
  EXPECT_EQ(diagnostics.Text(),
            "ximconv: warning: samples above maxval 15 were written as 15 in the stream\n"
            "ximconv: warning: samples above maxval 15 were written as 15 in the stream\n");
}

// One PGM row's bytes, and whether the writer warned of clamping.
std::pair<std::string, bool> WrittenRow(const std::vector<Sample>& row, Sample maxval) {
  CapturedDiagnostics diagnostics;
  // A fresh stream for each call matters because the clamping warning is given once per stream; a
  // shared one would stay silent after the first clamped row.
  MemoryOutput out;
  pgm_writepgmrow(out.stream, row.data(), static_cast<int>(row.size()), maxval, 0);
  return {out.Text(), !diagnostics.Text().empty()};
}

TEST(Writers, OnlySamplesAboveMaxvalAreClamped) {
  // Above 255 the expected bytes are the high and low halves of each sample: 700 is 2 * 256 + 188,
  // and 300 is 1 * 256 + 44. In the row with maxval 300, both 70000 and 511 are clamped, so 1, 44
  // appears twice.
  const struct {
    std::vector<Sample> row;
    Sample maxval;
    std::string bytes;
    bool clamped;
  } cases[] = {
      // 9 | 6 is 15, above maxval 10, though neither sample is.
      {{9, 6, 10, 0}, 10, Bytes({9, 6, 10, 0}), false},
      {{9, 11}, 10, Bytes({9, 10}), true},
      // 700 | 300 is 956, above maxval 800.
      {{700, 300}, 800, Bytes({2, 188, 1, 44}), false},
      {{70000, 511}, 300, Bytes({1, 44, 1, 44}), true},
      {{511}, 511, Bytes({1, 255}), false},
      // Samples far above any maxval, anywhere in a long row.
      {[] {
         // An odd length leaves a remainder for a loop that takes samples in groups. The sample
         // 0xFFFFFFFF would be -1 if compared as a signed 32-bit number, and would then pass as
         // below maxval.
         std::vector<Sample> row(131, 7);
         row[64] = 0xFFFFFFFF;
         return row;
       }(),
       255,
       [] {
         std::string bytes(131, 7);
         bytes[64] = static_cast<char>(255);
         return bytes;
       }(),
       true},
  };
  for (const auto& c : cases) {
    const auto [bytes, clamped] = WrittenRow(c.row, c.maxval);
    // The maxval labels a failure, as the loop gives no other sign of which case was running.
    EXPECT_EQ(bytes, c.bytes) << c.maxval;
    EXPECT_EQ(clamped, c.clamped) << c.maxval;
  }
}

TEST(WritersDeathTest, RefuseNegativeSizesAndBadMaxvalsBeforeWriting) {
  // Each case breaks one rule. The maxvals 0 and 65536 lie just outside the accepted range of 1 to
  // 65535.
  const struct {
    int cols, rows;
    Sample maxval;
    const char* message;
  } cases[] = {
      {-1, 2, 255, "ximconv: can't write a PPM image of negative size -1 x 2\n"},
      {3, -4, 255, "ximconv: can't write a PPM image of negative size 3 x -4\n"},
      {3, 4, 0, "ximconv: can't write a PPM image with maxval 0: it must be 1 to 65535\n"},
      {3, 4, 65536, "ximconv: can't write a PPM image with maxval 65536: it must be 1 to 65535\n"},
  };
  for (const auto& c : cases) {
    // EXPECT_EXIT runs the call in a child process, so the exit ends the child and the loop goes
    // on to the next case.
    EXPECT_EXIT(ppm_writeppminit(stdout, c.cols, c.rows, c.maxval, 0), ExitedWithCode(1),
                Exactly(c.message));
  }
  EXPECT_EXIT(pgm_writepgminit(stdout, -1, -1, 255, 0), ExitedWithCode(1),
              Exactly("ximconv: can't write a PGM image of negative size -1 x -1\n"));
}

TEST(BitsToMaxval, OneToSixteenBits) {
  // The result is 2 to the power of bits, less 1: 4 bits give 16 - 1 = 15, and 12 bits give 4096 -
  // 1 = 4095.
  const std::pair<int, Sample> cases[] = {{1, 1}, {4, 15}, {8, 255}, {12, 4095}, {16, 65535}};
  for (const auto& [bits, maxval] : cases) EXPECT_EQ(pm_bitstomaxval(bits), maxval) << bits;
}

TEST(BitsToMaxvalDeathTest, OtherCountsEndTheProgram) {
  // 0 and 17 are the nearest counts outside the range. Negative counts and 32 must be refused
  // before any shift, since shifting a 32-bit value by such a count is undefined in C++.
  for (int bits : {0, 17, -1, 32}) {
    EXPECT_EXIT(pm_bitstomaxval(bits), ExitedWithCode(1),
                Exactly("ximconv: can't handle " + std::to_string(bits) +
                        " bits per sample: only 1 to 16 bits are supported\n"));
  }
}

// Rows start on a cache line and hold zeros, also where the allocator hands
// back memory that held something else a moment ago.
TEST(AllocRow, RowsStartOnACacheLineAndHoldZeros) {
  for (int count : {1, 3, 1000, 4097}) {
    SCOPED_TRACE(count);
    const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(Pixel);
    void* used = pm_allocrow(count, sizeof(Pixel));
    // Filling the block with 0xFF before freeing it makes it likely that the next allocation of
    // the same size gets dirty memory. Zeros found there must then come from pm_allocrow and not
    // from fresh pages.
    std::memset(used, 0xFF, bytes);
    pm_freerow(used);
    auto* row = static_cast<Pixel*>(pm_allocrow(count, sizeof(Pixel)));
    // An address that is a multiple of 64 leaves no remainder.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(row) % 64, 0U);
    const std::string zeros(bytes, '\0');
    EXPECT_EQ(std::memcmp(row, zeros.data(), bytes), 0);
    pm_freerow(row);
  }
  // A row too large for the allocator's pools, which it maps afresh.
  constexpr int kLarge = 10000000;
  auto* large = static_cast<Pixel*>(pm_allocrow(kLarge, sizeof(Pixel)));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(large) % 64, 0U);
  // Looking at the last pixel shows that the block reaches its full length, and the write after it
  // shows that this end can be written too.
  EXPECT_EQ(large[kLarge - 1].b, 0U);
  large[kLarge - 1].b = 1;
  pm_freerow(large);
}

TEST(Printable, ControlCharactersAreEscapedAndTextIsNot) {
  // Some literals are split because a hex escape takes in every hex digit that follows: "\x85b"
  // would be read as one escape. The byte 0x82 appears twice with different outcomes: inside the
  // whole euro sign it passes, and in the sequence cut short it is escaped while the 0xe2 before
  // it stays.
  const struct {
    std::string name;
    std::string shown;
  } cases[] = {
      {"plain.xim", "plain.xim"},
      {"two\nlines\t\r\x1b[2J\x7f", "two\\nlines\\t\\r\\x1b[2J\\x7f"},
      // The C1 controls in UTF-8 (NEL, CSI) and as single bytes.
      {"a\xc2\x85"
       "b\xc2\x9b"
       "2J",
       "a\\xc2\\x85b\\xc2\\x9b2J"},
      {"a\x85"
       "b\x9b"
       "2J",
       "a\\x85b\\x9b2J"},
      // Letters whose UTF-8 bytes lie in 0x80 to 0x9F pass: e acute, the
      // euro sign, a letter beyond the first plane.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      // Bytes of another encoding pass, apart from those C1 ones; a UTF-8
      // sequence cut short is such bytes.
      {"caf\xe9 \xe2\x82", "caf\xe9 \xe2\\x82"},
  };
  for (const auto& c : cases) EXPECT_EQ(Printable(c.name), c.shown) << c.name;
}

// Runs optParseOptions on `words` with one option, alphaout.
struct Parsed {
  // The program name in argv[0] is left out of these.
  std::vector<std::string> operands;
  // Null means the option was not given, which differs from an empty value as in "-alphaout=".
  const char* alpha = nullptr;
};

Parsed ParseWith(std::vector<std::string> words) {
  // Static storage keeps the words alive after the return, because parsed.alpha may point into
  // them. The next call replaces the words, so use alpha before parsing again; the operands are
  // copies and have no such limit.
  static std::vector<std::string> storage;
  storage = std::move(words);
  static std::vector<char*> argv;
  argv.clear();
  // The pointers are taken once storage has its final contents. Changing storage after this would
  // leave argv pointing at freed characters.
  for (std::string& w : storage) argv.push_back(w.data());
  argv.push_back(nullptr);
  Parsed parsed;
  // The entry with a null name ends the table.
  OptionEntry table[] = {{0, "alphaout", kOptionString, &parsed.alpha, 0},
                         {0, nullptr, 0, nullptr, 0}};
  int argc = static_cast<int>(storage.size());
  // The parser takes the options out of argv and lowers argc, so the operands end up at 1 to argc
  // - 1. For p, -alphaout, a.pgm, in.xim, argc goes from 4 to 2.
  optParseOptions(&argc, argv.data(), table, 0);
  for (int i = 1; i < argc; ++i) parsed.operands.emplace_back(argv[i]);
  // The shortened vector must still end in a null pointer, as the argv given to main does.
  EXPECT_EQ(argv[argc], nullptr);
  return parsed;
}

TEST(Options, SpellingsOfTheValue) {
  // A value begins after the first equals sign, so "x=y" survives whole, and the last of several
  // values wins. A lone "-" is an operand. The first "--" ends the options and is dropped, unless
  // an option before it takes it as its value.
  const struct {
    std::vector<std::string> words;
    const char* alpha;
    std::vector<std::string> operands;
  } cases[] = {
      {{"p"}, nullptr, {}},
      {{"p", "in.xim"}, nullptr, {"in.xim"}},
      {{"p", "-alphaout=a.pgm", "in.xim"}, "a.pgm", {"in.xim"}},
      {{"p", "-alphaout", "a.pgm", "in.xim"}, "a.pgm", {"in.xim"}},
      {{"p", "--alphaout=a.pgm"}, "a.pgm", {}},
      {{"p", "in.xim", "--alphaout", "a.pgm"}, "a.pgm", {"in.xim"}},
      {{"p", "-alpha=a.pgm"}, "a.pgm", {}},
      {{"p", "-a", "-"}, "-", {}},
      {{"p", "-alphaout="}, "", {}},
      {{"p", "-alphaout=x=y"}, "x=y", {}},
      {{"p", "-alphaout=1", "-alphaout=2"}, "2", {}},
      {{"p", "-"}, nullptr, {"-"}},
      {{"p", "--", "-alphaout=a"}, nullptr, {"-alphaout=a"}},
      {{"p", "-alphaout", "--", "x"}, "--", {"x"}},
      {{"p", "a", "b"}, nullptr, {"a", "b"}},
      // An option's value is the next argument, whatever it looks like.
      {{"p", "-alphaout", "--help", "in.xim"}, "--help", {"in.xim"}},
      {{"p", "--alphaout", "-version"}, "-version", {}},
  };
  for (const auto& c : cases) {
    const Parsed parsed = ParseWith(c.words);
    std::string joined;
    for (const auto& w : c.words) joined += w + " ";
    EXPECT_EQ(parsed.operands, c.operands) << joined;
    // Null and "" are checked apart, so an empty value can't pass as an option that was left out.
    if (c.alpha == nullptr) {
      EXPECT_EQ(parsed.alpha, nullptr) << joined;
    } else {
      ASSERT_NE(parsed.alpha, nullptr) << joined;
      EXPECT_STREQ(parsed.alpha, c.alpha) << joined;
    }
  }
}

// A flag is set by any spelling of its name and leaves the next argument
// an operand, beside an option that takes a value.
TEST(Options, FlagsTakeNoValue) {
  // "-in" is enough for info, as no other option starts that way. In the fourth case the first
  // "-info" sets the flag and the second is the value of "-alphaout", so no operand is left.
  const struct {
    std::vector<std::string> words;
    int flag;
    const char* value;
    std::vector<std::string> operands;
  } cases[] = {
      {{"p", "a.xim"}, 0, nullptr, {"a.xim"}},
      {{"p", "--info", "a.xim", "b.xim"}, 1, nullptr, {"a.xim", "b.xim"}},
      {{"p", "a.xim", "-in"}, 1, nullptr, {"a.xim"}},
      {{"p", "-info", "-alphaout", "-info"}, 1, "-info", {}},
      {{"p", "--", "--info"}, 0, nullptr, {"--info"}},
  };
  for (const auto& c : cases) {
    // The case is const while argv needs writable characters, so the parser works on a copy.
    std::vector<std::string> words = c.words;
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int flag = 0;
    const char* value = nullptr;
    OptionEntry table[] = {{0, "info", kOptionFlag, &flag, 0},
                           {0, "alphaout", kOptionString, &value, 0},
                           {0, nullptr, 0, nullptr, 0}};
    int argc = static_cast<int>(words.size());
    optParseOptions(&argc, argv.data(), table, 0);
    // argc has been lowered by now, so this range stops before any slots left over from removed
    // options.
    const std::vector<std::string> operands(argv.begin() + 1, argv.begin() + argc);
    EXPECT_EQ(flag, c.flag) << c.words[1];
    EXPECT_STREQ(value != nullptr ? value : "(none)", c.value != nullptr ? c.value : "(none)");
    EXPECT_EQ(operands, c.operands) << c.words[1];
  }
}

// A vector without even a program name must not be read at argv[0], nor come back with an argc of
// 1 from code that takes that name for granted.
TEST(Options, AnEmptyArgumentVectorStaysEmpty) {
  char* argv[] = {nullptr};
  int argc = 0;
  OptionEntry table[] = {{0, nullptr, 0, nullptr, 0}};
  optParseOptions(&argc, argv, table, 0);
  EXPECT_EQ(argc, 0);
}

TEST(OptionsDeathTest, UnknownAmbiguousAndIncompleteOptions) {
  // A prefix may be shorter than the option's name but not longer, so "alphaoutx" matches nothing.
  // "---" is two dashes and the unknown name "-".
  const struct {
    std::vector<std::string> words;
    const char* message;
  } cases[] = {
      {{"p", "-beta"}, "ximconv: unknown option '-beta' (try 'ximconv --help')\n"},
      {{"p", "--alphaoutx=1"}, "ximconv: unknown option '--alphaoutx=1' (try 'ximconv --help')\n"},
      {{"p", "---"}, "ximconv: unknown option '---' (try 'ximconv --help')\n"},
      {{"p", "in", "-alphaout"},
       "ximconv: option '-alphaout' needs a value (try 'ximconv --help')\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(ParseWith(c.words), ExitedWithCode(1), Exactly(c.message));
  }
  // --help and --version are options like the table's: spelled by any
  // unambiguous prefix, with one dash or two, and ending the program well.
  for (const char* builtin : {"-h", "--he", "-help", "--help", "-v", "--vers", "--version"}) {
    // The operand in front shows that these options are found anywhere among the arguments. Here
    // the exit status is 0.
    EXPECT_EXIT(ParseWith({"p", "in.xim", builtin}), ExitedWithCode(0), Exactly("")) << builtin;
  }
  EXPECT_EXIT(ParseWith({"p", "--help=x"}), ExitedWithCode(1),
              Exactly("ximconv: option '--help=x' takes no value (try 'ximconv --help')\n"));
  // "-al" begins both alpha and alps, so neither can be chosen; "-alph" would fit alpha alone.
  const char* a = nullptr;
  const char* b = nullptr;
  OptionEntry table[] = {{0, "alpha", kOptionString, &a, 0},
                         {0, "alps", kOptionString, &b, 0},
                         {0, nullptr, 0, nullptr, 0}};
  char p[] = "p";
  char arg[] = "-al=1";
  char* argv[] = {p, arg, nullptr};
  int argc = 2;
  EXPECT_EXIT(optParseOptions(&argc, argv, table, 0), ExitedWithCode(1),
              Exactly("ximconv: ambiguous option '-al=1' (try 'ximconv --help')\n"));
}

TEST(Startup, TheProgramNameIsTheLastPathComponent) {
  char name[] = "/usr/local/bin/xc";
  char* argv[] = {name, nullptr};
  int argc = 1;
  ppm_init(&argc, argv, ProgramInfo{"1", "usage\n"});
  EXPECT_STREQ(pm_progname(), "xc");
  // A name without a slash is kept whole. This second call also puts the name back to ximconv,
  // with which the messages expected by the other tests begin.
  char plain[] = "ximconv";
  argv[0] = plain;
  ppm_init(&argc, argv, ProgramInfo{"1", "usage\n"});
  EXPECT_STREQ(pm_progname(), "ximconv");
}

TEST(FilesDeathTest, OpenFailuresNameTheFileAndTheReason) {
  ScratchDir dir;
  const std::string missing = (dir / "missing.xim").string();
  EXPECT_EXIT(pm_openr(missing.c_str()), ExitedWithCode(1),
              Exactly("ximconv: can't open '" + missing + "': No such file or directory\n"));
  // A directory can often be opened for reading and fails at the first read, hence "can't read"
  // here but "can't open" when writing.
  EXPECT_EXIT(pm_openr(dir.path.string().c_str()), ExitedWithCode(1),
              Exactly("ximconv: can't read '" + dir.path.string() + "': Is a directory\n"));
  EXPECT_EXIT(
      pm_openw(dir.path.string().c_str()), ExitedWithCode(1),
      Exactly("ximconv: can't open '" + dir.path.string() + "' for writing: Is a directory\n"));
  // The directory "no" doesn't exist, so the file can't be created in it.
  const std::string nowhere = (dir / "no/such.pgm").string();
  EXPECT_EXIT(
      pm_openw(nowhere.c_str()), ExitedWithCode(1),
      Exactly("ximconv: can't open '" + nowhere + "' for writing: No such file or directory\n"));
}

TEST(FilesDeathTest, WritingOverTheInputIsRefusedAndTruncatesNothing) {
  ScratchDir dir;
  const std::string input = WriteInput(dir, "precious");
  // Both calls share one child process, because pm_openw can refuse the input file only after
  // pm_openr has opened it.
  EXPECT_EXIT(
      {
        pm_openr(input.c_str());
        pm_openw(input.c_str());
      },
      ExitedWithCode(1),
      Exactly("ximconv: won't write to '" + input + "': it is the input file\n"));
  // The child worked on the same file on disk, so its contents show here whether the refusal came
  // before the file was truncated.
  EXPECT_EQ(ReadFile(input), "precious");
  const std::string other = (dir / "other.pgm").string();
  // A file that is not the input is emptied as usual, so the refusal is not a ban on existing
  // files.
  WriteFile(other, "old contents");
  FILE* out = pm_openw(other.c_str());
  pm_close(out);
  EXPECT_EQ(ReadFile(other), "");
}

TEST(FilesDeathTest, WriteErrorsAreReportedAtClose) {
  SKIP_ON_WINDOWS("Windows has no /dev/full");
  // Writes to /dev/full fail for lack of space. The short header can sit in the stream's buffer,
  // so the failure may first show when closing flushes it.
  EXPECT_EXIT(
      {
        FILE* out = pm_openw("/dev/full");
        pgm_writepgminit(out, 1, 1, 255, 0);
        pm_close(out);
      },
      ExitedWithCode(1), Exactly("ximconv: error writing '/dev/full': No space left on device\n"));
}

}  // namespace

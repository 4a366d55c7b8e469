// The header parse: fields, run-on numbers, 16-bit truncation, texts,
// normalisation, the colour map and the header's failures.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "reader_run.h"
#include "reader_streams.h"
#include "support.h"
#include "xim_builder.h"

namespace {

// Goes through the stream reader, so it also takes input shorter than a header, which ParseHeader
// cannot. The failure tests use it because they also check the closing "can't read xim header"
// line.
ReaderRun ReadHeader(const std::string& bytes) { return RunReader(ReadXimHeader, bytes); }

// A whole header parsed from memory, with no stream.
ReaderRun ParseHeader(const std::string& bytes) {
  // Keeps the parser's return value, record and messages together, so a test can check that a
  // parse was quiet as well as what it stored.
  ReaderRun run;
  // ParseXimHeader is handed a bare pointer with no length, so the caller must supply at least
  // kHeaderSize bytes.
  EXPECT_GE(bytes.size(), static_cast<std::size_t>(xim_file::kHeaderSize));
  // Has to exist before the parse, so that the messages the parse writes are caught here.
  CapturedDiagnostics diagnostics;
  run.result = ParseXimHeader(reinterpret_cast<const std::uint8_t*>(bytes.data()), &run.xim);
  run.messages = diagnostics.Text();
  return run;
}

XimBuilder Rgb(int width, int height) {
  XimBuilder b;
  b.nchannels = 3;
  b.width = width;
  b.height = height;
  return b;
}

std::string Text(const HeapArray<char>& text) { return text ? std::string(text.get()) : "<none>"; }

// One header variation: `setup` edits a builder that already holds a 5 x 4 image of 4 channels,
// and `check` looks at the parsed record. `name` becomes part of the test's name, so it must be
// unique and made of letters, digits or underscores.
struct FieldCase {
  const char* name;
  std::function<void(XimBuilder&)> setup;
  std::function<void(const XimRecord&)> check;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
// failure would show the struct's raw bytes.
void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

class HeaderFields : public testing::TestWithParam<FieldCase> {};

TEST_P(HeaderFields, Parse) {
  XimBuilder b = Rgb(5, 4);
  b.nchannels = 4;  // keeps ncolors as parsed
  // Runs after the defaults above are set, so a case can override any of them, the channel count
  // included.
  GetParam().setup(b);
  ReaderRun read = ParseHeader(b.Bytes());
  ASSERT_EQ(read.result, 1) << read.messages;
  // Every field case must parse without a message. With 4 channels even a colour count of -1 is
  // stored quietly, whereas the colour map tests below get a warning for -5.
  EXPECT_EQ(read.messages, "");
  GetParam().check(read.xim);
}

const FieldCase kFieldCases[] = {
    {"PlainFields",
     [](XimBuilder& b) {
       b.width = 640;
       b.height = 480;
       b.ncolors = 7;
       b.bytes_per_line = 700;
       b.bits_channel = 8;
     },
     [](const XimRecord& x) {
       EXPECT_EQ(x.width, 640);
       EXPECT_EQ(x.height, 480);
       EXPECT_EQ(x.ncolors, 7);
       EXPECT_EQ(x.nchannels, 4);
       EXPECT_EQ(x.bytes_per_line, 700);
       EXPECT_EQ(x.bits_channel, 8);
       // The size comes from the line length, not the width: 700 * 480 = 336000, although the
       // width is 640.
       EXPECT_EQ(x.data_size, 700U * 480U);
       EXPECT_FALSE(x.pixmap_data);
     }},
    {"LeadingBlanks",
     [](XimBuilder& b) {
       b.raw = {{16, "  640\0"}};
     },
     [](const XimRecord& x) { EXPECT_EQ(x.width, 640); }},
    {"EveryKindOfWhiteSpace",
     [](XimBuilder& b) {
       // The length is given because a plain literal would end at its first zero byte. The eight
       // characters fill the width field, bytes 16 to 23, with six kinds of white space before the
       // 9.
       b.raw = {{16, std::string(" \t\n\v\f\r9\0", 8)}};
     },
     [](const XimRecord& x) { EXPECT_EQ(x.width, 9); }},
    {"DigitsThenLetters",
     [](XimBuilder& b) {
       b.raw = {{16, std::string("12ab\0", 5)}};
     },
     [](const XimRecord& x) { EXPECT_EQ(x.width, 12); }},
    {"LetterFirst",
     [](XimBuilder& b) {
       // With no digit at the start the number is 0, and the parse still succeeds.
       b.raw = {{16, std::string("a12\0", 4)}};
     },
     [](const XimRecord& x) { EXPECT_EQ(x.width, 0); }},
    {"ZeroByteFirst",
     [](XimBuilder& b) {
       // The literal is split because "\012" would be read as one octal escape, a newline, instead
       // of a zero byte followed by "12".
       b.raw = {{16, std::string("\0"
                                 "12",
                                 3)}};
     },
     [](const XimRecord& x) { EXPECT_EQ(x.width, 0); }},
    {"Signs",
     [](XimBuilder& b) {
       b.raw = {{16, std::string("+7\0", 3)}, {24, std::string("-7\0", 3)}};
     },
     [](const XimRecord& x) {
       EXPECT_EQ(x.width, 7);
       EXPECT_EQ(x.height, -7);
     }},
    {"BlankFieldRunsIntoTheNext",
     [](XimBuilder& b) {
       // Skipping blanks does not stop at the field's end. The width's eight blanks lead on to
       // byte 24, so the width and the height both read the same "480".
       b.raw = {{16, std::string(8, ' ')}, {24, std::string("480\0", 4)}};
     },
     [](const XimRecord& x) {
       EXPECT_EQ(x.width, 480);
       EXPECT_EQ(x.height, 480);
     }},
    {"ChannelFieldRunsIntoLineLength",
     [](XimBuilder& b) {
       // The channel field starts at byte 40 and the line length at byte 43. Reading from 40
       // passes two blanks and takes "32" from bytes 42 and 43; reading from 43 sees only the "2".
       b.raw = {{40, "  32 "}};
     },
     [](const XimRecord& x) {
       EXPECT_EQ(x.nchannels, 32);
       EXPECT_EQ(x.bytes_per_line, 2);
     }},
    {"SixteenBitFieldsKeepLowBits",
     [](XimBuilder& b) {
       b.ncolors = 65537;
       // 65535 + 65536 * 3 is 262143; its low 16 bits are all ones, which is -1 as a signed 16-bit
       // value.
       b.bytes_per_line = 65535 + 65536 * 3;
     },
     [](const XimRecord& x) {
       EXPECT_EQ(x.ncolors, 1);
       EXPECT_EQ(x.bytes_per_line, -1);
     }},
    {"SixteenBitFieldMinusOne", [](XimBuilder& b) { b.ncolors = 65535; },
     [](const XimRecord& x) { EXPECT_EQ(x.ncolors, -1); }},
    {"ThirtyTwoBitFieldsKeepLowBits",
     [](XimBuilder& b) {
       // The sum is 4294968320, ten digits from byte 8, so its last two, "20", land in bytes 16
       // and 17 and are read as the width. The low 32 bits are 1024, so the header size check
       // still passes.
       b.header_size = 4294967296 + 1024;  // runs on into the width field
       b.width = 0;
     },
     [](const XimRecord& x) { EXPECT_EQ(x.width, 20); }},
    {"NumbersBeyondSixtyFourBits",
     [](XimBuilder& b) {
       // Twenty nines from byte 56 are more than 64 bits can hold, yet the parse must succeed. The
       // author text starts at byte 64, so it gets the last twelve of them.
       b.raw = {{56, "99999999999999999999"}};
     },
     [](const XimRecord& x) { EXPECT_EQ(Text(x.author), "999999999999"); }},
    {"Texts",
     [](XimBuilder& b) {
       b.author = "Ann";
       b.date = "1990-01-02";
       b.program = "xpaint";
     },
     [](const XimRecord& x) {
       EXPECT_EQ(Text(x.author), "Ann");
       EXPECT_EQ(Text(x.date), "1990-01-02");
       EXPECT_EQ(Text(x.program), "xpaint");
     }},
    {"AbsentTextAllocatesNothing", [](XimBuilder& b) { b.date = "d"; },
     [](const XimRecord& x) {
       // An absent text is a null pointer, not an empty string, so code using the record must test
       // for it.
       EXPECT_EQ(x.author, nullptr);
       EXPECT_EQ(Text(x.date), "d");
       EXPECT_EQ(x.program, nullptr);
     }},
    {"TextRunsOnPastItsField",
     [](XimBuilder& b) {
       // The author starts at byte 64 and the date at byte 112, and a text ends at a zero byte,
       // not at its field's end. Sixty letters reach byte 123; "bc" then replaces bytes 120 and
       // 121, after 56 letters of the author and 8 of what reads as the date.
       b.author = std::string(60, 'a');
       b.raw = {{120, "bc"}};
     },
     [](const XimRecord& x) {
       EXPECT_EQ(Text(x.author), std::string(56, 'a') + "bc" + std::string(2, 'a'));
       EXPECT_EQ(Text(x.date), std::string(8, 'a') + "bc" + std::string(2, 'a'));
     }},
    {"Depth24MeansThreeChannels",
     [](XimBuilder& b) {
       // A depth of 24 overrides the declared single channel: it becomes 3 channels of 8 bits, and
       // the 12 declared colours are dropped with no map allocated.
       b.nchannels = 1;
       b.bits_channel = 24;
       b.ncolors = 12;
     },
     [](const XimRecord& x) {
       EXPECT_EQ(x.nchannels, 3);
       EXPECT_EQ(x.bits_channel, 8);
       EXPECT_EQ(x.ncolors, 0);
       EXPECT_EQ(x.colors, nullptr);
     }},
    {"Depth0Means8", [](XimBuilder& b) { b.bits_channel = 0; },
     [](const XimRecord& x) { EXPECT_EQ(x.bits_channel, 8); }},
    {"LineLengthDefaultsToWidth",
     [](XimBuilder& b) {
       // The width put in place of a zero line length is cut to 16 bits too: 65539 becomes 3, and
       // the data size follows from that, 3 * 4 = 12.
       b.width = 65536 + 3;
       b.bytes_per_line = 0;
     },
     [](const XimRecord& x) {
       EXPECT_EQ(x.bytes_per_line, 3);
       EXPECT_EQ(x.data_size, 3U * 4U);
     }},
    {"LineLengthDefaultIsSigned",
     [](XimBuilder& b) {
       // 40000 does not fit a signed 16-bit line length and becomes -25536. Times the height of -2
       // that is 51072, a positive size from two negative factors.
       b.width = 40000;
       b.height = -2;
     },
     [](const XimRecord& x) {
       EXPECT_EQ(x.bytes_per_line, 40000 - 65536);
       EXPECT_EQ(x.data_size, static_cast<std::uint32_t>((40000 - 65536) * -2));
     }},
    {"ProductKeepsLow32Bits",
     [](XimBuilder& b) {
       // 512 * 8388609 is 2^32 + 512, of which 32 bits keep 512.
       b.bytes_per_line = 512;
       b.height = 8388609;  // 2^23 + 1
     },
     [](const XimRecord& x) { EXPECT_EQ(x.data_size, 512U); }},
    {"NumbersRunToTheHeaderEndAndNoFurther",
     [](XimBuilder& b) {
       // Blanks fill everything from byte 56 to the header's end, so neither the number nor the
       // texts meet a digit or a zero byte. The lengths show each text stopping at byte 1024: 960
       // characters from byte 64 and 880 from byte 144.
       b.raw = {{56, std::string(1024 - 56, ' ')}};
     },
     [](const XimRecord& x) {
       EXPECT_EQ(Text(x.author), std::string(1024 - 64, ' '));
       EXPECT_EQ(Text(x.program), std::string(1024 - 144, ' '));
     }},
    {"DigitsToTheHeaderEnd",
     [](XimBuilder& b) {
       b.raw = {{56, std::string(1024 - 56, '7')}};
     },
     [](const XimRecord& x) { EXPECT_EQ(Text(x.date), std::string(1024 - 112, '7')); }},
};

INSTANTIATE_TEST_SUITE_P(Header, HeaderFields, testing::ValuesIn(kFieldCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HeaderLineLength, OneBitImagesPackEightPixelsToAByte) {
  // The line length is the width divided by 8, rounded up: 17 pixels need 3 bytes, 16 need exactly
  // 2, and a width of 0 gives 0.
  const std::pair<int, int> cases[] = {{13, 2}, {16, 2}, {17, 3}, {1, 1}, {0, 0}};
  for (const auto& [width, expected] : cases) {
    XimBuilder b;
    b.width = width;
    b.height = 1;
    b.bits_channel = 1;
    const ReaderRun read = ParseHeader(b.Bytes());
    EXPECT_EQ(read.xim.bytes_per_line, expected) << "width " << width;
  }
}

TEST(HeaderColormap, ExpandsTheDeclaredColours) {
  XimBuilder b;
  b.width = 2;
  b.height = 1;
  b.ncolors = 3;
  // One entry more than ncolors declares; the fourth must not be counted.
  b.colormap = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}};
  const ReaderRun read = ParseHeader(b.Bytes());
  ASSERT_EQ(read.result, 1);
  ASSERT_EQ(read.xim.ncolors, 3);
  for (int i = 0; i < 3; ++i) {
    const ColorEntry& e = read.xim.colors[i];
    // Entry i was given the values 3i + 1 to 3i + 3, so the last one, i = 2, holds 7, 8 and 9, and
    // a swapped channel would show.
    EXPECT_EQ(e.unused, 0);
    EXPECT_EQ(e.red, 3 * i + 1);
    EXPECT_EQ(e.green, 3 * i + 2);
    EXPECT_EQ(e.blue, 3 * i + 3);
  }
}

TEST(HeaderColormap, ZeroColoursIsQuiet) {
  XimBuilder b;
  b.width = 2;
  b.height = 1;
  const ReaderRun read = ParseHeader(b.Bytes());
  EXPECT_EQ(read.result, 1);
  EXPECT_EQ(read.messages, "");
  EXPECT_EQ(read.xim.ncolors, 0);
}

TEST(HeaderColormap, CountsBeyondTheMapAreLimitedWithAWarning) {
  XimBuilder b;
  b.ncolors = 300;
  b.colormap.assign(256, {9, 8, 7});
  // Only the last entry differs from the fill, so finding its blue value at index 255 shows that
  // the limited map reaches the true end.
  b.colormap[255] = {1, 2, 3};
  ReaderRun read = ParseHeader(b.Bytes());
  ASSERT_EQ(read.result, 1);
  EXPECT_EQ(
      read.messages,
      "ximconv: ReadXimHeader: 300 colours declared, but the colour map holds 256; using 256\n");
  ASSERT_EQ(read.xim.ncolors, 256);
  EXPECT_EQ(read.xim.colors[255].blue, 3);

  // The same builder is reused with its 256 entries still in place; a negative count must give
  // none of them.
  b.ncolors = -5;
  read = ParseHeader(b.Bytes());
  ASSERT_EQ(read.result, 1);
  EXPECT_EQ(read.messages, "ximconv: ReadXimHeader: negative number of colours -5; using none\n");
  EXPECT_EQ(read.xim.ncolors, 0);
}

// `message` leaves out the "ximconv: " prefix and the closing line, which the test adds around it.
struct FailureCase {
  const char* name;
  std::string bytes;
  const char* message;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class HeaderFailures : public testing::TestWithParam<FailureCase> {};

// The reason, and the line that says the header could not be read.
TEST_P(HeaderFailures, ReportOneLineAndReturnZero) {
  const ReaderRun read = ReadHeader(GetParam().bytes);
  EXPECT_EQ(read.result, 0);
  EXPECT_EQ(read.messages,
            std::string("ximconv: ") + GetParam().message + "\nximconv: can't read xim header\n");
}

// With version 2 and size 512 both fields are wrong, and the size message is the one expected,
// which fixes the order of the checks. Version 2 with size 1024 gets past the size and fails on
// the version.
XimBuilder WithVersion(int version, int header_size) {
  XimBuilder b;
  b.version = version;
  b.header_size = header_size;
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Header, HeaderFailures,
    testing::Values(FailureCase{"Empty", "", "ReadXimHeader: unable to read file header"},
                    FailureCase{"Short", XimBuilder().Header().substr(0, 1000),
                                "ReadXimHeader: unable to read file header"},
                    FailureCase{"SizeBeforeVersion", WithVersion(2, 512).Header(),
                                "ReadXimHeader: header size mismatch"},
                    FailureCase{"Version", WithVersion(2, 1024).Header(),
                                "ReadXimHeader: incorrect Image_file version"}),
    [](const auto& info) { return std::string(info.param.name); });

// A file of another well-known kind gets one more line saying what it looks
// like, whether it is shorter than a header or not, before the line that
// says the header could not be read; a file of no known kind gets none.
TEST(HeaderFailures, WellKnownFilesAreNamed) {
  const std::string short_header = "ximconv: ReadXimHeader: unable to read file header\n";
  const std::string mismatch = "ximconv: ReadXimHeader: header size mismatch\n";
  const auto image = [](const char* what) {
    return std::string("ximconv: the file looks like ") + what + ", not an Xim image\n";
  };
  // For formats with one suggested command; compress'd data is offered two, so its cases spell the
  // line out.
  const auto compressed = [](const char* what, const char* tool) {
    return std::string("ximconv: the file looks like ") + what + ": decompress it first ('" + tool +
           " FILE | ximconv')\n";
  };
  // Longer than a header, so a padded case is read in full and fails on the size field. The cases
  // without it end too early and fail on the read, and must be recognised all the same.
  const std::string padding(1100, 'x');
  // `messages` holds every line but the last. Signatures with a zero byte carry an explicit
  // length, and the xz one is split so that its hex escape does not take in the "7". "Pictures"
  // shows that a leading P alone does not make a file a PPM.
  const struct {
    const char* name;
    std::string bytes;
    std::string messages;
  } cases[] = {
      {"Png", "\x89PNG\r\n\x1a\n" + padding, mismatch + image("a PNG image")},
      {"ShortPng", "\x89PNG\r\n\x1a\nIHDR", short_header + image("a PNG image")},
      {"Gif", "GIF89a" + padding, mismatch + image("a GIF image")},
      {"Jpeg", "\xff\xd8\xff\xe0" + padding, mismatch + image("a JPEG image")},
      {"Tiff", std::string("MM\0*", 4) + padding, mismatch + image("a TIFF image")},
      {"Ppm", "P6\n3 2\n255\n" + padding,
       mismatch +
           "ximconv: the file looks like a PPM, PGM or PBM image already, not an Xim image\n"},
      {"Gzip", "\x1f\x8b\x08" + padding,
       mismatch + compressed("gzip-compressed data", "gunzip -c")},
      // compress's data, the commonest in old archives, with gzip's way too.
      {"Compress", "\x1f\x9d\x90" + padding,
       mismatch +
           "ximconv: the file looks like compress'd data: decompress it first ('uncompress -c "
           "FILE | ximconv' or 'gzip -dc FILE | ximconv')\n"},
      {"ShortCompress", "\x1f\x9d\x90(",
       short_header +
           "ximconv: the file looks like compress'd data: decompress it first ('uncompress -c "
           "FILE | ximconv' or 'gzip -dc FILE | ximconv')\n"},
      {"Bzip2", "BZh9" + padding, mismatch + compressed("bzip2-compressed data", "bunzip2 -c")},
      {"Xz",
       std::string("\xfd"
                   "7zXZ\0",
                   6) +
           padding,
       mismatch + compressed("xz-compressed data", "unxz -c")},
      {"Zstd", "\x28\xb5\x2f\xfd" + padding,
       mismatch + compressed("zstd-compressed data", "unzstd -c")},
      {"Zip", "PK\x03\x04" + padding, mismatch + compressed("a zip archive", "unzip -p")},
      {"Text", "hello, world\n", short_header},
      {"PlainWordStartingWithP", "Pictures" + padding, mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ReaderRun read = ReadHeader(c.bytes);
    EXPECT_EQ(read.result, 0);
    // Comparing the whole text also checks the order of the lines: the reason, the likely kind of
    // file if known, then the general failure.
    EXPECT_EQ(read.messages, c.messages + "ximconv: can't read xim header\n");
  }
}

}  // namespace

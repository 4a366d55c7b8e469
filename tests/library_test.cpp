// The library's interface: the whole conversion in memory gives exactly what
// the program gives, for every kept fuzz input and every example, from any
// number of threads at once; limits and bad arguments give statuses.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "convert.h"
#include "expected_images.h"
#include "reader.h"
#include "support.h"
#include "xim.h"
#include "xim_builder.h"

namespace {

// What one call gave, with the command line's prefix put back on each line,
// so that it compares with the program's standard error.
struct Result {
  int status = -1;
  std::string image;
  std::string messages;
  bool operator==(const Result&) const = default;
};

Result Convert(const std::string& file, xim_image_kind what, const xim_limits* limits = nullptr) {
  Result result;
  unsigned char* out = nullptr;
  std::size_t size = 0;
  char* messages = nullptr;
  result.status =
      xim_convert_memory(file.data(), file.size(), what, limits, &out, &size, &messages);
  if (out != nullptr) result.image.assign(reinterpret_cast<char*>(out), size);
  for (const char* line = messages; line != nullptr && *line != '\0';) {
    const char* end = std::strchr(line, '\n');
    result.messages += "ximconv: " + std::string(line, end + 1);
    line = end + 1;
  }
  xim_free(out);
  xim_free(messages);
  return result;
}

// The kept fuzz inputs and the examples, without those whose images would
// take more than a few megabytes.
std::vector<std::pair<std::string, std::string>> Inputs() {
  std::vector<std::pair<std::string, std::string>> inputs;
  for (const char* dir : {"/fuzz/corpus", "/examples"}) {
    for (const auto& entry :
         std::filesystem::directory_iterator(XIMCONV_SOURCE_DIR + std::string(dir))) {
      std::string bytes = ReadFile(entry.path());
      XimRecord xim;
      CapturedDiagnostics quiet;
      if (bytes.size() >= kXimHeaderSize &&
          ParseXimHeader(reinterpret_cast<const std::uint8_t*>(bytes.data()), &xim) != 0 &&
          std::int64_t{std::max(xim.width, 0)} * std::max(xim.height, 0) > (1 << 21)) {
        continue;
      }
      inputs.emplace_back(entry.path().filename().string(), std::move(bytes));
    }
  }
  return inputs;
}

TEST(Library, ConvertsAsTheProgramDoes) {
  int compared = 0;
  for (const auto& [name, file] : Inputs()) {
    SCOPED_TRACE(name);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(file.data());
    const MemoryConversion ppm = ConvertXimBytes(bytes, file.size(), true, false);
    const Result library_ppm = Convert(file, XIM_PPM);
    EXPECT_EQ(library_ppm.status == XIM_OK, ppm.converted);
    EXPECT_TRUE(library_ppm.image == ppm.ppm) << library_ppm.image.size() << " " << ppm.ppm.size();
    EXPECT_EQ(library_ppm.messages, ppm.messages);
    const MemoryConversion pgm = ConvertXimBytes(bytes, file.size(), false, true);
    const Result library_pgm = Convert(file, XIM_PGM);
    EXPECT_EQ(library_pgm.status == XIM_OK, pgm.converted);
    EXPECT_TRUE(library_pgm.image == pgm.pgm);
    EXPECT_EQ(library_pgm.messages, pgm.messages);
    ++compared;
  }
  EXPECT_GT(compared, 100);
}

TEST(Library, StatusesSayWhatFailed) {
  const std::string rgb = ReadFile(XIMCONV_SOURCE_DIR "/examples/rgb.xim");
  XimBuilder unknown = Direct(3, 2, 2);
  unknown.nchannels = 2;
  XimBuilder deep = Direct(3, 2, 2);
  deep.bits_channel = 17;
  XimBuilder negative = Direct(3, 0, 0);
  negative.width = -2;
  negative.height = 0;
  negative.bytes_per_line = 3;
  const xim_limits few_pixels{100, 0};
  const xim_limits few_bytes{0, 1000};
  const struct {
    const char* name;
    std::string file;
    const xim_limits* limits;
    int status;
    std::string last_line;
  } cases[] = {
      {"Converted", rgb, nullptr, XIM_OK, ""},
      {"Damaged", rgb.substr(0, 5000), nullptr, XIM_OK,
       "ximconv: unable to complete channel: 0 / 3976 (0%)\n"},
      {"Empty", "", nullptr, XIM_NOT_XIM, "ximconv: can't read Xim file\n"},
      {"Text", "not an image at all", nullptr, XIM_NOT_XIM, "ximconv: can't read Xim file\n"},
      {"UnknownKind", unknown.Bytes(), nullptr, XIM_UNSUPPORTED,
       "ximconv: unknown Xim file type, nchannels == 2, bits_channel == 8\n"},
      {"TooDeep", deep.Bytes(), nullptr, XIM_UNSUPPORTED,
       "ximconv: can't handle 17 bits per sample: only 1 to 16 bits are supported\n"},
      {"NegativeWidth", negative.Bytes(), nullptr, XIM_UNSUPPORTED,
       "ximconv: can't write a PPM image of negative size -2 x 0\n"},
      {"PastThePixelLimit", rgb, &few_pixels, XIM_TOO_LARGE,
       "ximconv: the image is 160 x 120 pixels, more than the limit of 100\n"},
      {"PastTheByteLimit", rgb, &few_bytes, XIM_TOO_LARGE,
       "ximconv: the image needs 172832 bytes, more than the limit of 1000\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result result = Convert(c.file, XIM_PPM, c.limits);
    EXPECT_EQ(result.status, c.status) << xim_strerror(result.status);
    EXPECT_EQ(result.image.empty(), c.status != XIM_OK);
    const std::size_t start = result.messages.rfind('\n', result.messages.size() - 2);
    EXPECT_EQ(result.messages.substr(start == std::string::npos ? 0 : start + 1), c.last_line);
  }
  unsigned char* out = nullptr;
  std::size_t size = 0;
  EXPECT_EQ(xim_convert_memory(nullptr, 5, XIM_PPM, nullptr, &out, &size, nullptr),
            XIM_BAD_ARGUMENT);
  EXPECT_EQ(xim_convert_memory(rgb.data(), rgb.size(), static_cast<xim_image_kind>(3), nullptr,
                               &out, &size, nullptr),
            XIM_BAD_ARGUMENT);
  EXPECT_EQ(out, nullptr);
  EXPECT_STREQ(xim_strerror(XIM_TOO_LARGE), "too large for the caller's limits");
  EXPECT_STREQ(xim_strerror(99), "unknown status");
  EXPECT_STREQ(xim_version(), XIMCONV_VERSION);
}

// Eight threads converting good, damaged and bad files at once, many
// rounds: every result and every report is the one a single thread gets.
TEST(Library, ThreadsNeverAffectEachOther) {
  const std::string rgba = ReadFile(XIMCONV_SOURCE_DIR "/examples/rgba.xim");
  XimBuilder clamped = Direct(3, 40, 30);
  clamped.bits_channel = 4;
  const std::vector<std::string> files = {rgba, rgba.substr(0, 20000), "a text file, not an image",
                                          clamped.Bytes(),
                                          ReadFile(XIMCONV_SOURCE_DIR "/examples/colormap.xim")};
  std::vector<Result> expected;
  for (const std::string& file : files) {
    expected.push_back(Convert(file, XIM_PPM));
    expected.push_back(Convert(file, XIM_PGM));
  }
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 40; ++round) {
        const std::size_t i = static_cast<std::size_t>(t + round) % files.size();
        if (!(Convert(files[i], XIM_PPM) == expected[2 * i])) ++mismatches[t];
        if (!(Convert(files[i], XIM_PGM) == expected[2 * i + 1])) ++mismatches[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace

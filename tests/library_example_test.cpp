// The README's example of the library, examples/xim_to_ppm.c, built as a
// user would build it, so that it cannot fall behind the interface.
#include <gtest/gtest.h>

#include "e2e_cases.h"

namespace {

// Its PPM is the program's, byte for byte, for every image the program
// converts, damaged ones among them.
TEST(LibraryExample, WritesTheProgramsPpm) {
  for (const Success& c : SuccessCases()) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const RunResult run = RunProgram(XIM_TO_PPM_BINARY, {WriteInput(dir, c.xim.Bytes())});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out == c.ppm) << run.out.size() << " bytes, not " << c.ppm.size();
  }
}

// The README shows the whole of it, as it is here.
TEST(LibraryExample, IsTheOneTheReadmeShows) {
  const std::string example = ReadFile(XIMCONV_SOURCE_DIR "/examples/xim_to_ppm.c");
  ASSERT_NE(example, "");
  EXPECT_NE(ReadFile(XIMCONV_SOURCE_DIR "/README.md").find("```c\n" + example + "```\n"),
            std::string::npos);
}

// A file it cannot convert, or none, gets a reason and a failure.
TEST(LibraryExample, FailsWithAReason) {
  ScratchDir dir;
  const std::string not_xim = WriteInput(dir, std::string(2000, 'P'));
  const std::string missing = (dir / "missing.xim").string();
  const std::vector<std::string> runs[] = {{not_xim}, {missing}, {}};
  for (const std::vector<std::string>& args : runs) {
    SCOPED_TRACE(args.empty() ? "no file" : args[0]);
    const RunResult run = RunProgram(XIM_TO_PPM_BINARY, args);
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err, "");
  }
}

}  // namespace

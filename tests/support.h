// Helpers shared by the tests: in-memory streams, captured diagnostics,
// scratch files and running the real binary.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "imagelib.h"

// Streams made of functions (fopencookie) are glibc's; a test that needs
// them skips elsewhere, saying why.
#if defined(__GLIBC__)
#define SKIP_WITHOUT_GLIBC(reason) static_cast<void>(0)
#else
#define SKIP_WITHOUT_GLIBC(reason) GTEST_SKIP() << (reason)
#endif

// Where a test skips what its platform cannot do, and says why.
#if defined(_WIN32)
#define SKIP_ON_WINDOWS(reason) GTEST_SKIP() << (reason)
inline constexpr const char* kNullDevice = "NUL";
#else
#define SKIP_ON_WINDOWS(reason) static_cast<void>(0)
inline constexpr const char* kNullDevice = "/dev/null";
#endif

// A temporary file, removed when closed: every platform has those, not
// every one has memory streams. On Windows the C library's tmpfile makes
// names that tests running side by side can both take.
inline FILE* TemporaryStream() {
#if defined(_WIN32)
  static unsigned counter = 0;
  const std::string dir = std::filesystem::temp_directory_path().string();
  for (;;) {
    const std::string name = dir + "\\ximconv-stream-" + std::to_string(GetCurrentProcessId()) +
                             "-" + std::to_string(counter++);
    const int fd = _open(name.c_str(), _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | _O_TEMPORARY,
                         _S_IREAD | _S_IWRITE);
    if (fd >= 0) return _fdopen(fd, "w+b");
    if (errno != EEXIST) return nullptr;
  }
#else
  return std::tmpfile();
#endif
}

// A read stream over a copy of `bytes`.
struct MemoryInput {
  FILE* stream = TemporaryStream();

  explicit MemoryInput(const std::string& bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::rewind(stream);
  }
  ~MemoryInput() { std::fclose(stream); }
  MemoryInput(const MemoryInput&) = delete;
  MemoryInput& operator=(const MemoryInput&) = delete;
};

// A write stream whose contents can be read back.
struct MemoryOutput {
  FILE* stream = TemporaryStream();

  MemoryOutput() = default;
  ~MemoryOutput() { pm_close(stream); }
  MemoryOutput(const MemoryOutput&) = delete;
  MemoryOutput& operator=(const MemoryOutput&) = delete;

  std::string Text() {
    pm_flush(stream);
    const long end = std::ftell(stream);
    std::string text(end > 0 ? static_cast<std::size_t>(end) : 0, '\0');
    std::rewind(stream);
    text.resize(std::fread(text.data(), 1, text.size(), stream));
    std::fseek(stream, 0, SEEK_END);
    return text;
  }
};

// Collects the library's diagnostic lines while it exists.
struct CapturedDiagnostics {
  MemoryOutput out;
  CapturedDiagnostics() { pm_setdiagnostics(out.stream); }
  ~CapturedDiagnostics() { pm_setdiagnostics(nullptr); }
  std::string Text() { return out.Text(); }
};

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  char buffer[1 << 16];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  return bytes;
}

inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A fresh directory, removed with everything in it when the test ends.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
#if defined(_WIN32)
    // A death test runs its test again in a new process here, which must
    // find the files the first one made: the name follows the test and the
    // directories it made before, not the process.
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    const std::string owner =
        test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "none";
    static std::string last_owner;
    static unsigned in_test = 0;
    if (owner != last_owner) in_test = 0;
    last_owner = owner;
    path = base / ("ximconv-test-" + owner + "-" + std::to_string(in_test++));
    std::filesystem::create_directories(path);
#else
    static std::atomic<unsigned> counter{0};
    const auto seed = static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(this) ^
                                                      static_cast<std::uintptr_t>(std::rand()));
    for (unsigned attempt = 0;; ++attempt) {
      path = base / ("ximconv-test-" + std::to_string(seed) + "-" + std::to_string(counter++) +
                     "-" + std::to_string(attempt));
      if (std::filesystem::create_directory(path)) break;
    }
#endif
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::filesystem::path operator/(const std::string& name) const { return path / name; }
};

// Writes `xim` to the file in.xim of `dir`, the input of most end-to-end
// tests, and returns its name.
inline std::string WriteInput(const ScratchDir& dir, const std::string& xim) {
  const std::string input = (dir / "in.xim").string();
  WriteFile(input, xim);
  return input;
}

struct RunResult {
  int status = -1;  // the exit status, or -1 when the process did not exit
  std::string out;
  std::string err;
  long peak_kib = -1;  // the child's peak resident memory, -1 where unknown
};

// Where the child's standard streams come from and go to. Empty paths mean:
// stdin from the null device, stdout and stderr to files that are read back.
struct RunStreams {
  std::string stdin_path;
  std::string stdout_path;
  int stdin_fd = -1;   // when not -1, standard input is this descriptor
  int stdout_fd = -1;  // when not -1, standard output is this descriptor (POSIX)
};

// Whether `name` is what a run writing `file` aside names its temporary:
// ".ximconv-", six letters or digits, '-' and the start of the file's name.
inline bool IsTemporaryFor(const std::string& name, const std::string& file) {
  constexpr std::size_t kPrefix = sizeof ".ximconv-XXXXXX-" - 1;
  return name.size() > kPrefix && name.rfind(".ximconv-", 0) == 0 && name[kPrefix - 1] == '-' &&
         file.rfind(name.substr(kPrefix), 0) == 0;
}

// What a run that stopped early left in `dir` while writing a file named
// `file`: the names of its temporaries, one a line; empty when none is left.
inline std::string LeftIn(const std::filesystem::path& dir, const std::string& file) {
  std::string left;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    if (IsTemporaryFor(name, file)) left += name + "\n";
  }
  return left;
}

// What a run that stopped early left beside `path`.
inline std::string LeftBeside(const std::filesystem::path& path) {
  return LeftIn(path.parent_path(), path.filename().string());
}

#if defined(_WIN32)
#include "process_windows.h"
#else
#include "process_posix.h"
#endif

// Runs `program` with `args` (argv[0] is `program`) and collects its outputs.
inline RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                            const RunStreams& streams = {}) {
  ScratchDir scratch;
  const std::string out_path =
      streams.stdout_path.empty() ? (scratch / "stdout").string() : streams.stdout_path;
  const std::string err_path = (scratch / "stderr").string();
  const std::string in_path = streams.stdin_path.empty() ? kNullDevice : streams.stdin_path;
  RunResult result;
  if (!StartAndWait(program, args, streams, in_path, out_path, err_path, &result)) {
    result.err = "spawn failed";
    return result;
  }
  if (streams.stdout_path.empty()) result.out = ReadFile(out_path);
  result.err = ReadFile(err_path);
  return result;
}

// A death-test pattern that matches `text` and nothing else.
inline std::string Exactly(const std::string& text) {
  std::string pattern = "^";
  for (char c : text) {
    if (std::string_view(".[]()*+?{}|^$\\").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern + "$";
}

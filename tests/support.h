// Helpers shared by the tests: in-memory streams, captured diagnostics,
// scratch files and running the real binary.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "imagelib.h"

// A read stream over a copy of `bytes`.
struct MemoryInput {
  std::string bytes;
  FILE* stream;

  explicit MemoryInput(std::string data) : bytes(std::move(data)) {
    // fmemopen refuses a zero-length buffer; an empty file is /dev/null.
    stream =
        bytes.empty() ? std::fopen("/dev/null", "rb") : fmemopen(bytes.data(), bytes.size(), "rb");
  }
  ~MemoryInput() { std::fclose(stream); }
  MemoryInput(const MemoryInput&) = delete;
  MemoryInput& operator=(const MemoryInput&) = delete;
};

// A write stream whose contents can be read back.
struct MemoryOutput {
  char* buffer = nullptr;
  std::size_t size = 0;
  FILE* stream = open_memstream(&buffer, &size);

  MemoryOutput() = default;
  ~MemoryOutput() {
    pm_close(stream);
    std::free(buffer);
  }
  MemoryOutput(const MemoryOutput&) = delete;
  MemoryOutput& operator=(const MemoryOutput&) = delete;

  std::string Text() {
    pm_flush(stream);
    return std::string(buffer, size);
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
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A fresh directory, removed with everything in it when the test ends.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ximconv-test-XXXXXX").string();
    path = mkdtemp(pattern.data());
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

struct RunResult {
  int status = -1;  // the exit status, or -1 when the process did not exit
  std::string out;
  std::string err;
  long peak_kib = 0;  // the child's peak resident memory
};

// Where the child's standard streams come from and go to. Empty paths mean:
// stdin from /dev/null, stdout and stderr to files that are read back.
struct RunStreams {
  std::string stdin_path;
  std::string stdout_path;
  int stdin_fd = -1;  // when not -1, standard input is this descriptor
};

// Runs `program` with `args` (argv[0] is `program`) and collects its outputs.
inline RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                            const RunStreams& streams = {}) {
  ScratchDir scratch;
  const std::string out_path =
      streams.stdout_path.empty() ? (scratch / "stdout").string() : streams.stdout_path;
  const std::string err_path = (scratch / "stderr").string();
  const std::string in_path = streams.stdin_path.empty() ? "/dev/null" : streams.stdin_path;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (streams.stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, streams.stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  }
  // Append mode: a test may point stdout at an existing file it checks later.
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::vector<std::string> argv_strings = {program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);

  RunResult result;
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    result.err = "spawn failed";
    return result;
  }
  posix_spawn_file_actions_destroy(&actions);
  int wstatus = 0;
  struct rusage usage {};
  wait4(pid, &wstatus, 0, &usage);
  result.peak_kib = usage.ru_maxrss;
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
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

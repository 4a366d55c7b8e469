// Starting a program on Windows, for the end-to-end tests.
// Included by support.h, after RunResult and RunStreams.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <windows.h>

#include <string>
#include <vector>

// One argument as the C runtime's command-line parser reads it back.
inline std::string QuotedArgument(const std::string& arg) {
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(2 * backslashes, '\\');
  return quoted + "\"";
}

// Starts `program` as a shell does, its standard handles set and nothing of
// this C runtime's descriptor modes passed on, so that the program must put
// its streams in binary mode itself; waits for it and fills `result`; false
// when it could not be started.
inline bool StartAndWait(const std::string& program, const std::vector<std::string>& args,
                         const RunStreams& streams, const std::string& in_path,
                         const std::string& out_path, const std::string& err_path,
                         RunResult* out_result) {
  RunResult& result = *out_result;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE in = INVALID_HANDLE_VALUE;
  if (streams.stdin_fd >= 0) {
    DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(_get_osfhandle(streams.stdin_fd)),
                    GetCurrentProcess(), &in, 0, TRUE, DUPLICATE_SAME_ACCESS);
  } else {
    in = CreateFileA(in_path.c_str(), GENERIC_READ, kShare, &inherit, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  // Append: a test may point stdout at an existing file it checks later.
  HANDLE out = CreateFileA(out_path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShare, &inherit,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE err = CreateFileA(err_path.c_str(), GENERIC_WRITE, kShare, &inherit, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  std::string command_line = QuotedArgument(program);
  for (const std::string& a : args) command_line += " " + QuotedArgument(a);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  // Under Wine, starting a process now and then fails while many start at
  // once; that is the test machine's failure, not the program's, so it is
  // tried again.
  bool started = false;
  for (int attempt = 0; attempt < 5 && !started; ++attempt) {
    if (attempt > 0) Sleep(200);
    started = CreateProcessA(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0,
                             nullptr, nullptr, &startup, &process) != 0;
  }
  for (HANDLE h : {in, out, err}) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  if (!started) {
    return false;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  result.status = static_cast<int>(code);
  return true;
}

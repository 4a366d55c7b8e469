// Starting a program on POSIX systems, for the end-to-end tests.
// Included by support.h, after RunResult and RunStreams.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

// Starts `program` with `args`, its standard streams as `streams` says (or
// from `in_path` and to `out_path`), standard error to `err_path`, and the
// signals that end a program at their defaults, whatever this process
// inherited. Returns the process, or -1.
inline pid_t StartProgram(const std::string& program, const std::vector<std::string>& args,
                          const RunStreams& streams, const std::string& in_path,
                          const std::string& out_path, const std::string& err_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (streams.stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, streams.stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  }
  if (streams.stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, streams.stdout_fd, 1);
  } else {
    // Append mode: a test may point stdout at an existing file it checks later.
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
  }
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) {
    sigaddset(&defaults, signal_number);
  }
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> argv_strings = {program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const bool started =
      posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return started ? pid : -1;
}

// Starts `program`, waits for it and fills `result`; false when it could
// not be started.
inline bool StartAndWait(const std::string& program, const std::vector<std::string>& args,
                         const RunStreams& streams, const std::string& in_path,
                         const std::string& out_path, const std::string& err_path,
                         RunResult* out_result) {
  RunResult& result = *out_result;
  const pid_t pid = StartProgram(program, args, streams, in_path, out_path, err_path);
  if (pid < 0) {
    return false;
  }
  int wstatus = 0;
  struct rusage usage {};
  wait4(pid, &wstatus, 0, &usage);
  result.peak_kib = usage.ru_maxrss;
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return true;
}

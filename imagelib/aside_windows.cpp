// Files written aside on Windows. Windows files have no owner, mode or
// extended attributes for a rename to lose here; a rename is refused while
// another process holds the file open, and a file with other hard links
// would lose them, so those are copied in.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "aside.h"
#include "platform.h"

struct AsideFile {
  int fd = -1;  // the temporary, open for reading and writing
  std::string temp_path;
  std::string target_path;  // the file's own name, past its symbolic links
  bool exists = false;
  bool copy_in = false;
};

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool Valid(HANDLE handle) { return handle != INVALID_HANDLE_VALUE && handle != nullptr; }

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

std::size_t LastSeparator(const std::string& path) { return path.find_last_of("/\\:"); }

// The path a handle's file really has, in the form the ANSI calls take:
// "\\?\C:\dir\file" becomes "C:\dir\file", "\\?\UNC\host\share" "\\host\share".
bool FinalPath(HANDLE handle, std::string* path) {
  char buffer[MAX_PATH * 4];
  const DWORD length = GetFinalPathNameByHandleA(handle, buffer, sizeof buffer,
                                                 FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length == 0 || length >= sizeof buffer) return false;
  std::string final(buffer, length);
  if (final.rfind("\\\\?\\UNC\\", 0) == 0) {
    final = "\\\\" + final.substr(8);
  } else if (final.rfind("\\\\?\\", 0) == 0) {
    final = final.substr(4);
  }
  *path = std::move(final);
  return true;
}

// ".ximconv-XXXXXX-" and as much of `base` as fits both a name and a path
// of the longest length the ANSI calls take.
std::string TemporaryName(const std::string& directory, const std::string& base) {
  static unsigned counter = 0;
  const unsigned mix = (GetCurrentProcessId() * 2654435761U) ^ GetTickCount() ^ (counter++ << 20);
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = ".ximconv-";
  unsigned random = mix;
  for (int i = 0; i < 6; ++i, random /= 36) name += kLetters[random % 36];
  name += '-';
  const std::size_t longest_path = MAX_PATH - 1;
  const std::size_t room_in_path = longest_path > directory.size() + name.size()
                                       ? longest_path - directory.size() - name.size()
                                       : 0;
  const std::size_t room_in_name = 255 > name.size() ? 255 - name.size() : 0;
  std::size_t keep = std::min({base.size(), room_in_path, room_in_name});
  while (keep > 0 && keep < base.size() &&
         (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) {
    --keep;
  }
  return directory + name + base.substr(0, keep);
}

// Makes a new file in `directory` (ending in a separator, or empty); -1
// with errno set.
int CreateTemporary(const std::string& directory, const std::string& base, std::string* path) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = TemporaryName(directory, base);
    // Shared for deletion, so that a run ended by a signal can remove the
    // file while it is still open.
    const HANDLE handle = CreateFileA(candidate.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                                      nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!Valid(handle)) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      errno = ErrnoFromSystemError(GetLastError());
      return -1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR | _O_BINARY);
    if (fd < 0) {
      CloseHandle(handle);
      DeleteFileA(candidate.c_str());
      return -1;
    }
    *path = std::move(candidate);
    return fd;
  }
  errno = EEXIST;
  return -1;
}

// ---- The temporaries to remove when the run ends early.

std::array<std::atomic<AsideFile*>, 8> live_files{};

void RemoveLiveTemporaries() {
  for (std::atomic<AsideFile*>& slot : live_files) {
    if (const AsideFile* file = slot.load()) DeleteFileA(file->temp_path.c_str());
  }
}

void Release(AsideFile* file) {
  if (file->fd >= 0) _close(file->fd);
  delete file;
}

void RemoveAndReleaseAll() {
  for (std::atomic<AsideFile*>& slot : live_files) {
    if (AsideFile* file = slot.exchange(nullptr)) {
      if (file->fd >= 0) _close(file->fd);
      file->fd = -1;
      DeleteFileA(file->temp_path.c_str());
      Release(file);
    }
  }
}

void Unlist(AsideFile* file) {
  for (std::atomic<AsideFile*>& slot : live_files) {
    AsideFile* held = file;
    slot.compare_exchange_strong(held, nullptr);
  }
}

bool List(AsideFile* file) {
  for (std::atomic<AsideFile*>& slot : live_files) {
    AsideFile* empty = nullptr;
    if (slot.compare_exchange_strong(empty, file)) return true;
  }
  return false;
}

void EndBySignal(int signal_number) {
  RemoveLiveTemporaries();
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

// The signals the C library delivers; a signal ignored at start stays
// ignored.
void HandleEndingSignals() {
  static const bool installed = [] {
    std::atexit(RemoveAndReleaseAll);
    for (const int signal_number : {SIGINT, SIGTERM, SIGBREAK, SIGABRT, SIGILL, SIGFPE, SIGSEGV}) {
      const auto previous = std::signal(signal_number, EndBySignal);
      if (previous != SIG_DFL) std::signal(signal_number, previous);
    }
    return true;
  }();
  (void)installed;
}

bool Fail(AsideFailure* failure, AsideFailure::Step step, int error, std::string where = {}) {
  *failure = {step, error, std::move(where)};
  return false;
}

// Copies the temporary over the old file's bytes under an exclusive lock,
// and cuts the file to the new length. Returns 0 or an errno value.
int CopyIn(const AsideFile& file) {
  const HANDLE target = CreateFileA(file.target_path.c_str(), GENERIC_WRITE, kShareAll, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!Valid(target)) return ErrnoFromSystemError(GetLastError());
  OVERLAPPED whole{};
  const bool locked = LockFileEx(target, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole);
  const HANDLE source = HandleOf(file.fd);
  int error = 0;
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(source, start, nullptr, FILE_BEGIN) ||
      !SetFilePointerEx(target, start, nullptr, FILE_BEGIN)) {
    error = ErrnoFromSystemError(GetLastError());
  }
  const std::unique_ptr<char[]> buffer(new (std::nothrow) char[1 << 18]);
  if (buffer == nullptr && error == 0) error = ENOMEM;
  while (error == 0) {
    DWORD got = 0;
    if (!ReadFile(source, buffer.get(), 1 << 18, &got, nullptr)) {
      error = ErrnoFromSystemError(GetLastError());
      break;
    }
    if (got == 0) break;
    DWORD written = 0;
    if (!WriteFile(target, buffer.get(), got, &written, nullptr) || written != got) {
      error = ErrnoFromSystemError(GetLastError());
    }
  }
  if (error == 0 && !SetEndOfFile(target)) error = ErrnoFromSystemError(GetLastError());
  if (locked) UnlockFileEx(target, 0, MAXDWORD, MAXDWORD, &whole);
  CloseHandle(target);
  return error;
}

}  // namespace

AsideFile* OpenAside(const char* name, AsideFailure* failure) {
  auto file = std::make_unique<AsideFile>();
  file->target_path = name;
  const HANDLE old = CreateFileA(name, GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (Valid(old)) {
    file->exists = true;
    BY_HANDLE_FILE_INFORMATION info{};
    file->copy_in = !GetFileInformationByHandle(old, &info) || info.nNumberOfLinks > 1;
    // A symbolic link stays a link: a name whose file has another path is
    // replaced at that path. Wine shows its Linux links only so.
    char full[MAX_PATH * 4];
    const DWORD full_length = GetFullPathNameA(name, sizeof full, full, nullptr);
    std::string final;
    if (!FinalPath(old, &final) || full_length == 0 || full_length >= sizeof full) {
      file->copy_in = true;
    } else if (_stricmp(final.c_str(), full) != 0) {
      file->target_path = final;
    }
    CloseHandle(old);
  } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
    Fail(failure, AsideFailure::Step::kOpen, ErrnoFromSystemError(GetLastError()));
    return nullptr;
  }
  const std::size_t separator = LastSeparator(file->target_path);
  const std::string directory =
      separator == std::string::npos ? "" : file->target_path.substr(0, separator + 1);
  const std::string base =
      separator == std::string::npos ? file->target_path : file->target_path.substr(separator + 1);
  HandleEndingSignals();
  file->fd = CreateTemporary(directory, base, &file->temp_path);
  if (file->fd < 0) {
    if (!file->exists) {
      Fail(failure, AsideFailure::Step::kOpen, errno);
      return nullptr;
    }
    const int beside_error = errno;
    char temporary[MAX_PATH + 1];
    const DWORD length = GetTempPathA(sizeof temporary, temporary);
    const std::string where = length > 0 && length < sizeof temporary ? temporary : "";
    file->copy_in = true;
    file->fd = where.empty() ? -1 : CreateTemporary(where, base, &file->temp_path);
    if (file->fd < 0) {
      Fail(failure, AsideFailure::Step::kTemporary, beside_error, where);
      return nullptr;
    }
  }
  if (!List(file.get())) {
    _close(file->fd);
    file->fd = -1;
    DeleteFileA(file->temp_path.c_str());
    Fail(failure, AsideFailure::Step::kTemporary, EMFILE);
    return nullptr;
  }
  return file.release();
}

int AsideDescriptor(const AsideFile* file) {
  const int fd = _dup(file->fd);
  if (fd >= 0) _setmode(fd, _O_BINARY);
  return fd;
}

bool PutAsideInPlace(AsideFile* file, AsideFailure* failure) {
  // Ignored from here to the exit: once the old file may have changed, a
  // signal must not make a run that has put its image in place end as a
  // failure, nor cut short the line that says a copy in failed part way.
  for (const int signal_number : {SIGINT, SIGTERM, SIGBREAK}) std::signal(signal_number, SIG_IGN);
  bool done = false;
  if (!file->copy_in) {
    if (MoveFileExA(file->temp_path.c_str(), file->target_path.c_str(),
                    MOVEFILE_REPLACE_EXISTING)) {
      done = true;
    } else if (!file->exists) {
      Fail(failure, AsideFailure::Step::kRename, ErrnoFromSystemError(GetLastError()));
    } else {
      // Refused while another process has the file open: copied in instead.
      file->copy_in = true;
    }
  }
  if (file->copy_in) {
    if (const int error = CopyIn(*file); error != 0) {
      Fail(failure, AsideFailure::Step::kCopy, error, file->temp_path);
      Unlist(file);
      Release(file);
      return false;
    }
    done = true;
  }
  Unlist(file);
  _close(file->fd);
  file->fd = -1;
  if (!(done && !file->copy_in)) DeleteFileA(file->temp_path.c_str());
  Release(file);
  return done;
}

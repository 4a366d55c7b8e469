// Positioned reads of a file descriptor.
#include "read_at.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace xim_internal {

namespace {

// One read never asks for more than this, which every system takes.
constexpr std::size_t kLargestRead = std::size_t{1} << 30;

}  // namespace

#if defined(_WIN32)

std::size_t ReadAt(int fd, void* buffer, std::size_t size, std::uint64_t offset, int* error) {
  *error = 0;
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  OVERLAPPED at{};
  // OVERLAPPED takes the offset as two 32-bit halves: 0x180000000 becomes Offset 0x80000000 and
  // OffsetHigh 1.
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  // The cap of 1 << 30 also keeps the cast to DWORD from cutting off a larger size.
  if (ReadFile(handle, buffer, static_cast<DWORD>(std::min(size, kLargestRead)), &got, &at)) {
    return got;
  }
  const DWORD failure = GetLastError();
  // A read starting at or past the end fails here with ERROR_HANDLE_EOF, so that code leaves the
  // error at 0 and gives a count of 0.
  if (failure != ERROR_HANDLE_EOF) *error = failure == ERROR_ACCESS_DENIED ? EACCES : EIO;
  return 0;
}

bool RegularFileAt(int fd, std::uint64_t* position, std::uint64_t* size) {
  struct _stat64 st {};
  if (_fstat64(fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) return false;
  // A seek by 0 from the current place reports the position without changing it.
  const __int64 at = _lseeki64(fd, 0, SEEK_CUR);
  if (at < 0) return false;
  *position = static_cast<std::uint64_t>(at);
  *size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

bool RegularFileSize(int fd, std::uint64_t* size) {
  struct _stat64 st {};
  if (_fstat64(fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) return false;
  *size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

#else

std::size_t ReadAt(int fd, void* buffer, std::size_t size, std::uint64_t offset, int* error) {
  *error = 0;
  // Only EINTR goes round again. A short count is returned as it is, so a caller wanting all the
  // bytes must ask again from offset plus count.
  for (;;) {
    const ssize_t n = pread(fd, buffer, std::min(size, kLargestRead), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) {
      *error = errno;
      return 0;
    }
  }
}

bool RegularFileAt(int fd, std::uint64_t* position, std::uint64_t* size) {
  struct stat st {};
  // Pipes, sockets and devices stop here, before either output is written.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const off_t at = lseek(fd, 0, SEEK_CUR);
  // The position may lie past the end of the file, so it can exceed the size given.
  if (at < 0) return false;
  *position = static_cast<std::uint64_t>(at);
  *size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

bool RegularFileSize(int fd, std::uint64_t* size) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

#endif

}  // namespace xim_internal

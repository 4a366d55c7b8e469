// The pipe scenario's yardstick: what any program must do that, like
// ximconv, holds its whole input before writing its first byte. Reads
// standard input to its end into memory mapped as ximconv maps its planes
// (one fresh region, huge pages where the system has them), then writes it
// all to standard output in 256 KiB writes, as ximconv's output buffer does.
// A pipe on its input is enlarged to 1 MiB, as ximconv enlarges it.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

int main() {
  constexpr std::size_t kReserve = std::size_t{4} << 30;
  constexpr std::size_t kBlock = std::size_t{256} << 10;
  void* region = mmap(nullptr, kReserve, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (region == MAP_FAILED) {
    std::perror("hold_then_write: mmap");
    return 1;
  }
  madvise(region, kReserve, MADV_HUGEPAGE);
  fcntl(0, F_SETPIPE_SZ, 1 << 20);
  auto* bytes = static_cast<char*>(region);
  std::size_t held = 0;
  for (;;) {
    const ssize_t got = read(0, bytes + held, kReserve - held);
    if (got == 0) break;
    if (got < 0) {
      std::perror("hold_then_write: read");
      return 1;
    }
    held += static_cast<std::size_t>(got);
  }
  for (std::size_t done = 0; done < held;) {
    const std::size_t want = held - done < kBlock ? held - done : kBlock;
    const ssize_t put = write(1, bytes + done, want);
    if (put <= 0) {
      std::perror("hold_then_write: write");
      return 1;
    }
    done += static_cast<std::size_t>(put);
  }
  return 0;
}

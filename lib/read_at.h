// Positioned reads of a file descriptor, for the sources that are files.
#pragma once

#include <cstddef>
#include <cstdint>

namespace xim_internal {

// Reads up to `size` bytes at `offset` without moving the descriptor's
// position, retrying where a signal broke in; the count read, with `*error`
// 0 at the end of the file and the system's error number at an error.
std::size_t ReadAt(int fd, void* buffer, std::size_t size, std::uint64_t offset, int* error);

// Where the descriptor stands and the size of the regular file it is open
// on; false for anything else.
bool RegularFileAt(int fd, std::uint64_t* position, std::uint64_t* size);

// The size of the regular file the descriptor is open on, as it is now;
// false for anything else. One call where the position is known already.
bool RegularFileSize(int fd, std::uint64_t* size);

}  // namespace xim_internal

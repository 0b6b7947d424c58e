// Reading and writing descriptors whole, the one way every layer does it. A call interrupted by
// a signal (EINTR) is made again, and a descriptor set not to block (a pipe or terminal shared
// with another program may be) is waited for when it has nothing to give or take yet (EAGAIN),
// so that no caller sees either as a failure.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace r38::posix {

// One read of up to `count` bytes. The count read (0 at the end), or -1 with errno set.
ssize_t read_some(int fd, void* bytes, std::size_t count);

// Reads until `count` bytes are in or the end comes. The count read, or -1 with errno set (what
// was read before the failure is in `bytes` all the same).
ssize_t read_full(int fd, void* bytes, std::size_t count);

// Writes all `count` bytes. 0, or the errno of the failure (EIO where nothing could be written
// and the system gave no reason).
int write_all(int fd, const void* bytes, std::size_t count);

// Copies everything `from` holds, from where it stands to its end, to `to`, a chunk at a time.
// 0, or the errno of the failure.
int copy_all(int from, int to);

}  // namespace r38::posix

/*
 * Every call here retries through one helper, again, which decides after a failed system call
 * whether to try once more. EINTR always retries; EAGAIN or EWOULDBLOCK first waits in poll until
 * the descriptor is ready; any other errno ends the call as a failure with that errno still set.
 * read_some wraps a single read. read_full and copy_all loop over read_some, and write_all loops
 * over write with the same helper, so a non-blocking pipe or terminal never surfaces as an error.
 */
#include "posix/io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace r38::posix {
namespace {

// Whether a call that failed with errno set may be made again: after an interruption, or once a
// descriptor set not to block is ready for `events`.
bool again(int fd, short events) {
  if (errno == EINTR) return true;
  if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
  pollfd ready{fd, events, 0};
  // A timeout of -1 makes poll wait without limit. An interrupted poll is simply made again; any
  // other poll failure returns false, and the caller then reports poll's errno.
  while (::poll(&ready, 1, -1) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

ssize_t read_some(int fd, void* bytes, std::size_t count) {
  for (;;) {
    const ssize_t n = ::read(fd, bytes, count);
    if (n >= 0 || !again(fd, POLLIN)) return n;
  }
}

ssize_t read_full(int fd, void* bytes, std::size_t count) {
  auto* p = static_cast<unsigned char*>(bytes);
  std::size_t have = 0;
  while (have < count) {
    const ssize_t n = read_some(fd, p + have, count - have);
    if (n < 0) return -1;
    // End of input ends the loop early, so a short count with no error means the source held fewer
    // than `count` bytes.
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(have);
}

int write_all(int fd, const void* bytes, std::size_t count) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  while (count > 0) {
    const ssize_t n = ::write(fd, p, count);
    if (n < 0 && again(fd, POLLOUT)) continue;
    if (n < 0) return errno;
    // A write that takes nothing yet reports no error gets EIO, so the loop cannot spin forever on
    // it.
    if (n == 0) return EIO;
    p += n;
    count -= static_cast<std::size_t>(n);
  }
  return 0;
}

int copy_all(int from, int to) {
  // A 64 KiB buffer on the heap, reused for every chunk.
  std::vector<unsigned char> chunk(1 << 16);
  for (;;) {
    const ssize_t n = read_some(from, chunk.data(), chunk.size());
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (const int error = write_all(to, chunk.data(), static_cast<std::size_t>(n)); error != 0)
      return error;
  }
}

}  // namespace r38::posix

/*
 * temporary_file first asks the system for an unnamed file in the temporary directory, using
 * O_TMPFILE. Where the file system refuses that kind of open, it falls back to a named file from
 * mkostemp and unlinks it at once. temporary_stream wraps that descriptor in a stream.
 */
#include "posix/temporary_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace r38::posix {

std::string temporary_directory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

int temporary_file() {
  const std::string directory = temporary_directory();
  const int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Only these three errno values lead to the fallback; any other failure, such as a missing
  // directory, is returned as it is.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  // A file system without unnamed files: a named one, unlinked at once.
  std::string name = directory + "/r38-XXXXXX";
  const int named = ::mkostemp(name.data(), O_CLOEXEC);
  if (named >= 0) ::unlink(name.c_str());
  return named;
}

std::FILE* temporary_stream() {
  const int fd = temporary_file();
  if (fd < 0) return nullptr;
  std::FILE* stream = ::fdopen(fd, "w+b");
  if (stream == nullptr) {
    const int error = errno;
    ::close(fd);
    // close may overwrite errno, so the fdopen failure's errno is restored for the caller.
    errno = error;
  }
  return stream;
}

}  // namespace r38::posix

/*
 * Reads a file into memory, keeping at most `limit` bytes while `length` counts the whole file: by
 * reading through to the end, or by a regular file's size once the limit is reached.
 */
#include "cli/common/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "posix/io.h"

namespace r38::cli {

std::vector<std::uint8_t> read_file_up_to(const std::string& path, std::size_t limit,
                                          std::uint64_t& length, std::string& why) {
  std::vector<std::uint8_t> bytes;
  length = 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
    return bytes;
  }
  std::uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = posix::read_some(fd, chunk, sizeof chunk);
    if (n > 0) {
      // `bytes` never grows past `limit`: with a limit of 10, 8 bytes held and 5 read, only 2 are
      // kept.
      const auto keep = std::min(static_cast<std::size_t>(n), limit - bytes.size());
      bytes.insert(bytes.end(), chunk, chunk + keep);
      // Counts every byte read, kept or not, so a pipe's full length is still known.
      length += static_cast<std::uint64_t>(n);
      struct stat st {};
      // Past the limit, a regular file's size says the rest.
      if (bytes.size() == limit && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        length = std::max(length, static_cast<std::uint64_t>(st.st_size));
        break;
      }
    } else {
      // Zero means end of file; on an error, the bytes gathered so far are still returned.
      if (n < 0) why = std::strerror(errno);
      break;
    }
  }
  ::close(fd);
  return bytes;
}

}  // namespace r38::cli

#include "cli/common/input_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "posix/io.h"

namespace r38::cli {

std::vector<std::uint8_t> read_whole_file(const std::string& path, std::string& why) {
  std::vector<std::uint8_t> bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
    return bytes;
  }
  std::uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = posix::read_some(fd, chunk, sizeof chunk);
    if (n <= 0) {
      if (n < 0) why = std::strerror(errno);
      break;
    }
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  ::close(fd);
  return bytes;
}

}  // namespace r38::cli

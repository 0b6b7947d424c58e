// r38_read_sum IMAGE: the floor any decoder of an image stands on. Reads the file with read() in
// 256 KiB chunks, as the converter's reader does, and adds up every 16-bit big-endian word after
// the 16-byte magic, so that each byte is really looked at. Prints the sum.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: r38_read_sum IMAGE\n", stderr);
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(argv[1]);
    return 2;
  }
  constexpr std::size_t CHUNK = 256 * 1024;
  const auto buffer = std::make_unique<std::uint8_t[]>(CHUNK);
  std::uint64_t sum = 0;
  std::uint64_t offset = 0;
  int pending = -1;  // the first byte of a word split between two chunks
  for (;;) {
    const ssize_t n = ::read(fd, buffer.get(), CHUNK);
    if (n < 0) {
      std::perror(argv[1]);
      return 2;
    }
    if (n == 0) break;
    std::size_t i = 0;
    const auto size = static_cast<std::size_t>(n);
    if (offset < 16) i = static_cast<std::size_t>(std::min<std::uint64_t>(16 - offset, size));
    if (pending >= 0 && i < size) {
      sum += static_cast<unsigned>(pending << 8 | buffer[i++]);
      pending = -1;
    }
    // The high and the low bytes are added apart, in 32-bit sums over at most 2^16 words, which
    // the compiler turns into vector code.
    while (i + 1 < size) {
      const std::size_t stop = std::min(size - 1, i + 2 * 65536);
      std::uint32_t high = 0, low = 0;
      for (; i < stop; i += 2) {
        high += buffer[i];
        low += buffer[i + 1];
      }
      sum += (std::uint64_t{high} << 8) + low;
    }
    if (i < size) pending = buffer[i];
    offset += size;
  }
  ::close(fd);
  std::printf("%llu\n", static_cast<unsigned long long>(sum));
  return 0;
}

#include "input/tape_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "decode/tape_format.h"
#include "posix/io.h"
#include "posix/temporary_file.h"

namespace r38::input {

TapeInput::~TapeInput() {
  if (fd_ >= 0) ::close(fd_);
}

std::string TapeInput::open(const std::string& path) {
  fd_ = path == "-" ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                    : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return std::strerror(errno);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
  if (S_ISREG(st.st_mode)) {
    start_ = ::lseek(fd_, 0, SEEK_CUR);
    rereadable_ = start_ >= 0;
  }
  // The magic and the byte after it decide; a file too short to hold them is no image. A few
  // bytes more tell a recording's container, and its encoding where the header says it early.
  head_.resize(SNIFFED_BYTES);
  const ssize_t have = posix::read_full(fd_, head_.data(), head_.size());
  if (have < 0) return std::strerror(errno);
  head_.resize(static_cast<std::size_t>(have));
  // A second "-" in one run finds standard input already read to its end.
  if (path == "-" && have == 0)
    return "standard input holds nothing: empty, or read already by an earlier -";
  kind_ = is_tape_image(head_.data(), head_.size()) ? TapeKind::IMAGE : TapeKind::RECORDING;
  if (rereadable_) {
    head_.clear();
    if (::lseek(fd_, start_, SEEK_SET) < 0) return std::strerror(errno);
  }
  return {};
}

std::string TapeInput::spool() {
  // An image is read more than once (both phases under auto, then once more), and some
  // recordings only where the reader can seek, which a pipe cannot give: it is kept on disk,
  // never in memory, for as long as the run lasts.
  const int copy = posix::temporary_file();
  if (copy < 0) return std::string("cannot keep a copy to read again: ") + std::strerror(errno);
  int error = posix::write_all(copy, head_.data(), head_.size());
  std::vector<std::uint8_t> chunk(1 << 16);
  while (error == 0) {
    const ssize_t n = posix::read_full(fd_, chunk.data(), chunk.size());
    if (n < 0) {
      ::close(copy);
      return std::strerror(errno);
    }
    if (n == 0) break;
    error = posix::write_all(copy, chunk.data(), static_cast<std::size_t>(n));
  }
  if (error != 0) {
    ::close(copy);
    return std::string("cannot keep a copy to read again: ") + std::strerror(error);
  }
  ::close(fd_);
  fd_ = copy;
  head_.clear();
  rereadable_ = true;
  start_ = 0;
  return {};
}

std::string TapeInput::read_whole() {
  if (rereadable_) return {};
  if (std::string why = spool(); !why.empty()) return why;
  return ::lseek(fd_, start_, SEEK_SET) < 0 ? std::strerror(errno) : std::string();
}

int TapeInput::image_pass(std::string& why) {
  if (!rereadable_) {
    why = spool();
    if (!why.empty()) return -1;
  }
  if (::lseek(fd_, start_, SEEK_SET) < 0) {
    why = std::strerror(errno);
    return -1;
  }
  const int pass = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (pass < 0) why = std::strerror(errno);
  return pass;
}

int pass_from_start(int fd, std::string& why) {
  if (::lseek(fd, 0, SEEK_SET) < 0) {
    why = std::strerror(errno);
    return -1;
  }
  const int pass = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (pass < 0) why = std::strerror(errno);
  return pass;
}

}  // namespace r38::input

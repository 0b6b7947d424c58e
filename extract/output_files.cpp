#include "extract/output_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "posix/io.h"

namespace r38 {
namespace {

// Opens `name` for writing, emptied, as a file of `dir` itself: a missing one is created with
// O_EXCL, which never follows a link; an existing file (or one that a link leads to) is opened as
// it is, unless it is `image`. Returns the descriptor or minus the errno.
int open_in(int dir, const char* name, int extra_flags, const FileIdentity* image) {
  const int flags = O_WRONLY | O_CLOEXEC | extra_flags;
  if (extra_flags & O_EXCL) {
    const int fd = ::openat(dir, name, flags | O_CREAT, 0666);
    return fd >= 0 ? fd : -errno;
  }
  // A name that comes and goes between the two steps is tried again a few times.
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = ::openat(dir, name, flags | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -errno;
    // Opening does not wait: a FIFO that nobody reads fails with ENXIO instead of stopping the
    // run for good. Writes block again as usual. The file is emptied only once it is known not
    // to be the image.
    fd = ::openat(dir, name, flags | O_NONBLOCK);
    if (fd >= 0) {
      struct stat st;
      int error = 0;
      const int status = ::fcntl(fd, F_GETFL);
      if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0 || ::fstat(fd, &st) != 0) {
        error = errno;
      } else if (image != nullptr && FileIdentity{st.st_dev, st.st_ino} == *image) {
        error = IMAGE_BEING_READ;
      } else if (S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
        error = errno;
      }
      if (error == 0) return fd;
      ::close(fd);
      return -error;
    }
    // A link that loops, or any link under O_NOFOLLOW.
    if (errno == ELOOP) return -DANGLING_LINK;
    if (errno != ENOENT) return -errno;
    // The name is there but leads nowhere: a link to no file, or a file removed meanwhile.
    struct stat st;
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      if (::fstatat(dir, name, &st, 0) != 0) return -DANGLING_LINK;
    }
  }
  return -EEXIST;
}

}  // namespace

const char* output_error_text(int error) {
  switch (error) {
    case DANGLING_LINK:
      return "Symbolic link to no file, not followed";
    case IMAGE_BEING_READ:
      return "Is the image being read, not replaced";
    case LINK_NOT_FOLLOWED:
      return "Symbolic link, not followed";
    default:
      return std::strerror(error);
  }
}

int OutputFile::open(const char* name, int dir_fd, int extra_flags, const FileIdentity* image) {
  close();
  error_ = 0;
  const int fd = open_in(dir_fd, name, extra_flags, image);
  if (fd < 0) return -fd;
  adopt(fd);
  return 0;
}

void OutputFile::adopt(int fd) {
  close();
  error_ = 0;
  fd_ = fd;
  if (!buffer_) buffer_ = std::make_unique<std::uint8_t[]>(BUFFER_SIZE);
  buffered_ = 0;
}

void OutputFile::write(const std::uint8_t* bytes, std::size_t count) {
  if (fd_ < 0 || error_ != 0 || count == 0) return;
  if (buffered_ + count > BUFFER_SIZE) flush_buffer();
  if (count >= BUFFER_SIZE) {
    write_all(bytes, count);
  } else {
    std::memcpy(buffer_.get() + buffered_, bytes, count);
    buffered_ += count;
  }
}

void OutputFile::flush_buffer() {
  const std::size_t count = buffered_;
  buffered_ = 0;
  write_all(buffer_.get(), count);
}

void OutputFile::write_all(const std::uint8_t* bytes, std::size_t count) {
  if (error_ == 0) error_ = posix::write_all(fd_, bytes, count);
}

int OutputFile::close() {
  if (fd_ < 0) return error_;
  if (error_ == 0) flush_buffer();
  if (::close(fd_) != 0 && error_ == 0) error_ = errno;
  fd_ = -1;
  return error_;
}

}  // namespace r38

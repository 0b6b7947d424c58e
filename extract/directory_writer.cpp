#include "extract/directory_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace r38 {
namespace {

// How many numbered names --no-clobber tries before it gives up on a file.
constexpr int MAX_NUMBERED_NAMES = 9999;

}  // namespace

// Opens the file `name` for writing, as the class comment says. Returns 0 or the error.
int DirectoryWriter::open_output(const std::string& name) {
  if (no_clobber_) {
    const int fd = unfinished_.create(dir_fd_, name);
    if (fd < 0) return -fd;
    output_.adopt(fd);
    return 0;
  }
  // An empty name (a file of unknown type whose stored name is empty) names no file, as it
  // would to open(); it must not leave its temporary file behind.
  if (name.empty()) return ENOENT;
  struct stat st;
  const bool exists = ::fstatat(dir_fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return errno;
  if (exists) {
    if (image_ && FileIdentity{st.st_dev, st.st_ino} == *image_) return IMAGE_BEING_READ;
    if (S_ISLNK(st.st_mode)) return LINK_NOT_FOLLOWED;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) {
      // A FIFO or a device: written as it is, without waiting for a FIFO's reader.
      return output_.open(name.c_str(), dir_fd_, O_NOFOLLOW, image_ ? &*image_ : nullptr);
    }
    // A file that may not be written is not replaced either.
    if (::faccessat(dir_fd_, name.c_str(), W_OK, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  }
  const int fd = unfinished_.create_temporary(dir_fd_, name);
  if (fd < 0) return -fd;
  // The file that is replaced keeps its permissions.
  if (exists) ::fchmod(fd, st.st_mode & 07777);
  output_.adopt(fd);
  final_name_ = name;
  return 0;
}

bool DirectoryWriter::file_started(const FileHeader& header) {
  std::string name = header.output_name;
  int error = open_output(name);
  if (no_clobber_ && error == EEXIST) {
    // Numbers go on from the last one given to this name, so that a tape of many same-named
    // files costs one try per file rather than one per earlier file.
    int& next = next_number_[header.output_name];
    const std::string_view stem(header.output_name, header.name_length);
    for (next = std::max(next, 1); error == EEXIST && next <= MAX_NUMBERED_NAMES; ++next) {
      name = std::string(stem) + "-" + std::to_string(next) + header.extension;
      error = open_output(name);
    }
  }
  outputs_.push_back({std::move(name), error != 0 ? "create" : nullptr, error});
  return error == 0;
}

void DirectoryWriter::file_data(const std::uint8_t* bytes, std::size_t count) {
  output_.write(bytes, count);
}

void DirectoryWriter::close_output() {
  if (!output_.is_open()) return;
  int error = output_.close();
  if (error == 0 && !final_name_.empty()) {
    error = unfinished_.rename_to(final_name_);
  } else if (error == 0) {
    unfinished_.keep();
  }
  // A file that could not be written whole is not left behind (what had its name stays).
  unfinished_.remove();
  final_name_.clear();
  if (error != 0) {
    outputs_.back().failed = "write";
    outputs_.back().error = error;
  }
}

}  // namespace r38

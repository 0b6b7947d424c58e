// One output file, written through a buffer, that remembers the first error it met.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace r38 {

// OutputFile::open's error for a symbolic link that leads to no file.
inline constexpr int DANGLING_LINK = ELOOP;

// An output that would replace the image being read (the same file, under whatever name).
inline constexpr int IMAGE_BEING_READ = 0x10000;
// An output name that is a symbolic link, where links are not followed at all.
inline constexpr int LINK_NOT_FOLLOWED = 0x10001;

// The text of an error from OutputFile: the system's, or plain words for the three above.
const char* output_error_text(int error);

// Which file a descriptor or a name stands for, whatever it is called.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { close(); }

  // Creates `name` in the directory `dir_fd` (AT_FDCWD: the current directory), or empties it
  // where it exists. `extra_flags` are added to the open flags (O_EXCL to keep an existing file,
  // O_NOFOLLOW to refuse a symbolic link). Returns 0, or the errno of the failure.
  //
  // Without O_NOFOLLOW, a symbolic link of that name that leads to an existing file is
  // followed: that file is emptied and written (a link to /dev/null or /dev/full, say, is the
  // user's own choice). A new file is never created through a link, though, since that would put
  // it wherever the link points, outside the directory: a link that leads to no file fails with
  // DANGLING_LINK. An existing file that is `image` fails with IMAGE_BEING_READ, untouched.
  int open(const char* name, int dir_fd = AT_FDCWD, int extra_flags = 0,
           const FileIdentity* image = nullptr);
  // Takes over `fd`, a file already open for writing.
  void adopt(int fd);
  bool is_open() const { return fd_ >= 0; }

  // Writes the bytes. After the first failure the file takes nothing more.
  void write(const std::uint8_t* bytes, std::size_t count);
  // Flushes and closes the file. Returns 0, or the errno of the first write, flush or close
  // that failed since open().
  int close();
  // The errno of the first failed write since open(), 0 while none failed.
  int error() const { return error_; }

 private:
  // The bytes go out in large writes through a buffer of the object's own, made once and kept
  // for every file it writes.
  static constexpr std::size_t BUFFER_SIZE = 64 * 1024;
  void flush_buffer();
  void write_all(const std::uint8_t* bytes, std::size_t count);

  int fd_ = -1;
  int error_ = 0;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t buffered_ = 0;
};

}  // namespace r38

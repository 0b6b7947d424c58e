/*
 * Gives the fuzz targets a private sandbox directory, an in-memory input file and in-process runs
 * of the programs, aborting through finding whenever setup or a check fails. The constructor
 * creates the sandbox with an empty "out" inside, keeps descriptors of the sandbox, "out" and the
 * current directory, and records the current directory's names. check_and_clear later compares
 * every directory against that state, then empties "out" so the next input starts clean.
 */
#include "fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "cli/r38dec/modes.h"

namespace r38::fuzz {
namespace {

[[noreturn]] void finding(const char* what, const std::string& name) {
  std::fprintf(stderr, "fuzz check failed: %s: \"%s\"\n", what, name.c_str());
  std::abort();
}

// The names in the directory `dir_fd`, "." and ".." aside.
std::vector<std::string> names_in(int dir_fd) {
  std::vector<std::string> names;
  // fdopendir takes the descriptor it is given and closedir closes it, so it gets a duplicate and
  // dir_fd stays open. The duplicate shares dir_fd's read position, which an earlier listing left
  // at the end; the rewind starts again from the first entry.
  const int fd = ::dup(dir_fd);
  DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (dir == nullptr) finding("cannot list a directory", "");
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  // Sorted so that two listings compare equal whatever order readdir returns.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Sandbox::Sandbox() {
  std::string pattern = (std::filesystem::temp_directory_path() / "r38fuzz-XXXXXX").string();
  // mkdtemp replaces the six X's in the string itself, so root_ gets the real name.
  if (::mkdtemp(pattern.data()) == nullptr) finding("cannot make the sandbox", pattern);
  root_ = pattern;
  root_fd_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd_ < 0 || ::mkdirat(root_fd_, "out", 0700) != 0) {
    finding("cannot make the output directory", root_);
  }
  out_fd_ = ::openat(root_fd_, "out", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  cwd_fd_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (out_fd_ < 0 || cwd_fd_ < 0) finding("cannot open the sandbox", root_);
  // The snapshot that check_and_clear compares the current directory against.
  cwd_names_ = names_in(cwd_fd_);
}

std::vector<std::string> Sandbox::outputs() const {
  return names_in(out_fd_);
}

std::vector<std::uint8_t> Sandbox::read_output(const std::string& name) const {
  std::vector<std::uint8_t> bytes;
  const int fd = ::openat(out_fd_, name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) finding("cannot open an output", name);
  std::uint8_t chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
    bytes.insert(bytes.end(), chunk, chunk + n);
  ::close(fd);
  return bytes;
}

int run_r38dec(Sandbox& sandbox, const std::uint8_t* image, std::size_t size,
               const RunSettings& settings) {
  const int fd = file_with(image, size);
  int status;
  {
    ImageReader reader(fd);
    status = decode_image(reader, settings, sandbox.out_dir());
  }
  ::close(fd);
  // Any status outside 0 to 2 is a finding.
  if (status < 0 || status > 2)
    finding("an exit status that should not be", std::to_string(status));
  return status;
}

void Sandbox::check_and_clear(bool (*allowed)(const std::string& name)) {
  for (const std::string& name : names_in(root_fd_)) {
    if (name != "out") finding("written beside the output directory", name);
  }
  if (names_in(cwd_fd_) != cwd_names_) {
    finding("the current directory changed", "");
  }
  for (const std::string& name : names_in(out_fd_)) {
    struct stat st;
    // With AT_SYMLINK_NOFOLLOW a symbolic link counts as itself, so a link to a regular file is
    // still a finding.
    if (::fstatat(out_fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      finding("not a regular file in the output directory", name);
    }
    if (!allowed(name)) finding("an output name that should not be", name);
    // A finding aborts partway through, leaving the remaining names in place.
    if (::unlinkat(out_fd_, name.c_str(), 0) != 0) finding("cannot remove an output", name);
  }
}

int run_subcommand(int (*command)(int, char**), std::vector<std::string> args) {
  std::vector<char*> argv;
  // The pointers point into args, the by-value copy, which lives until command returns; the
  // trailing null is not counted in argc.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int status = command(static_cast<int>(args.size()), argv.data());
  if (status < 0 || status > 2) finding("an exit status that should not be", args[0]);
  return status;
}

int file_with(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("image", MFD_CLOEXEC);
  if (fd < 0) finding("cannot make an in-memory file", "");
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    // A zero return counts as a failure like -1, so the loop cannot spin without progress.
    if (n <= 0) finding("cannot fill an in-memory file", "");
    done += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

}  // namespace r38::fuzz

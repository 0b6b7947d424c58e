#include "cli/common/output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "posix/io.h"

namespace r38::cli {
namespace {

bool same_path(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  return fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
}

extern "C" void remove_and_end(int signal) {
  remove_unfinished_files();
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
}

}  // namespace

std::string SafeOutput::open(const std::string& path, const std::vector<std::string>& inputs,
                             bool dash_is_stdout, bool text) {
  abandon();
  // As compressors do, binary output is not written onto a terminal.
  if (dash_is_stdout && path == "-" && !text && ::isatty(STDOUT_FILENO))
    return "is a terminal; binary output is not written to it (redirect it, or name a file)";
  if (dash_is_stdout && path == "-") {
    fd_ = STDOUT_FILENO;
    standard_output_ = true;
    return {};
  }
  if (is_one_of(path, inputs)) return "is also an input of this run; nothing written";
  struct stat target;
  const bool exists = ::stat(path.c_str(), &target) == 0;
  // A path that names the file standard output already writes to (/dev/stdout of a run whose
  // output is appended to a file) is written through, as "-" is: replacing the file would
  // throw away what it held.
  struct stat out;
  if (exists && S_ISREG(target.st_mode) && ::fstat(STDOUT_FILENO, &out) == 0 &&
      out.st_dev == target.st_dev && out.st_ino == target.st_ino) {
    fd_ = STDOUT_FILENO;
    standard_output_ = true;
    return {};
  }
  if (exists && S_ISDIR(target.st_mode)) return std::strerror(EISDIR);
  if (exists && !S_ISREG(target.st_mode)) {
    // Opening does not wait for a FIFO's reader; writing waits as usual.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    if (::fcntl(fd, F_SETFL, 0) != 0) {
      const int error = errno;
      ::close(fd);
      return std::strerror(error);
    }
    fd_ = fd;
    return {};
  }

  // A file the user may not write is not replaced either.
  if (exists && ::access(path.c_str(), W_OK) != 0) return std::strerror(errno);
  // A regular file or a new name: the temporary file goes where the file itself is.
  std::string real = path;
  struct stat link;
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    if (!exists) return "Symbolic link to no file, not followed";
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::strerror(errno);
    real = resolved;
    std::free(resolved);
  }
  const std::size_t slash = real.rfind('/');
  const std::string directory = slash == std::string::npos ? "."
                                : slash == 0               ? "/"
                                                           : real.substr(0, slash);
  final_name_ = slash == std::string::npos ? real : real.substr(slash + 1);
  if (final_name_.empty() || final_name_ == "." || final_name_ == "..") {
    return std::strerror(EISDIR);
  }
  dir_fd_ = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd_ < 0) return std::strerror(errno);
  const int fd = temporary_.create_temporary(dir_fd_, final_name_);
  if (fd < 0) {
    abandon();
    return std::strerror(-fd);
  }
  // A file that is replaced keeps its permissions, and its owner and group where the run may
  // give them (as root: another user's file stays theirs); a new one gets those of any new file.
  if (exists) {
    if (target.st_uid != ::geteuid() || target.st_gid != ::getegid())
      static_cast<void>(::fchown(fd, target.st_uid, target.st_gid));
    ::fchmod(fd, target.st_mode & 07777);
  }
  fd_ = fd;
  return {};
}

std::string SafeOutput::write(const void* bytes, std::size_t count) {
  const int error = posix::write_all(fd_, bytes, count);
  return error == 0 ? std::string() : std::strerror(error);
}

int SafeOutput::read_back() const {
  if (fd_ < 0 || !temporary_.active()) return -1;
  return ::openat(dir_fd_, temporary_.name().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

std::string SafeOutput::commit() {
  int error = fd_ < 0 ? EBADF : 0;
  if (fd_ >= 0 && !standard_output_ && ::close(fd_) != 0) error = errno;
  fd_ = -1;
  if (error == 0 && temporary_.active()) error = temporary_.rename_to(final_name_);
  abandon();
  return error == 0 ? std::string() : std::strerror(error);
}

void SafeOutput::abandon() {
  if (fd_ >= 0 && !standard_output_) ::close(fd_);
  fd_ = -1;
  standard_output_ = false;
  temporary_.remove();
  if (dir_fd_ >= 0) ::close(dir_fd_);
  dir_fd_ = -1;
}

bool is_one_of(const std::string& output, const std::vector<std::string>& inputs) {
  struct stat target;
  const bool exists = ::stat(output.c_str(), &target) == 0;
  for (const std::string& input : inputs) {
    struct stat st;
    if (same_path(input, output) || (exists && ::stat(input.c_str(), &st) == 0 &&
                                     st.st_dev == target.st_dev && st.st_ino == target.st_ino)) {
      return true;
    }
  }
  return false;
}

void remove_unfinished_files_on_signals() {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    if (sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = remove_and_end;
    sigemptyset(&action.sa_mask);
    for (int other : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, other);
    sigaction(signal, &action, nullptr);
  }
}

}  // namespace r38::cli

#include "extract/unfinished_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

namespace r38 {
namespace {

// A run has one or two files unfinished at a time; more go untracked.
constexpr int TABLE_SIZE = 8;
// The longest name a directory entry can have.
constexpr std::size_t NAME_LIMIT = 255;

struct Entry {
  // Set once dir_fd and name are in place, cleared before they change.
  volatile std::sig_atomic_t in_use;
  int dir_fd;
  char name[NAME_LIMIT + 1];
};
Entry table[TABLE_SIZE];

// The signals that end a run and so must not come between creating a file and entering it in the
// table (the file would stay behind) or between renaming a file and clearing its entry (the
// entry's name could by then be another's file).
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, signal);
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t saved_;
};

int enter(int dir_fd, const std::string& name) {
  if (name.size() > NAME_LIMIT) return -1;
  for (int i = 0; i < TABLE_SIZE; ++i) {
    if (table[i].in_use) continue;
    table[i].dir_fd = dir_fd;
    std::memcpy(table[i].name, name.c_str(), name.size() + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    table[i].in_use = 1;
    return i;
  }
  return -1;
}

// Six characters for a temporary name, different on each call and from run to run.
std::string random_suffix() {
  static const char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::uint64_t counter = 0;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::uint64_t x =
      static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(now.tv_sec) << 30) ^
      (static_cast<std::uint64_t>(::getpid()) << 40) ^ (++counter * 0x9E3779B97F4A7C15);
  std::string suffix;
  for (int i = 0; i < 6; ++i) {
    // splitmix64: every bit of x reaches every character.
    x += 0x9E3779B97F4A7C15;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
    z ^= z >> 31;
    suffix += LETTERS[z % (sizeof LETTERS - 1)];
  }
  return suffix;
}

}  // namespace

int UnfinishedFile::open_tracked(int dir_fd, const std::string& name, mode_t mode) {
  remove();
  SignalsHeld held;
  const int fd =
      ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return -errno;
  dir_fd_ = dir_fd;
  name_ = name;
  slot_ = enter(dir_fd, name);
  return fd;
}

int UnfinishedFile::create(int dir_fd, const std::string& name, mode_t mode) {
  return open_tracked(dir_fd, name, mode);
}

int UnfinishedFile::create_temporary(int dir_fd, const std::string& final_name, mode_t mode) {
  // The temporary name must fit in a directory entry however long the final name is.
  const std::string stem = final_name.substr(0, NAME_LIMIT - 11) + ".tmp-";
  remove();
  if (const int fd = ::openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode); fd >= 0) {
    nameless_fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (nameless_fd_ >= 0) {
      dir_fd_ = dir_fd;
      stem_ = stem;
      return fd;
    }
    ::close(fd);
  }
  // The file system has no files without names (or the directory is not one to hold them).
  int fd = -EEXIST;
  for (int attempt = 0; attempt < 100 && fd == -EEXIST; ++attempt) {
    fd = open_tracked(dir_fd, stem + random_suffix(), mode);
  }
  return fd;
}

void UnfinishedFile::forget() {
  if (slot_ >= 0) table[slot_].in_use = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  slot_ = -1;
  dir_fd_ = -1;
  name_.clear();
  if (nameless_fd_ >= 0) ::close(nameless_fd_);
  nameless_fd_ = -1;
}

// Links a file without a name into its directory under a temporary name, entered in the table
// like any other, so that it can be renamed into place.
int UnfinishedFile::give_name() {
  const std::string proc = "/proc/self/fd/" + std::to_string(nameless_fd_);
  int error = EEXIST;
  for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
    const std::string name = stem_ + random_suffix();
    SignalsHeld held;
    // Linking the descriptor itself needs a privilege; its /proc entry does not.
    if (::linkat(nameless_fd_, "", dir_fd_, name.c_str(), AT_EMPTY_PATH) == 0 ||
        ::linkat(AT_FDCWD, proc.c_str(), dir_fd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      ::close(nameless_fd_);
      nameless_fd_ = -1;
      name_ = name;
      slot_ = enter(dir_fd_, name);
      return 0;
    }
    error = errno;
  }
  return error;
}

int UnfinishedFile::rename_to(const std::string& final_name) {
  if (!active()) return EBADF;
  int error = nameless() ? give_name() : 0;
  if (error != 0) {
    remove();
    return error;
  }
  {
    SignalsHeld held;
    if (::renameat(dir_fd_, name_.c_str(), dir_fd_, final_name.c_str()) == 0) {
      forget();
      return 0;
    }
    error = errno;
  }
  remove();
  return error;
}

void UnfinishedFile::keep() {
  forget();
}

void UnfinishedFile::remove() {
  if (!active()) return;
  // A file without a name goes with its last descriptor.
  if (!nameless()) ::unlinkat(dir_fd_, name_.c_str(), 0);
  forget();
}

void remove_unfinished_files() {
  for (Entry& entry : table) {
    if (entry.in_use) ::unlinkat(entry.dir_fd, entry.name, 0);
  }
}

}  // namespace r38

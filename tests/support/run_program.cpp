#include "support/run_program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace r38::test {

namespace {

// Reads `fd` to its end into `into`, and closes it.
void drain(int fd, std::string& into) {
  char chunk[1 << 16];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    into.append(chunk, static_cast<std::size_t>(n));
  }
  close(fd);
}

// Runs `program` with standard input from `in` (/dev/null when -1), while `feed` runs beside;
// with `out_pipe`, standard output is a pipe read as it runs. `in` is the run's to close: the
// reading end of a pipe must not stay open here once the program ended, or a feeder writing
// into a full pipe would wait for ever.
RunResult run(const std::string& program, const std::vector<std::string>& args,
              const std::filesystem::path& cwd, const std::string& stdout_path,
              const std::vector<int>& closed, int in_fd,
              const std::function<void(const std::atomic<bool>&)>& feed, bool out_pipe = false) {
  TempDir capture;
  const std::string out_path = stdout_path.empty() ? (capture / "stdout").string() : stdout_path;
  int out_ends[2] = {-1, -1};
  if (out_pipe && pipe2(out_ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::string err_path = (capture / "stderr").string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    const int in = in_fd >= 0 ? in_fd : open("/dev/null", O_RDONLY);
    if (feed) alarm(60);
    const int out =
        out_pipe ? out_ends[1] : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    for (int fd : closed) close(fd);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // Only the program holds these ends now: it sees the end of its input when the feeder is
  // done, and the drain sees the end of its output when it is.
  if (in_fd >= 0) close(in_fd);
  RunResult result;
  std::thread reader;
  if (out_pipe) {
    close(out_ends[1]);
    reader = std::thread(drain, out_ends[0], std::ref(result.out));
  }
  std::atomic<bool> ended = false;
  std::thread feeder;
  if (feed) feeder = std::thread(feed, std::cref(ended));
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) {
  }
  ended = true;
  if (feeder.joinable()) feeder.join();
  if (reader.joinable()) reader.join();
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  if (stdout_path.empty() && !out_pipe) result.out = read_text(out_path);
  result.err = read_text(err_path);
  return result;
}

// Writes `bytes` to `fd` and closes it; a reader that went away only ends the writing (SIGPIPE
// is blocked in the feeding thread).
void feed_all(int fd, const std::vector<std::uint8_t>& bytes) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(fd);
}

}  // namespace

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::filesystem::path& cwd, const std::string& stdout_path,
                      const std::vector<int>& closed) {
  return run(program, args, cwd, stdout_path, closed, -1, {});
}

RunResult run_program_fed(const std::string& program, const std::vector<std::string>& args,
                          const std::filesystem::path& cwd, const std::vector<std::uint8_t>& input,
                          const std::filesystem::path& fifo) {
  if (!fifo.empty()) {
    if (mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    // The writing end opens once the program has opened the FIFO to read: until then an open
    // that does not wait fails, and is tried again for as long as the program runs.
    return run(program, args, cwd, "", {}, -1, [&](const std::atomic<bool>& ended) {
      while (!ended) {
        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
          fcntl(fd, F_SETFL, 0);
          feed_all(fd, input);
          return;
        }
        usleep(10000);
      }
    });
  }
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const int write_end = ends[1];
  return run(program, args, cwd, "", {}, ends[0],
             [&](const std::atomic<bool>&) { feed_all(write_end, input); });
}

RunResult run_program_into_pipe(const std::string& program, const std::vector<std::string>& args,
                                const std::filesystem::path& cwd) {
  return run(program, args, cwd, "", {}, -1, {}, true);
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "r38test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  // Tests may leave read-only directories behind; make them writable so they can go.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> bytes_of(const std::string& text) {
  return {text.begin(), text.end()};
}

}  // namespace r38::test

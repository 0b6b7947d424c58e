// r38dec: writes every file on a cassette tape image to a file of its own in the current
// directory, or with -d the whole decoded byte stream to FULLDUMP.BIN.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/common/printable.h"
#include "cli/r38dec/command_line.h"
#include "cli/r38dec/modes.h"
#include "decode/image_reader.h"

namespace {

using namespace r38;

void print_banner(const RunSettings& settings) {
  std::fputs("R38 file decoder version 0.6\n", stdout);
  std::fputs("Cassette tape images to files, exact to the last byte\n", stdout);
  std::printf("Phase = %s\n", settings.phase == PHASE_NORMAL ? "Normal" : "Reverse");
}

// A standard stream the program was started without must not be taken over by the image or an
// output file, whose descriptors would otherwise get its number: the report would then be
// written into an output file. Each missing one is held by /dev/null opened for reading only,
// so that writing to it still fails and is reported.
void hold_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // The lowest free number is taken, and all below `fd` are in use by now.
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) ::open("/dev/null", O_RDONLY);
  }
}

// An absolute path is read as an option, by the letter after its '/'. Where such an argument
// names a file or directory that exists, or looks like a path (a second '/' after the first:
// "/home/me/game.r38", which does not exist, or "/data/x.r38", read as -d), the user most
// likely meant it as the image: say so, without changing what the run does.
void point_out_paths_read_as_options(const RunSettings& settings, const char* const* argv) {
  for (int i = 1; i <= settings.scanned; ++i) {
    const char* arg = argv[i];
    struct stat info;
    const bool option = arg[0] == '-' || arg[0] == '/';
    const bool path_like = arg[0] == '/' && std::strchr(arg + 1, '/') != nullptr;
    if (!option || (!path_like && ::stat(arg, &info) != 0)) continue;
    std::fprintf(stderr,
                 "%s: read as an option, not as an image; name images by relative paths "
                 "(./ or ../)\n",
                 cli::printable(arg).c_str());
  }
}

int run(int argc, const char* const* argv) {
  const RunSettings settings = parse_command_line(argc, argv);
  point_out_paths_read_as_options(settings, argv);
  if (settings.help) {
    show_usage();
    return EXIT_USAGE;
  }
  if (settings.verbose) print_banner(settings);
  if (settings.input_index == 0) {
    // Only options: there is no image to read, and the program's own file is not one.
    std::fflush(stdout);
    std::fputs("No input file named\n", stderr);
    show_usage();
    return EXIT_FAILURE_IO;
  }

  const int fd = ::open(argv[settings.input_index], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fflush(stdout);
    std::fprintf(stderr, "Source file open: %s\n", std::strerror(errno));
    return EXIT_FAILURE_IO;
  }
  // No output file may replace the image itself, whatever name it has on the tape.
  struct stat st;
  FileIdentity image;
  const bool known = ::fstat(fd, &st) == 0;
  if (known) image = {st.st_dev, st.st_ino};
  ImageReader reader(fd);
  const int status = decode_image(reader, settings, AT_FDCWD, known ? &image : nullptr);
  if (status == EXIT_NOT_AN_IMAGE) return status;
  const int closed = ::close(fd);
  return status != 0 ? status : closed;
}

// Whatever was printed, the usage text included, must have reached standard output; when it did
// not, that is said with the system's reason and the run fails.
int finish(int status) {
  // A write that failed inside printf or fputs leaves its reason in errno and nothing in the
  // buffer, so the flush itself may fail without one.
  const int earlier = errno;
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
  const int error = errno ? errno : earlier ? earlier : EIO;
  std::fprintf(stderr, "Standard output write: %s\n", std::strerror(error));
  return EXIT_FAILURE_IO;
}

}  // namespace

int main(int argc, char** argv) {
  hold_standard_descriptors();
  return finish(run(argc, argv));
}

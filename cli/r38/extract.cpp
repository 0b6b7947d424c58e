// r38 extract: every file on a tape to a directory, as the converter writes them.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cli/r38/catalogue_view.h"
#include "cli/r38/common.h"
#include "cli/r38/options.h"
#include "cli/r38/recording.h"
#include "cli/r38/source.h"
#include "extract/directory_writer.h"

namespace r38::cli {
namespace {

void print_extract_help() {
  std::printf(
      "Usage: r38 extract [OPTION]... TAPE\n"
      "Write every file on a tape to a file of its own, named and cut exactly as r38dec\n"
      "does, and list them as 'r38 list' does, with the name each was written to. TAPE is a\n"
      "tape image or an audio recording (WAV, FLAC, AIFF and more), told apart by content.\n"
      "\n"
      "  -C, --directory=DIR    write into DIR (it must exist) instead of the current directory\n"
      "  -n, --no-clobber       keep existing files: a new one is written as NAME-1.EXT,\n"
      "                         NAME-2.EXT and so on\n"
      "%s%s"
      "Recordings:\n"
      "%s"
      "%s%s"
      "\n"
      "An existing file of the same name is replaced unless --no-clobber is given, once the\n"
      "new one is whole. Symbolic links in DIR are never followed, and the tape itself is\n"
      "never replaced.\n"
      "\n"
      "Exit status: 0 every file is complete and undamaged, 1 the tape has damaged or\n"
      "incomplete files (what was found is written), 2 a usage error, or the image could not be\n"
      "read or a file could not be written.\n",
      PHASE_HELP, COMMON_HELP, RECORDING_OPTIONS_HELP, OLDER_SPELLINGS_HELP, POLARITY_HELP);
}

}  // namespace

int run_extract(int argc, char** argv) {
  static const option OPTIONS[] = {
      {"directory", required_argument, nullptr, 'C'},
      {"no-clobber", no_argument, nullptr, 'n'},
      PHASE_OPTION,
      QUIET_OPTION,
      VERBOSE_OPTION,
      HELP_OPTION,
      CHANNEL_OPTION,
      HYSTERESIS_OPTION,
      POLARITY_OPTION,
      END_OF_OPTIONS,
  };
  PhaseChoice phase = PhaseChoice::AUTO;
  RecordingOptions recording;
  Verbosity verbosity = Verbosity::NORMAL;
  std::string directory = ".";
  bool no_clobber = false;
  optind = 0;
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, ":C:np:qvh", OPTIONS, nullptr)) != -1;) {
    std::string why;
    switch (c) {
      case 'C':
        directory = optarg;
        break;
      case 'n':
        no_clobber = true;
        break;
      case 'p':
      case OPT_POLARITY:
        if (auto choice = phase_option(c, optarg, true, why)) {
          phase = *choice;
        } else {
          return usage_error("extract", why);
        }
        break;
      case 'h':
        print_extract_help();
        return EXIT_OK;
      case 'q':
        verbosity = Verbosity::QUIET;
        break;
      case 'v':
        verbosity = Verbosity::VERBOSE;
        break;
      case OPT_CHANNEL:
      case OPT_HYSTERESIS:
        if (!apply_recording_option(c, optarg, recording, why)) return usage_error("extract", why);
        break;
      default:
        return usage_error("extract", option_problem(c, argv));
    }
  }
  if (optind != argc - 1) {
    return usage_error("extract", optind == argc ? "no image named" : "one image at a time");
  }
  const std::string image = argv[optind];

  const int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    report(directory, std::strerror(errno));
    return EXIT_ERROR;
  }
  // The tape itself is never replaced by one of its files.
  std::optional<FileIdentity> tape_file;
  if (struct stat st; ::stat(image.c_str(), &st) == 0) tape_file = {st.st_dev, st.st_ino};
  DirectoryWriter writer(dir_fd, no_clobber, tape_file);
  TapeCatalogue catalogue;
  const TapeScan scan =
      scan_tape(image, phase, catalogue, &writer, recording, verbosity == Verbosity::QUIET);
  ::close(dir_fd);
  if (!scan.error.empty() && writer.outputs().empty()) {
    report(image, scan.error);
    return EXIT_ERROR;
  }
  std::vector<std::string> written;
  for (const DirectoryWriter::Output& output : writer.outputs()) {
    written.push_back(output.failed == nullptr
                          ? output.name
                          : std::string("cannot ") + output.failed + " " + output.name + ": " +
                                output_error_text(output.error));
  }
  if (verbosity == Verbosity::VERBOSE) print_file_lines(stdout, catalogue, &written);
  if (verbosity != Verbosity::QUIET) print_catalogue(stdout, catalogue, scan, &written);
  const bool printed = stdout_ok();
  bool ok = printed && scan.error.empty();
  // The image could not be read to its end: what came before it is written and listed.
  if (!scan.error.empty()) report(image, scan.error);
  const std::string prefix = directory == "." ? "" : directory + "/";
  for (const DirectoryWriter::Output& output : writer.outputs()) {
    if (output.failed == nullptr) continue;
    report(prefix + output.name,
           std::string("cannot ") + output.failed + ": " + output_error_text(output.error));
    ok = false;
  }
  if (!ok) return EXIT_ERROR;
  return catalogue.all_intact() ? EXIT_OK : EXIT_DAMAGED;
}

}  // namespace r38::cli

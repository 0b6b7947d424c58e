// r38 extract: every file on a tape to a directory, as the converter writes them.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio/importer.h"
#include "cli/r38/catalogue_view.h"
#include "cli/r38/common.h"
#include "cli/r38/options.h"
#include "cli/r38/recording.h"
#include "extract/directory_writer.h"

namespace r38::cli {
namespace {

void print_extract_help() {
  std::printf(
      "Usage: r38 extract [OPTION]... TAPE...\n"
      "Write every file on a tape to a file of its own, named and cut exactly as r38dec\n"
      "does, and list them as 'r38 list' does, with the name each was written to. TAPE is a\n"
      "tape image or an audio recording (WAV, FLAC, AIFF and more), told apart by content;\n"
      "- is standard input. With several tapes, or with --tape-directories, each one's\n"
      "files go to a directory of its own in DIR, named after the tape without its\n"
      "extension (stdin for -), made when missing; a name an earlier tape of the run took\n"
      "gets -1, -2 and so on.\n"
      "\n"
      "  -C, --directory=DIR    write into DIR (it must exist) instead of the current directory\n"
      "  -n, --no-clobber       keep existing files: a new one is written as NAME-1.EXT,\n"
      "                         NAME-2.EXT and so on\n"
      "      --tape-directories\n"
      "                         a directory of its own in DIR for a single tape too, as\n"
      "                         for several, so that a batch's layout does not depend on\n"
      "                         how many tapes each run gets\n"
      "%s%s"
      "Recordings:\n"
      "%s"
      "%s%s"
      "\n"
      "An existing file of the same name is replaced unless --no-clobber is given, once the\n"
      "new one is whole. Symbolic links in DIR are never followed, and the tape itself is\n"
      "never replaced.\n"
      "\n"
      "Exit status: 0 every block was read and belongs to an intact file, 1 a file is not\n"
      "intact, a block is damaged, uncertain or lost, a good block belongs to no file (a\n"
      "header was lost), or there is no block at all (what was found is written all the\n"
      "same), 2 a usage error, or the image could not be read or a file could not be written.\n"
      "With several tapes, the worst of theirs; one that cannot be read does not stop the\n"
      "rest.\n",
      PHASE_HELP, COMMON_HELP, RECORDING_OPTIONS_HELP, OLDER_SPELLINGS_HELP, POLARITY_HELP);
}

struct ExtractSettings {
  PhaseChoice phase;
  RecordingOptions recording;
  Verbosity verbosity;
  bool no_clobber;
};

// Extracts the tape named `tape` into the directory `dir_fd`, which reports call `prefix`.
int extract_one(const std::string& tape, int dir_fd, const std::string& prefix,
                const ExtractSettings& settings) {
  const Verbosity verbosity = settings.verbosity;
  // The tape itself is never replaced by one of its files.
  std::optional<FileIdentity> tape_file;
  struct stat st {};
  if (tape == "-" ? ::fstat(STDIN_FILENO, &st) == 0 : ::stat(tape.c_str(), &st) == 0) {
    tape_file = {st.st_dev, st.st_ino};
  }
  DirectoryWriter writer(dir_fd, settings.no_clobber, tape_file);
  // As in `list`: a batch of the catalogue in memory, the rest in a temporary file, so that a
  // tape of millions of blocks takes no more memory than a short one.
  TapeCatalogue catalogue(CatalogueMemory::BOUNDED);
  Progress progress("reading", verbosity == Verbosity::QUIET);
  const TapeScan scan = input::scan_tape(
      tape, tape_options(settings.phase, settings.recording, progress), catalogue, &writer);
  if (!scan.error.empty() && writer.outputs().empty()) {
    report(tape, scan.error);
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
  // The tape could not be read to its end: what came before it is written and listed.
  if (!scan.error.empty()) report(tape, scan.error);
  // Blocks of a recording that could not be read back from their temporary file read as blank
  // ones: what was said of them may be wrong.
  if (scan.imported.blocks.read_failed()) {
    report(tape, audio::BLOCKS_NOT_READ_BACK);
    ok = false;
  }
  for (const DirectoryWriter::Output& output : writer.outputs()) {
    if (output.failed == nullptr) continue;
    report(prefix + output.name,
           std::string("cannot ") + output.failed + ": " + output_error_text(output.error));
    ok = false;
  }
  if (!ok) return EXIT_ERROR;
  if (catalogue.empty()) {
    report_no_tape_signal(tape, scan.louder_channel);
    return EXIT_DAMAGED;
  }
  return catalogue.all_accounted_for() ? EXIT_OK : EXIT_DAMAGED;
}

// Makes `name` in `dir_fd` unless it exists (`made` says whether it was made), and opens it;
// never through a symbolic link. -1 with errno set on failure.
int open_tape_directory(int dir_fd, const std::string& name, bool& made) {
  made = ::mkdirat(dir_fd, name.c_str(), 0777) == 0;
  if (!made && errno != EEXIST) return -1;
  return ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

int run_extract(int argc, char** argv) {
  static const option OPTIONS[] = {
      {"directory", required_argument, nullptr, 'C'},
      NO_CLOBBER_OPTION,
      {"tape-directories", no_argument, nullptr, OPT_TAPE_DIRECTORIES},
      PHASE_OPTION,
      QUIET_OPTION,
      VERBOSE_OPTION,
      HELP_OPTION,
      CHANNEL_OPTION,
      HYSTERESIS_OPTION,
      REPAIR_OPTION,
      POLARITY_OPTION,
      END_OF_OPTIONS,
  };
  ReadOptions read;
  std::string directory = ".";
  bool no_clobber = false;
  bool tape_directories = false;
  if (const int status =
          parse_options("extract", argc, argv, ":C:np:qvh", OPTIONS, print_extract_help,
                        [&](int c, const char* value) {
                          switch (c) {
                            case 'C':
                              directory = value;
                              return OPTION_TAKEN;
                            case 'n':
                              no_clobber = true;
                              return OPTION_TAKEN;
                            case OPT_TAPE_DIRECTORIES:
                              tape_directories = true;
                              return OPTION_TAKEN;
                            default:
                              return read_option("extract", c, value, read);
                          }
                        });
      status != OPTION_TAKEN) {
    return status;
  }
  const auto& [phase, verbosity, json, recording] = read;
  if (optind == argc) return usage_error("extract", "no image named");

  const int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    report(directory, std::strerror(errno));
    return EXIT_ERROR;
  }
  const std::string prefix = directory == "." ? "" : directory + "/";
  const ExtractSettings settings{phase, recording, verbosity, no_clobber};
  // A single tape writes straight into DIR, unless --tape-directories asks for the layout of
  // several.
  if (optind == argc - 1 && !tape_directories) {
    const int status = extract_one(argv[optind], dir_fd, prefix, settings);
    ::close(dir_fd);
    return status;
  }
  // Each tape into a directory of its own, named after it; an unreadable one does not stop the
  // rest.
  int status = EXIT_OK;
  std::set<std::string> taken;
  for (int i = optind; i < argc; ++i) {
    const std::string tape = argv[i];
    const std::string name = name_after_input(tape, "", taken);
    if (verbosity != Verbosity::QUIET)
      print_input_heading(tape + " (into " + prefix + name + ")", i == optind);
    bool made = false;
    const int tape_dir = open_tape_directory(dir_fd, name, made);
    if (tape_dir < 0) {
      report(prefix + name, std::strerror(errno));
      status = EXIT_ERROR;
      continue;
    }
    status = worst_status(status, extract_one(tape, tape_dir, prefix + name + "/", settings));
    ::close(tape_dir);
    // A tape that gave no file leaves no empty directory behind.
    if (made) ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
  }
  ::close(dir_fd);
  return status;
}

}  // namespace r38::cli

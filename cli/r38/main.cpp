// r38: the tape toolkit. Each subcommand lives in a file of its own (cli/r38/<name>.cpp) and is
// listed once in the table below; the options they share are in cli/r38/options.h.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "cli/common/output_file.h"
#include "cli/r38/common.h"
#include "cli/r38/subcommands.h"
#include "posix/allocation.h"

namespace r38::cli {
namespace {

struct Subcommand {
  const char* name;
  const char* summary;
  int (*run)(int argc, char** argv);  // argv[0] is the subcommand's name
};

// Subcommands, in the order `r38 --help` lists them.
constexpr Subcommand SUBCOMMANDS[] = {
    {"build", "write a tape image holding the given files", run_build},
    {"list", "list the files on a tape image or recording", run_list},
    {"extract", "write the files on a tape image or recording to a directory", run_extract},
    {"import", "turn an audio recording of a tape into a tape image", run_import},
    {"export", "play a tape image into an audio file", run_export},
    {"scope", "show why a tape reads badly, as text or a picture", run_scope},
    {"merge", "merge several reads of one tape into one clean image", run_merge},
    {"help", "show this help, or with a command's name that command's", nullptr},
};

void print_help() {
  std::printf(
      "Usage: r38 COMMAND [OPTION]... [ARGUMENT]...\n"
      "Work with cassette tape images and audio recordings of tapes.\n\n"
      "Commands:\n");
  for (const Subcommand& s : SUBCOMMANDS) std::printf("  %-10s %s\n", s.name, s.summary);
  std::printf(
      "\n"
      "Options:\n"
      "  -h, --help     show this help and exit\n"
      "      --version  show the version and exit\n"
      "\n"
      "'r38 COMMAND --help' describes each command. An option means the same in every\n"
      "command that takes it: -p/--phase, -q/--quiet (errors only), -v/--verbose (one line\n"
      "per file), --json, -o/--output, --channel, --hysteresis. A tape named - is standard\n"
      "input, an output named - standard output; list, extract, scope and import take\n"
      "several tapes, and then exit with the worst status of them.\n"
      "\n"
      "Exit status:\n"
      "  0  success\n"
      "  1  the tape holds damaged or incomplete files, or no block at all\n"
      "  2  a usage error, or input or output failed\n");
}

int run(int argc, char** argv) {
  if (argc < 2) {
    print_help();
    return EXIT_ERROR;
  }
  const std::string_view command = argv[1];
  if (command == "help" && argc > 2) {
    // r38 help COMMAND is r38 COMMAND --help.
    for (const Subcommand& s : SUBCOMMANDS) {
      if (s.run == nullptr || argv[2] != std::string_view(s.name)) continue;
      char help[] = "--help";
      char* args[] = {argv[2], help, nullptr};
      return s.run(2, args);
    }
    report(argv[2], "no such command (see 'r38 --help')");
    return EXIT_ERROR;
  }
  if (command == "--help" || command == "-h" || command == "help") {
    print_help();
    return EXIT_OK;
  }
  if (command == "--version") {
    std::printf("r38 %s\n", R38_VERSION);
    return EXIT_OK;
  }
  // An interrupted subcommand leaves no half-written file behind.
  remove_unfinished_files_on_signals();
  for (const Subcommand& s : SUBCOMMANDS) {
    if (s.run != nullptr && command == s.name) return s.run(argc - 1, argv + 1);
  }
  report(command, "no such command (see 'r38 --help')");
  return EXIT_ERROR;
}

}  // namespace
}  // namespace r38::cli

int main(int argc, char** argv) {
  // A write past the file size limit fails with its reason (EFBIG), reported like any failed
  // write, instead of ending the process without a word.
  std::signal(SIGXFSZ, SIG_IGN);
  using namespace r38::cli;
  r38::posix::keep_freed_memory_for_reuse();
  const int status = run(argc, argv);
  // Whatever a command printed, help texts included, must have reached standard output.
  return stdout_ok() ? status : EXIT_ERROR;
}

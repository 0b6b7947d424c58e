// r38 list: what is on a tape, without writing anything.
#include <getopt.h>

#include <cstdio>
#include <string>

#include "cli/r38/catalogue_view.h"
#include "cli/r38/common.h"
#include "cli/r38/options.h"
#include "cli/r38/recording.h"

namespace r38::cli {
namespace {

void print_list_help() {
  // The six %s slots take the shared help texts in order: phase, JSON and common options before
  // the "Recordings:" heading, then the recording options, the older spellings and the polarity
  // help.
  std::printf(
      "Usage: r38 list [OPTION]... TAPE...\n"
      "List the files on a tape without writing anything: name, type, size, machine-language\n"
      "addresses, data blocks, checksum errors, whether the file is intact, incomplete or\n"
      "uncertain, and the image offset of the header block; then stray, damaged, uncertain\n"
      "and lost blocks and a total. TAPE is a tape image or an audio recording (WAV, FLAC,\n"
      "AIFF and more), told apart by content; - is standard input. Several tapes are listed\n"
      "one after another, each headed by its name; with --json, one document per line (JSON\n"
      "Lines).\n"
      "\n"
      "%s%s%s"
      "Recordings:\n"
      "%s"
      "%s%s"
      "\n"
      "Exit status: 0 every block was read and belongs to an intact file, 1 a file is not\n"
      "intact, a block is damaged, uncertain or lost, a good block belongs to no file (a\n"
      "header was lost), or there is no block at all, 2 a usage error or the image could not\n"
      "be read.\n"
      "With several tapes, the worst of theirs; one that cannot be read does not stop the rest.\n",
      PHASE_HELP, JSON_HELP, COMMON_HELP, RECORDING_OPTIONS_HELP, OLDER_SPELLINGS_HELP,
      POLARITY_HELP);
}

// Scans one tape into the catalogue, prints it and returns this tape's exit status; `several`
// changes only the JSON output, adding an error line on failure and being passed on to
// write_catalogue_json.
int list_one(const std::string& tape, PhaseChoice phase, const RecordingOptions& recording,
             Verbosity verbosity, bool json, bool several) {
  // Millions of stray blocks or files are not held in memory: the table and the document are
  // written from a catalogue kept in a temporary file beyond a batch.
  TapeCatalogue catalogue(CatalogueMemory::BOUNDED);
  Progress progress("reading", verbosity == Verbosity::QUIET);
  // scan_tape fills the catalogue as it reads; when the returned scan carries an error, nothing
  // from the catalogue is printed.
  const TapeScan scan = input::scan_tape(tape, tape_options(phase, recording, progress), catalogue);
  if (!scan.error.empty()) {
    report(tape, scan.error);
    if (json && several) print_json_error_line(CATALOGUE_JSON_VERSION, "image", tape, scan.error);
    // An unreadable tape ends here with EXIT_ERROR, but run_list still goes on to the next tape.
    return EXIT_ERROR;
  }
  if (verbosity == Verbosity::VERBOSE) print_file_lines(verbose_stream(json), catalogue);
  if (json) {
    // One document per line with several tapes (JSON Lines), so that a stream stays a stream.
    write_catalogue_json([](const std::string& text) { std::fputs(text.c_str(), stdout); }, tape,
                         catalogue, scan, several);
  } else if (verbosity != Verbosity::QUIET) {
    print_catalogue(stdout, catalogue, scan);
  }
  // Standard output is checked before the tape's own verdict, so a failed write gives EXIT_ERROR
  // whatever the tape held.
  if (!stdout_ok()) return EXIT_ERROR;
  // Checked only after printing, so the blocks that were read are still listed ahead of this
  // error.
  if (scan.imported.blocks.read_failed()) {
    report(tape, audio::BLOCKS_NOT_READ_BACK);
    return EXIT_ERROR;
  }
  // An empty catalogue is a tape with no block at all, which the help counts as status 1; the
  // louder channel is handed to the report.
  if (catalogue.empty()) {
    report_no_tape_signal(tape, scan.louder_channel);
    return EXIT_DAMAGED;
  }
  return catalogue.all_accounted_for() ? EXIT_OK : EXIT_DAMAGED;
}

}  // namespace

int run_list(int argc, char** argv) {
  static const option OPTIONS[] = {
      PHASE_OPTION,   JSON_OPTION,       QUIET_OPTION,  VERBOSE_OPTION,  HELP_OPTION,
      CHANNEL_OPTION, HYSTERESIS_OPTION, REPAIR_OPTION, POLARITY_OPTION, END_OF_OPTIONS,
  };
  ReadOptions read;
  if (const int status = parse_options(
          "list", argc, argv, ":p:qvh", OPTIONS, print_list_help,
          [&](int c, const char* value) { return read_option("list", c, value, read); });
      status != OPTION_TAKEN) {
    return status;
  }
  const auto& [phase, verbosity, json, recording] = read;
  if (optind == argc) return usage_error("list", "no image named");
  // Several tapes are listed one after another; an unreadable one does not stop the rest.
  const bool several = argc - optind > 1;
  int status = EXIT_OK;
  for (int i = optind; i < argc; ++i) {
    const std::string tape = argv[i];
    // Headings only separate text tables; the second argument is true only for the first tape.
    if (several && !json && verbosity != Verbosity::QUIET) print_input_heading(tape, i == optind);
    // worst_status keeps the worst status so far, so one tape at EXIT_ERROR makes the whole run
    // exit 2 while the loop still lists the rest.
    status = worst_status(status, list_one(tape, phase, recording, verbosity, json, several));
  }
  return status;
}

}  // namespace r38::cli

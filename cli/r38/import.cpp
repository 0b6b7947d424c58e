// r38 import: an audio recording of a tape to a tape image.
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "audio/block_survey.h"
#include "audio/importer.h"
#include "cli/common/output_file.h"
#include "cli/common/printable.h"
#include "cli/r38/catalogue_view.h"
#include "cli/r38/common.h"
#include "cli/r38/options.h"
#include "cli/r38/recording.h"
#include "input/tape_scan.h"
#include "posix/io.h"

namespace r38::cli {
namespace {

constexpr char COMMAND[] = "import";

void print_help() {
  std::printf(
      "Usage: r38 import [OPTION]... RECORDING -o IMAGE\n"
      "  or:  r38 import [OPTION]... [-C DIR] [-n] RECORDING...\n"
      "Turn an audio recording of a tape (WAV, FLAC, AIFF and more; 8 to 32-bit or\n"
      "floating-point samples) into a tape image. The speed is found from the signal\n"
      "and followed along the tape. RECORDING - is standard input, read as it comes (a\n"
      "live capture piped in works; its progress is shown in seconds read).\n\n"
      "  -o, --output=IMAGE     the tape image to write; - is standard output (the report\n"
      "                         then goes to standard error)\n"
      "  -C, --directory=DIR    without -o, write each recording's image to DIR/NAME.r38,\n"
      "                         NAME the recording's name without its extension (stdin\n"
      "                         for -; a name an earlier recording took gets -1, -2 and\n"
      "                         so on); the default is the current directory\n"
      "  -n, --no-clobber       keep existing images: a new one is written as NAME-1.r38,\n"
      "                         NAME-2.r38 and so on (without it, an existing image of the\n"
      "                         name is replaced)\n"
      "%s%s%s"
      "Recordings:\n"
      "%s%s%s\n"
      "The image is stored so that it reads in the normal phase, whichever way up the\n"
      "recording was read. Stretches with a damaged block or signal no block was read\n"
      "from are read again with other settings, and -v says which pass read each\n"
      "block. When blocks stay damaged, or none is found, it says what the signal\n"
      "showed.\n\n"
      "A block is good only when its checksum passed and its reading is sure: every\n"
      "byte framed by its stop bits, and no more than one bit decided on a close call\n"
      "(or other readings of it agree and make those bits clear). Otherwise, and for\n"
      "the weaker of two like blocks a few seconds apart (an echo), it is uncertain:\n"
      "its bytes are kept as read, and the report says why. A block heard but not read\n"
      "(a lead-in without a block, or a gap in a file with room for whole blocks) is\n"
      "lost.\n\n"
      "With --repair, a block that failed in every reading is repaired where turning\n"
      "one or two of its least certain decisions makes it pass, and no other such\n"
      "turn passes with other bytes. It is written to the image repaired, but it stays\n"
      "uncertain: the report names the decisions turned, and the status stays 1.\n\n"
      "Exit status: 0 when every block was read and every file is intact (its header,\n"
      "data blocks and end block good), 1 when a block was damaged, uncertain or lost,\n"
      "a file is not intact, a good block lies outside any file, or no block was found\n"
      "at all (the image is written all the same), 2 when no image could be made; with\n"
      "several recordings, the worst of theirs, and one that fails does not stop the\n"
      "rest.\n",
      PHASE_HELP, JSON_HELP, COMMON_HELP, RECORDING_OPTIONS_HELP, OLDER_SPELLINGS_HELP,
      POLARITY_HELP);
}

// The version of the --json document's layout; raised only when a field changes meaning or goes.
constexpr int IMPORT_JSON_VERSION = 2;

// Where the image's damaged blocks lie in the recording.
struct DamagedSpan {
  std::uint64_t offset;
  double seconds, end_seconds;
  double sample;
  std::string why;                  // an uncertain block's doubt
  std::vector<double> repaired_at;  // a repaired block's: the decisions turned, in seconds
};

// The blocks that failed their checksum, or with `uncertain`, those that passed it on too little
// evidence.
std::vector<DamagedSpan> damaged_spans(const audio::ImportResult& result, bool uncertain = false) {
  std::vector<DamagedSpan> spans;
  for (const audio::BlockRead& block : result.blocks) {
    if (!(uncertain ? block.uncertain : block.damaged)) continue;
    spans.push_back({block.offset,
                     block.sample / result.sample_rate,
                     block.end_sample / result.sample_rate,
                     block.sample,
                     audio::doubt_text(block, result.sample_rate),
                     {}});
    for (int i = 0; i < block.changed; ++i) {
      spans.back().repaired_at.push_back(
          (block.sample + block.changed_at[static_cast<std::size_t>(i)]) / result.sample_rate);
    }
  }
  return spans;
}

// A finding of the import in words.
std::string finding_text(const audio::ImportFinding& finding) {
  using Kind = audio::ImportFinding::Kind;
  char text[128];
  switch (finding.kind) {
    case Kind::LEVEL_DROPS: {
      std::snprintf(text, sizeof text, "the level drops by up to %.0f dB %zu time%s, at ",
                    finding.depth_db, finding.count, finding.count == 1 ? "" : "s");
      std::string said = text;
      for (std::size_t i = 0; i < finding.seconds.size(); ++i) {
        said += (i > 0 ? ", " : "") + clock_time(finding.seconds[i]);
      }
      return said + (finding.count > finding.seconds.size() ? ", ..." : "");
    }
    case Kind::OVERLAPPING_CLUSTERS:
      return "the short and long half-cycles overlap: " +
             std::to_string(finding.between * 100 / finding.in_clusters) +
             " % of them lie between the two clusters";
    case Kind::UNSTEADY_SPEED:
      std::snprintf(text, sizeof text, "the speed estimate is unsteady, from %.0f to %.0f baud",
                    finding.slowest_baud, finding.fastest_baud);
      return text;
    case Kind::NO_SYNC_MARK:
      return "half-cycles of a tape signal, but no block's sync mark among them";
  }
  return {};
}

// The same finding's measures, for --json.
nlohmann::ordered_json finding_values(const audio::ImportFinding& finding) {
  using Kind = audio::ImportFinding::Kind;
  switch (finding.kind) {
    case Kind::LEVEL_DROPS:
      return {{"kind", "level_drops"},
              {"count", finding.count},
              {"depth_db", finding.depth_db},
              {"seconds", finding.seconds}};
    case Kind::OVERLAPPING_CLUSTERS:
      return {{"kind", "overlapping_clusters"},
              {"between", finding.between},
              {"in_clusters", finding.in_clusters}};
    case Kind::UNSTEADY_SPEED:
      return {{"kind", "unsteady_speed"},
              {"slowest_baud", finding.slowest_baud},
              {"fastest_baud", finding.fastest_baud}};
    case Kind::NO_SYNC_MARK:
      return {{"kind", "no_sync_mark"}};
  }
  return {};
}

// Writes the import's --json document to `out`. Its block list, one entry for every block of the
// recording, is written entry by entry, so that a long recording's list is never held whole: the
// fields before and after it are dumped as documents of their own and the list put between them,
// laid out as one dump of the whole would lay it out.
void write_import_json(std::FILE* out, const std::string& input, const std::string& output,
                       const audio::Recording& recording, const audio::ImportResult& result,
                       const TapeCatalogue& catalogue, const RecordingOptions& options,
                       PhaseChoice phase, bool one_line) {
  using nlohmann::ordered_json;
  const auto dump = [&](const ordered_json& value) {
    return value.dump(one_line ? -1 : 2, ' ', true, ordered_json::error_handler_t::replace);
  };
  ordered_json doc;
  doc["version"] = IMPORT_JSON_VERSION;
  doc["recording"] = input;
  doc["format"] = recording.format;
  doc["sample_rate"] = recording.sample_rate;
  doc["channel"] = options.channel + 1;
  doc["seconds"] = static_cast<double>(result.samples) / recording.sample_rate;
  doc["baud"] = recording.sample_rate / (4 * result.short_half_cycle);
  doc["phase"] = result.inverted ? "reverse" : "normal";
  doc["phase_automatic"] = phase == PhaseChoice::AUTO;
  doc["hysteresis"] = options.import.slicer.hysteresis;
  doc["repair"] = options.import.repair;
  doc["good_blocks"] = result.good_blocks;
  ordered_json damaged = ordered_json::array();
  for (const DamagedSpan& span : damaged_spans(result)) {
    damaged.push_back({{"offset", span.offset},
                       {"seconds", span.seconds},
                       {"end_seconds", span.end_seconds},
                       {"sample", static_cast<std::int64_t>(std::llround(span.sample))}});
  }
  doc["damaged_blocks"] = std::move(damaged);
  ordered_json uncertain = ordered_json::array();
  for (const DamagedSpan& span : damaged_spans(result, true)) {
    uncertain.push_back({{"offset", span.offset},
                         {"seconds", span.seconds},
                         {"end_seconds", span.end_seconds},
                         {"sample", static_cast<std::int64_t>(std::llround(span.sample))},
                         {"doubt", span.why}});
    if (!span.repaired_at.empty()) uncertain.back()["turned_at"] = span.repaired_at;
  }
  doc["uncertain_blocks"] = std::move(uncertain);
  // The fields so far, without the object's closing brace (and the line break before it).
  std::string head = dump(doc);
  head.erase(head.size() - (one_line ? 1 : 2));
  std::fputs(head.c_str(), out);
  std::fputs(one_line ? ",\"blocks\":[" : ",\n  \"blocks\": [", out);
  bool first = true;
  for (const audio::BlockRead& block : result.blocks) {
    std::string entry = dump(ordered_json{{"seconds", block.sample / result.sample_rate},
                                          {"type", block.type},
                                          {"damaged", block.damaged},
                                          {"read_by", block.read_by},
                                          {"uncertain", block.uncertain}});
    if (!one_line) {
      // Two levels deep: each line of the entry indented by four more spaces.
      for (std::size_t at = entry.find('\n'); at != std::string::npos; at = entry.find('\n', at))
        entry.insert(++at, "    ");
    }
    std::fputs(first ? (one_line ? "" : "\n    ") : (one_line ? "," : ",\n    "), out);
    std::fputs(entry.c_str(), out);
    first = false;
  }
  std::fputs(first || one_line ? "]" : "\n  ]", out);
  doc = ordered_json::object();
  doc["recovered_blocks"] = result.recovered_blocks;
  doc["turned_blocks"] = result.repaired_blocks;
  ordered_json lost = ordered_json::array();
  for (double at : result.lost_blocks) lost.push_back(at / result.sample_rate);
  doc["lost_blocks"] = std::move(lost);
  ordered_json findings = ordered_json::array();
  ordered_json values = ordered_json::array();
  for (const audio::ImportFinding& finding : result.findings) {
    findings.push_back(finding_text(finding));
    values.push_back(finding_values(finding));
  }
  doc["findings"] = std::move(findings);
  doc["finding_values"] = std::move(values);
  doc["files"] = catalogue.file_count();
  doc["complete_files"] = catalogue.complete_files();
  doc["intact_files"] = catalogue.intact_files();
  doc["image"] = output;
  // The fields after the list, without the object's opening brace.
  const std::string tail = dump(doc);
  std::fputs(one_line ? "," : ",\n", out);
  std::fputs(tail.c_str() + (one_line ? 1 : 2), out);
  std::fputs("\n", out);
}

// Copies the image `tape` holds to `file`.
std::string copy_image(input::Tape& tape, SafeOutput& file) {
  std::string why;
  const int fd = tape.image_pass(why);
  if (fd < 0) return why;
  std::vector<char> chunk(1 << 16);
  for (;;) {
    const ssize_t n = posix::read_some(fd, chunk.data(), chunk.size());
    if (n < 0) why = std::string("cannot read back the image made: ") + std::strerror(errno);
    if (n <= 0) break;
    why = file.write(chunk.data(), static_cast<std::size_t>(n));
    if (!why.empty()) break;
  }
  ::close(fd);
  return why;
}

struct ImportRun {
  RecordingOptions options;
  PhaseChoice phase;
  Verbosity verbosity;
  bool json;
  bool several;  // one of several recordings: JSON Lines, a blank line between reports
  bool first = true;
  // Every recording of the run: no image may replace one of them, read or still to be read.
  std::vector<std::string> inputs{};
};

// What the import of `input` into `output` found, as text or JSON, and the status it makes.
int report_import(const std::string& input, const std::string& output, input::Tape& tape,
                  const ImportRun& settings) {
  const Verbosity verbosity = settings.verbosity;
  const bool json = settings.json;
  const audio::Recording& recording = tape.imported()->recording;
  const audio::ImportResult& result = tape.imported()->imported;
  // With the image on standard output (-o -), the report goes to standard error.
  std::FILE* out = verbose_stream(output == "-");
  // What the image holds, as list shows it: a file left incomplete is a loss even where no
  // block was seen to fail.
  TapeCatalogue catalogue(CatalogueMemory::BOUNDED);
  input::scan_tape(tape, catalogue);
  // A file is intact when every block of it passed on evidence beyond its checksum; good blocks
  // outside any file mean a header was lost.
  const bool intact = catalogue.all_accounted_for();
  if (verbosity == Verbosity::VERBOSE) {
    std::FILE* lines = verbose_stream(json || output == "-");
    print_file_lines(lines, catalogue);
    for (const audio::BlockRead& block : result.blocks) {
      std::fprintf(lines, "  block at %9.3f s, type %3d: %s, %s\n",
                   block.sample / recording.sample_rate, block.type,
                   block.damaged       ? "damaged"
                   : block.changed > 0 ? "uncertain, repaired"
                   : block.uncertain   ? "uncertain"
                                       : "good",
                   block.read_by);
    }
  }
  if (json) {
    write_import_json(stdout, input, output, recording, result, catalogue, settings.options,
                      settings.phase, settings.several);
  } else if (verbosity != Verbosity::QUIET) {
    if (!settings.first) std::fputs("\n", out);
    const double seconds = static_cast<double>(result.samples) / recording.sample_rate;
    std::fprintf(out, "recording  %s (%s, %.0f Hz, %s)\n", printable(input).c_str(),
                 recording.format.c_str(), recording.sample_rate, clock_time(seconds).c_str());
    // Without a single block, what the half-cycles suggest is no tape's speed (noise has one).
    if (result.good_blocks + result.uncertain_blocks + result.damaged_blocks == 0) {
      std::fputs("speed      none: no block was read\n", out);
    } else if (result.short_half_cycle > 0) {
      std::fprintf(out, "speed      %.0f baud\n",
                   recording.sample_rate / (4 * result.short_half_cycle));
    }
    std::fprintf(out, "phase      %s%s\n", result.inverted ? "reverse" : "normal",
                 settings.phase == PhaseChoice::AUTO ? " (auto)" : "");
    std::fprintf(out, "blocks     %d good, ", result.good_blocks);
    if (result.uncertain_blocks > 0) std::fprintf(out, "%d uncertain, ", result.uncertain_blocks);
    std::fprintf(out, "%d damaged", result.damaged_blocks);
    if (!result.lost_blocks.empty()) std::fprintf(out, ", %zu lost", result.lost_blocks.size());
    if (result.recovered_blocks > 0)
      std::fprintf(out, " (%d of the good read only by a later pass)", result.recovered_blocks);
    if (result.repaired_blocks > 0)
      std::fprintf(out, " (%d of the uncertain repaired)", result.repaired_blocks);
    std::fprintf(out, "\n");
    if (!intact) {
      std::fprintf(out, "files      %ld of %ld intact, %s (r38 list shows which)\n",
                   catalogue.intact_files(), catalogue.file_count(),
                   counted(catalogue.stray_block_count(), "stray block", "stray blocks").c_str());
    }
    for (const DamagedSpan& span : damaged_spans(result)) {
      std::fprintf(out, "damaged    %s to %s\n", clock_time(span.seconds).c_str(),
                   clock_time(span.end_seconds).c_str());
    }
    for (const DamagedSpan& span : damaged_spans(result, true)) {
      std::fprintf(out, "uncertain  %s to %s: its checksum passed, but %s\n",
                   clock_time(span.seconds).c_str(), clock_time(span.end_seconds).c_str(),
                   span.why.c_str());
    }
    for (double at : result.lost_blocks)
      std::fprintf(out, "lost       a block at %s: heard, but no block read there\n",
                   clock_time(at / recording.sample_rate).c_str());
    for (const audio::ImportFinding& finding : result.findings)
      std::fprintf(out, "seen       %s\n", finding_text(finding).c_str());
    std::fprintf(out, "image      %s\n", printable(output).c_str());
  }
  if (!stdout_ok()) return EXIT_ERROR;
  if (result.blocks.read_failed()) {
    report(input, audio::BLOCKS_NOT_READ_BACK);
    return EXIT_ERROR;
  }
  if (result.good_blocks == 0 && result.damaged_blocks == 0) {
    report_no_tape_signal(input, tape.imported()->louder_channel);
    return EXIT_DAMAGED;
  }
  return result.damaged_blocks > 0 || result.uncertain_blocks > 0 || !result.lost_blocks.empty() ||
                 !intact
             ? EXIT_DAMAGED
             : EXIT_OK;
}

int import_one(const std::string& input, const std::string& output, const ImportRun& settings) {
  // The output is made first, so that an output that cannot be made stops the run before the
  // recording is read.
  SafeOutput file;
  if (const std::string why = file.open(output, settings.inputs, true); !why.empty()) {
    report(output, why);
    return EXIT_ERROR;
  }
  // A regular output file takes the image as it is made, and the report reads it back from
  // there; anything else (standard output, a FIFO, a device) gets it copied from a temporary
  // file once it is whole.
  Progress progress("importing", settings.verbosity == Verbosity::QUIET);
  input::TapeOptions options = tape_options(settings.phase, settings.options, progress);
  options.expect = input::Expect::RECORDING;
  const int read_back = file.read_back();
  if (read_back >= 0) options.image = {file.fd(), read_back};
  int status = EXIT_ERROR;
  input::Tape tape;
  if (const input::Tape::Opened opened = tape.open(input, options);
      opened.failed == input::Tape::Failed::TAPE) {
    report(input, opened.why);
    if (settings.json && settings.several)
      print_json_error_line(IMPORT_JSON_VERSION, "recording", input, opened.why);
  } else {
    // What is left is an output that could not take the image.
    std::string why = opened.why;
    if (why.empty() && read_back < 0) why = copy_image(tape, file);
    if (why.empty()) why = file.commit();
    if (why.empty()) {
      status = report_import(input, output, tape, settings);
    } else {
      report(output == "-" ? "standard output" : output, why);
    }
  }
  if (read_back >= 0) ::close(read_back);
  return status;
}

}  // namespace

int run_import(int argc, char** argv) {
  static const option LONG_OPTIONS[] = {
      OUTPUT_OPTION, DIRECTORY_OPTION, NO_CLOBBER_OPTION, PHASE_OPTION,   JSON_OPTION,
      QUIET_OPTION,  VERBOSE_OPTION,   HELP_OPTION,       CHANNEL_OPTION, HYSTERESIS_OPTION,
      REPAIR_OPTION, POLARITY_OPTION,  END_OF_OPTIONS,
  };
  ReadOptions read;
  std::string output;
  std::string directory;
  bool no_clobber = false;
  if (const int status = parse_options(COMMAND, argc, argv, ":o:C:np:qvh", LONG_OPTIONS, print_help,
                                       [&](int c, const char* value) {
                                         switch (c) {
                                           case 'o':
                                             output = value;
                                             return OPTION_TAKEN;
                                           case 'C':
                                             directory = value;
                                             return OPTION_TAKEN;
                                           case 'n':
                                             no_clobber = true;
                                             return OPTION_TAKEN;
                                           default:
                                             return read_option(COMMAND, c, value, read);
                                         }
                                       });
      status != OPTION_TAKEN) {
    return status;
  }
  const auto& [phase, verbosity, json, options] = read;
  if (optind == argc) return usage_error(COMMAND, "name a recording");
  ImportRun settings{options, phase, verbosity, json, argc - optind > 1};
  settings.inputs.assign(argv + optind, argv + argc);
  if (!output.empty()) {
    if (settings.several) {
      return usage_error(COMMAND, "-o names one image: with several recordings, use -C DIR");
    }
    if (output == "-" && json) {
      return usage_error(COMMAND, "-o - and --json would both write to standard output");
    }
    if (!directory.empty()) return usage_error(COMMAND, "-C and -o both name where to write");
    if (no_clobber) {
      return usage_error(COMMAND, "--no-clobber is for images named after recordings");
    }
    return import_one(argv[optind], output, settings);
  }
  // Without -o, one recording or many alike: each to an image of its own, named after it, in
  // -C's directory; an unreadable one does not stop the rest.
  const std::string prefix = directory.empty() || directory == "." ? "" : directory + "/";
  int status = EXIT_OK;
  std::set<std::string> taken;
  for (int i = optind; i < argc; ++i) {
    const std::string input = argv[i];
    std::string name = prefix + name_after_input(input, ".r38", taken);
    // --no-clobber: the next number free on disk as well as in this run.
    while (no_clobber && std::filesystem::exists(std::filesystem::symlink_status(name)))
      name = prefix + name_after_input(input, ".r38", taken);
    status = worst_status(status, import_one(input, name, settings));
  }
  return status;
}

}  // namespace r38::cli

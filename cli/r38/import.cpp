// r38 import: an audio recording of a tape to a tape image.
#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "audio/block_survey.h"
#include "audio/importer.h"
#include "cli/common/output_file.h"
#include "cli/r38/catalogue_view.h"
#include "cli/r38/common.h"
#include "cli/r38/options.h"
#include "cli/r38/recording.h"
#include "cli/r38/source.h"

namespace r38::cli {
namespace {

constexpr char COMMAND[] = "import";

void print_help() {
  std::printf(
      "Usage: r38 import [OPTION]... RECORDING -o IMAGE\n"
      "Turn an audio recording of a tape (WAV, FLAC, AIFF and more; 8 to 32-bit or\n"
      "floating-point samples) into a tape image. The speed is found from the signal\n"
      "and followed along the tape.\n\n"
      "  -o, --output=IMAGE     the tape image to write\n"
      "%s%s%s"
      "Recordings:\n"
      "%s%s%s\n"
      "The image is stored so that it reads in the normal phase, whichever way up the\n"
      "recording was read. Stretches with a damaged block or signal no block was read\n"
      "from are read again with other settings, and -v says which pass read each\n"
      "block. When blocks stay damaged, or none is found, it says what the signal\n"
      "showed.\n\n"
      "Exit status: 0 when every block read well, 1 when some were damaged or lost or\n"
      "no block was found at all (the image is written all the same), 2 when no image\n"
      "could be made.\n",
      PHASE_HELP, JSON_HELP, COMMON_HELP, RECORDING_OPTIONS_HELP, OLDER_SPELLINGS_HELP,
      POLARITY_HELP);
}

// The version of the --json document's layout; raised only when a field changes meaning or goes.
constexpr int IMPORT_JSON_VERSION = 1;

// Where the image's damaged blocks lie in the recording.
struct DamagedSpan {
  std::uint64_t offset;
  double seconds, end_seconds;
  double sample;
};

std::vector<DamagedSpan> damaged_spans(const audio::ImportResult& result) {
  std::vector<DamagedSpan> spans;
  if (result.damaged_blocks == 0 || result.word_sample.empty()) return spans;
  const auto sample_at = [&](std::uint64_t offset) {
    return result.word_sample[std::min(audio::word_index(offset), result.word_sample.size() - 1)];
  };
  for (const audio::BlockSite& site : audio::survey_blocks(result.image, PHASE_NORMAL)) {
    if (!site.damaged) continue;
    const double sample = sample_at(site.offset);
    spans.push_back({site.offset, sample / result.sample_rate,
                     sample_at(site.end_offset - 2) / result.sample_rate, sample});
  }
  return spans;
}

std::string import_json(const std::string& input, const std::string& output,
                        const audio::Recording& recording, const audio::ImportResult& result,
                        const RecordingOptions& options, PhaseChoice phase) {
  using nlohmann::ordered_json;
  ordered_json doc;
  doc["version"] = IMPORT_JSON_VERSION;
  doc["recording"] = input;
  doc["format"] = recording.format;
  doc["sample_rate"] = recording.sample_rate;
  doc["channel"] = options.channel + 1;
  doc["seconds"] = static_cast<double>(recording.samples.size()) / recording.sample_rate;
  doc["baud"] = recording.sample_rate / (4 * result.short_half_cycle);
  doc["phase"] = result.inverted ? "reverse" : "normal";
  doc["phase_automatic"] = phase == PhaseChoice::AUTO;
  doc["hysteresis"] = options.import.slicer.hysteresis;
  doc["good_blocks"] = result.good_blocks;
  ordered_json damaged = ordered_json::array();
  for (const DamagedSpan& span : damaged_spans(result)) {
    damaged.push_back({{"offset", span.offset},
                       {"seconds", span.seconds},
                       {"end_seconds", span.end_seconds},
                       {"sample", static_cast<std::int64_t>(std::llround(span.sample))}});
  }
  doc["damaged_blocks"] = std::move(damaged);
  ordered_json blocks = ordered_json::array();
  for (const audio::BlockRead& block : result.blocks) {
    blocks.push_back({{"seconds", block.sample / result.sample_rate},
                      {"type", block.type},
                      {"damaged", block.damaged},
                      {"read_by", block.how}});
  }
  doc["blocks"] = std::move(blocks);
  doc["recovered_blocks"] = result.recovered_blocks;
  ordered_json lost = ordered_json::array();
  for (double at : result.lost_blocks) lost.push_back(at / result.sample_rate);
  doc["lost_blocks"] = std::move(lost);
  doc["findings"] = result.findings;
  doc["image"] = output;
  return doc.dump(2, ' ', true, ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace

int run_import(int argc, char** argv) {
  static const option LONG_OPTIONS[] = {
      OUTPUT_OPTION, PHASE_OPTION,   JSON_OPTION,       QUIET_OPTION,    VERBOSE_OPTION,
      HELP_OPTION,   CHANNEL_OPTION, HYSTERESIS_OPTION, POLARITY_OPTION, END_OF_OPTIONS,
  };
  RecordingOptions options;
  PhaseChoice phase = PhaseChoice::AUTO;
  std::string output;
  Verbosity verbosity = Verbosity::NORMAL;
  bool json = false;
  opterr = 0;
  optind = 1;
  int c;
  while ((c = getopt_long(argc, argv, ":o:p:qvh", LONG_OPTIONS, nullptr)) != -1) {
    std::string why;
    switch (c) {
      case 'o':
        output = optarg;
        break;
      case 'p':
      case OPT_POLARITY:
        if (auto choice = phase_option(c, optarg, true, why)) {
          phase = *choice;
        } else {
          return usage_error(COMMAND, why);
        }
        break;
      case OPT_JSON:
        json = true;
        break;
      case 'q':
        verbosity = Verbosity::QUIET;
        break;
      case 'v':
        verbosity = Verbosity::VERBOSE;
        break;
      case 'h':
        print_help();
        return EXIT_OK;
      case OPT_CHANNEL:
      case OPT_HYSTERESIS:
        if (!apply_recording_option(c, optarg, options, why)) return usage_error(COMMAND, why);
        break;
      default:
        return usage_error(COMMAND, option_problem(c, argv));
    }
  }
  if (optind + 1 != argc) return usage_error(COMMAND, "name one recording");
  if (output.empty()) return usage_error(COMMAND, "name the image to write with -o");
  const std::string input = argv[optind];

  // The output is made first, so that an output that cannot be made stops the run before the
  // recording is read.
  SafeOutput file;
  if (const std::string why = file.open(output, {input}); !why.empty()) {
    report(output, why);
    return EXIT_ERROR;
  }
  audio::Recording recording;
  audio::ImportResult result;
  const std::string error = import_file(input, with_phase(options, phase), recording, result,
                                        verbosity == Verbosity::QUIET);
  if (!error.empty()) {
    report(input, error);
    return EXIT_ERROR;
  }
  std::string why = file.write(result.image.data(), result.image.size());
  if (why.empty()) why = file.commit();
  if (!why.empty()) {
    report(output, why);
    return EXIT_ERROR;
  }
  if (verbosity == Verbosity::VERBOSE) {
    TapeCatalogue catalogue;
    scan_image(result.image, PHASE_NORMAL, catalogue);
    print_file_lines(verbose_stream(json), catalogue);
    for (const audio::BlockRead& block : result.blocks) {
      std::fprintf(verbose_stream(json), "  block at %9.3f s, type %3d: %s, %s\n",
                   block.sample / recording.sample_rate, block.type,
                   block.damaged ? "damaged" : "good", block.how.c_str());
    }
  }
  if (json) {
    std::fputs(import_json(input, output, recording, result, options, phase).c_str(), stdout);
  } else if (verbosity != Verbosity::QUIET) {
    const double seconds = static_cast<double>(recording.samples.size()) / recording.sample_rate;
    std::printf("recording  %s (%s, %.0f Hz, %s)\n", input.c_str(), recording.format.c_str(),
                recording.sample_rate, clock_time(seconds).c_str());
    if (result.short_half_cycle > 0) {
      std::printf("speed      %.0f baud\n", recording.sample_rate / (4 * result.short_half_cycle));
    }
    std::printf("phase      %s%s\n", result.inverted ? "reverse" : "normal",
                phase == PhaseChoice::AUTO ? " (auto)" : "");
    std::printf("blocks     %d good, %d damaged", result.good_blocks, result.damaged_blocks);
    if (!result.lost_blocks.empty())
      std::printf(", %zu lost (a lead-in and data heard, no block read)",
                  result.lost_blocks.size());
    if (result.recovered_blocks > 0)
      std::printf(" (%d of the good read only by a later pass)", result.recovered_blocks);
    std::printf("\n");
    for (const DamagedSpan& span : damaged_spans(result)) {
      std::printf("damaged    %s to %s\n", clock_time(span.seconds).c_str(),
                  clock_time(span.end_seconds).c_str());
    }
    for (double at : result.lost_blocks)
      std::printf("lost       a block after the lead-in ending at %.3f s\n",
                  at / recording.sample_rate);
    for (const std::string& finding : result.findings)
      std::printf("seen       %s\n", finding.c_str());
    std::printf("image      %s\n", output.c_str());
  }
  if (!stdout_ok()) return EXIT_ERROR;
  if (result.good_blocks == 0 && result.damaged_blocks == 0) {
    report(input, NO_TAPE_SIGNAL);
    return EXIT_DAMAGED;
  }
  return result.damaged_blocks > 0 || !result.lost_blocks.empty() ? EXIT_DAMAGED : EXIT_OK;
}

}  // namespace r38::cli

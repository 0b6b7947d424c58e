// r38 export: a tape image to audio.
#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "audio/exporter.h"
#include "audio/recording.h"
#include "cli/common/output_file.h"
#include "cli/r38/catalogue_view.h"
#include "cli/r38/common.h"
#include "cli/r38/options.h"
#include "cli/r38/progress.h"
#include "cli/r38/recording.h"
#include "decode/tape_format.h"
#include "input/tape_scan.h"

namespace r38::cli {
namespace {

constexpr char COMMAND[] = "export";
// Prints the usage text; the four %s slots take shared help blocks about phase writing, common
// options, older option spellings and polarity, in that order.
void print_help() {
  std::printf(
      "Usage: r38 export [OPTION]... IMAGE -o AUDIO\n"
      "Play a tape image into an audio file that a machine or an emulator can load; IMAGE -\n"
      "is standard input.\n"
      "The container follows AUDIO's extension: .wav, .rf64, .w64, .flac, .aiff, .au, .caf,\n"
      ".ogg, .opus or .mp3, where the installed sound file library writes it. A .wav file\n"
      "that would pass 4 GiB is written as RF64.\n\n"
      "  -o, --output=AUDIO     the audio file to write; - is standard output, which needs\n"
      "                         --format; a pipe takes .au and .ogg as they are made, and\n"
      "                         the others once whole (made in $TMPDIR first)\n"
      "      --format=EXT       the container, named by its extension (au, wav, flac, ...),\n"
      "                         in place of AUDIO's own\n"
      "      --rate=HZ          sample rate, 8000 to 192000 (default 44100), at least\n"
      "                         5.5 samples a bit cell\n"
      "      --baud=N           bit cells a second, 100 to 20000 (default 1200)\n"
      "      --shape=S          square (default) or sine\n"
      "      --bits=B           8, 16 (default), 24, 32 or float; not for .ogg, .opus, .mp3\n"
      "%s%s%s%s\n"
      "Exit status: 0 the audio was written, 2 a usage error or a file could not be read\n"
      "or written.\n",
      PHASE_WRITE_HELP, COMMON_HELP, OLDER_SPELLINGS_HELP, POLARITY_HELP);
}

}  // namespace

// Parses and checks the options, opens the output before the input, then reads the image twice.
// The first pass counts the samples the container must declare, and the second writes them.
// Returns EXIT_OK, EXIT_ERROR, or whatever status parse_options or usage_error gives.
int run_export(int argc, char** argv) {
  static const option LONG_OPTIONS[] = {
      OUTPUT_OPTION,
      {"rate", required_argument, nullptr, OPT_RATE},
      {"baud", required_argument, nullptr, OPT_BAUD},
      {"shape", required_argument, nullptr, OPT_SHAPE},
      {"bits", required_argument, nullptr, OPT_BITS},
      {"format", required_argument, nullptr, OPT_FORMAT},
      PHASE_OPTION,
      QUIET_OPTION,
      VERBOSE_OPTION,
      HELP_OPTION,
      POLARITY_OPTION,
      END_OF_OPTIONS,
  };
  audio::ExportSettings settings;
  audio::SampleType type = audio::SampleType::AUTOMATIC;
  std::string output;
  std::string container;  // --format
  Verbosity verbosity = Verbosity::NORMAL;
  // Returns OPTION_TAKEN for an option it handles and a usage error's status for a bad value. It
  // returns OPTION_UNKNOWN so that parse_options deals with any other option, such as -h.
  const OptionHandler take = [&](int c, const char* arg) {
    // arg is null for options that take no argument, so value falls back to an empty view rather
    // than being built from a null pointer.
    const std::string_view value = arg ? arg : "";
    switch (c) {
      case 'o':
        output = arg;
        break;
      case OPT_FORMAT:
        container = value;
        // The value is appended to "audio." to build format_name, so it must be a bare extension:
        // "wav" gives "audio.wav", while ".wav" would give "audio..wav".
        if (container.empty() || container.find_first_of("./") != std::string::npos) {
          return usage_error(COMMAND, "--format takes an extension such as au or wav");
        }
        break;
      case 'q':
        verbosity = Verbosity::QUIET;
        break;
      case 'v':
        verbosity = Verbosity::VERBOSE;
        break;
      case OPT_RATE: {
        // parse_number only bounds the top, so the lower limit is checked here; 4000, for example,
        // parses but is then rejected.
        const auto rate = parse_number(value, 192000);
        if (!rate || *rate < 8000) return usage_error(COMMAND, "--rate takes 8000 to 192000");
        settings.sample_rate = *rate;
        break;
      }
      case OPT_BAUD: {
        const auto baud = parse_decimal(value, 100, 20000);
        if (!baud) return usage_error(COMMAND, "--baud takes 100 to 20000");
        settings.baud = *baud;
        break;
      }
      case OPT_SHAPE:
        if (value == "square") {
          settings.shape = audio::Shape::SQUARE;
        } else if (value == "sine") {
          settings.shape = audio::Shape::SINE;
        } else {
          return usage_error(COMMAND, "--shape takes square or sine");
        }
        break;
      case OPT_BITS:
        if (value == "8") {
          type = audio::SampleType::PCM_8;
        } else if (value == "16") {
          type = audio::SampleType::PCM_16;
        } else if (value == "24") {
          type = audio::SampleType::PCM_24;
        } else if (value == "32") {
          type = audio::SampleType::PCM_32;
        } else if (value == "float") {
          type = audio::SampleType::FLOAT;
        } else {
          return usage_error(COMMAND, "--bits takes 8, 16, 24, 32 or float");
        }
        break;
      case 'p':
      case OPT_POLARITY: {
        std::string why;
        // Both -p and --polarity go through phase_option. Only REVERSE sets invert, and since each
        // occurrence overwrites it, the last one given wins.
        const auto choice = phase_option(c, value, false, why);
        if (!choice) return usage_error(COMMAND, why);
        settings.invert = *choice == PhaseChoice::REVERSE;
        break;
      }
      default:
        return OPTION_UNKNOWN;
    }
    return OPTION_TAKEN;
  };
  // The leading ':' in the short-option string makes getopt report a missing argument as ':'
  // instead of printing its own message. Anything other than OPTION_TAKEN is an exit status to
  // return at once.
  if (const int status =
          parse_options(COMMAND, argc, argv, ":o:p:qvh", LONG_OPTIONS, print_help, take);
      status != OPTION_TAKEN) {
    return status;
  }
  // Exactly one operand, the image, must follow the options.
  if (optind + 1 != argc) return usage_error(COMMAND, "name one tape image");
  if (output.empty()) return usage_error(COMMAND, "name the audio file to write with -o");
  // Standard output has no name whose extension could pick the container.
  if (output == "-" && container.empty()) {
    return usage_error(COMMAND,
                       "-o - needs the container named with --format (au, wav, flac, ...)");
  }
  // The name that picks the container: --format's extension, or the output's own.
  const std::string format_name = container.empty() ? output : "audio." + container;
  // This check runs only after all options are read, because it depends on both --rate and --baud,
  // whichever order they were given in.
  if (const double least = audio::least_sample_rate(settings.baud); settings.sample_rate < least) {
    char why[128];
    std::snprintf(why, sizeof why,
                  "--rate %.0f cannot hold a bit cell at %.0f baud: the least rate is %.0f",
                  settings.sample_rate, settings.baud, least);
    return usage_error(COMMAND, why);
  }
  const std::string input = argv[optind];

  // The output is made first, so that reading an image from a FIFO finds it there already and
  // an interrupt at any point has a temporary file to remove.
  SafeOutput file;
  // The input's name is passed so the output is checked against it and cannot replace the image
  // being read.
  std::string why = file.open(output, {input}, true);
  if (!why.empty()) {
    report(output, why);
    return EXIT_ERROR;
  }
  // A first pass finds the length the container must hold before a sample is written; the
  // second writes the samples as it reads the words.
  input::Tape tape;
  input::TapeOptions reading;
  reading.expect = input::Expect::IMAGE;
  if (const input::Tape::Opened opened = tape.open(input, reading); !opened.ok()) {
    report(input, opened.why);
    return EXIT_ERROR;
  }
  // passes() gives a callable that runs the lambda over a fresh reader and returns a read error as
  // text, or an empty string. It is called once for each pass.
  const ImagePasses image = tape.passes();
  std::uint64_t samples = 0;
  // This pass only counts samples, and nothing reaches the output yet.
  why = image([&](ImageReader& reader) { samples = audio::exported_samples(reader, settings); });
  if (!why.empty()) {
    report(input, why);
    return EXIT_ERROR;
  }
  audio::RecordingWriter writer;
  // The output is one channel, and the sample count from the first pass is passed so the
  // container's length can be declared before any sample is written.
  why = writer.open(file.fd(), format_name, settings.sample_rate, type, 1, samples);
  if (!why.empty()) {
    report(output == "-" ? "standard output" : output, why);
    return EXIT_ERROR;
  }
  Progress progress("exporting", verbosity == Verbosity::QUIET);
  const std::uint64_t size = input::image_file_size(input);
  std::string exported;
  // Each chunk is passed to writer.write, whose result is returned to export_image; size feeds the
  // progress callback.
  why = image([&](ImageReader& reader) {
    exported = audio::export_image(
        reader, settings, [&](std::span<const float> chunk) { return writer.write(chunk); },
        progress.callback(), size);
  });
  // Progress is finished and the writer closed before any error is looked at, so both happen even
  // when reading failed.
  progress.finish();
  const std::string closing = writer.close();
  if (!why.empty()) {
    report(input, why);
    return EXIT_ERROR;
  }
  // The first error wins, in this order: the export's own, then closing the writer, then
  // committing the file. commit runs only when nothing before it failed.
  why = exported;
  if (why.empty()) why = closing;
  if (why.empty()) why = file.commit();
  if (!why.empty()) {
    report(output, why);
    return EXIT_ERROR;
  }
  // The verbose listing scans the tape again into a catalogue. It goes to standard error when
  // standard output carries the audio.
  if (verbosity == Verbosity::VERBOSE) {
    TapeCatalogue catalogue(CatalogueMemory::BOUNDED);
    tape.weigh_phase();
    input::scan_tape(tape, catalogue);
    print_file_lines(verbose_stream(output == "-"), catalogue);
    // This catches a failed write of the listing to standard output.
    if (!stdout_ok()) return EXIT_ERROR;
  }
  return EXIT_OK;
}

}  // namespace r38::cli

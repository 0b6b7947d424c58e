/*
 * Turns the options shared by the tape-reading subcommands into ReadOptions, and those into
 * TapeOptions. take_read_option dispatches each getopt code and hands --channel, --hysteresis and
 * --repair on to apply_recording_option. read_option turns that answer into OPTION_UNKNOWN,
 * OPTION_TAKEN or a usage error. tape_options then builds the settings a tape is opened with,
 * wiring a Progress into the import.
 */
#include "cli/r38/recording.h"

#include <cmath>
#include <cstdlib>

#include "cli/r38/common.h"

namespace r38::cli {

const char RECORDING_OPTIONS_HELP[] =
    "      --channel=N        read channel N of a multichannel recording (default 1)\n"
    "      --hysteresis=F     the first pass's hysteresis as a share of the amplitude,\n"
    "                         0.02 to 0.9 (default 0.3): lower follows dull or weak\n"
    "                         signals, higher resists hiss; failing stretches are read\n"
    "                         again with lower thresholds: 0.1 to 0.3 seldom differ\n"
    "      --repair           where a block fails in every reading, turn one or two of\n"
    "                         its least certain bit decisions; keep the block, as\n"
    "                         uncertain and named repaired, only where exactly one\n"
    "                         such reading passes its checksum and stop bits\n";

bool take_read_option(int code, const char* value, ReadOptions& options, std::string& why) {
  switch (code) {
    case 'p':
    case OPT_POLARITY:
      // An unacceptable value leaves options.phase unchanged and still returns true with why set,
      // so read_option reports it as a usage error.
      if (auto choice = phase_option(code, value, true, why)) options.phase = *choice;
      return true;
    case OPT_JSON:
      options.json = true;
      return true;
    case 'q':
      options.verbosity = Verbosity::QUIET;
      return true;
    case 'v':
      options.verbosity = Verbosity::VERBOSE;
      return true;
    case OPT_CHANNEL:
    case OPT_HYSTERESIS:
    case OPT_REPAIR:
      // Its boolean result is dropped; a failure travels in why alone.
      apply_recording_option(code, value, options.recording, why);
      return true;
    default:
      return false;
  }
}

int read_option(std::string_view command, int code, const char* value, ReadOptions& options) {
  std::string why;
  if (!take_read_option(code, value, options, why)) return OPTION_UNKNOWN;
  return why.empty() ? OPTION_TAKEN : usage_error(command, why);
}

input::TapeOptions tape_options(PhaseChoice phase, const RecordingOptions& recording,
                                Progress& progress) {
  input::TapeOptions options;
  options.phase = phase;
  options.recording = recording;
  // The commands walk a recording's blocks in order: those settled wait in a temporary file.
  options.recording.import.settled_in_memory = audio::SETTLED_BLOCKS_IN_MEMORY;
  // The three callbacks forward to the bar, the seconds counter and the clearing of the same
  // Progress.
  options.progress = {[&progress](double share) { progress.update(share); },
                      [&progress](double seconds) { progress.update_seconds(seconds); },
                      [&progress] { progress.finish(); }};
  return options;
}

void report_no_tape_signal(const std::string& tape, int louder_channel) {
  report(tape, NO_TAPE_SIGNAL);
  if (louder_channel < 0) return;
  // The channel is 0-based internally, so louder_channel 1 prints "channel 2" and suggests
  // --channel 2.
  const std::string channel = std::to_string(louder_channel + 1);
  report(tape, "channel " + channel + " holds a far louder signal: try --channel " + channel);
}

std::optional<double> parse_decimal(std::string_view text, double min, double max) {
  // strtod needs a terminated string, hence the copy.
  const std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  // Rejects empty text, trailing characters (as in "0.3x"), infinities and NaN, and anything
  // outside [min, max].
  if (copy.empty() || end != copy.c_str() + copy.size() || !std::isfinite(value) || value < min ||
      value > max) {
    return std::nullopt;
  }
  return value;
}

bool apply_recording_option(int code, const char* value, RecordingOptions& options,
                            std::string& why) {
  // A null value, as for --repair, which takes none, is read as empty text.
  const std::string_view text = value ? value : "";
  switch (code) {
    case OPT_CHANNEL: {
      // parse_number is given 1024 as its bound; zero is refused because channels count from 1,
      // and --channel 1 stores 0.
      const auto n = parse_number(text, 1024);
      if (!n || *n == 0) {
        why = "--channel takes a channel number from 1";
        return false;
      }
      options.channel = static_cast<int>(*n) - 1;
      return true;
    }
    case OPT_HYSTERESIS: {
      const auto h = parse_decimal(text, audio::MIN_HYSTERESIS, audio::MAX_HYSTERESIS);
      if (!h) {
        why = "--hysteresis takes a number from 0.02 to 0.9";
        return false;
      }
      options.import.slicer.hysteresis = *h;
      return true;
    }
    case OPT_REPAIR:
      options.import.repair = true;
      return true;
    default:
      // Reached only when a caller passes a code other than the three above.
      why = "unknown option";
      return false;
  }
}

}  // namespace r38::cli

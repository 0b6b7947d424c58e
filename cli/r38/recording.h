// The options of every r38 subcommand that reads a tape, and what they set.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/r38/options.h"
#include "cli/r38/progress.h"
#include "input/tape.h"

namespace r38::cli {

// How a recording is read: --channel (counted from 1 on the command line), --hysteresis and
// --repair.
using RecordingOptions = input::RecordingSettings;
using input::ImportedTape;

// The lines of --help for --channel, --hysteresis and --repair (options.h), which every subcommand
// that reads a tape takes.
extern const char RECORDING_OPTIONS_HELP[];

// Takes --channel, --hysteresis or --repair. Returns false, with the reason in `why`, when its
// value is not acceptable.
bool apply_recording_option(int code, const char* value, RecordingOptions& options,
                            std::string& why);

// What the options every subcommand that reads a tape shares have set: -p/--phase (and
// --polarity), -q/--quiet, -v/--verbose, --json, --channel, --hysteresis and --repair.
struct ReadOptions {
  PhaseChoice phase = PhaseChoice::AUTO;
  Verbosity verbosity = Verbosity::NORMAL;
  bool json = false;
  RecordingOptions recording;
};

// Takes the option getopt_long returned as `code` (with its `value`) into `options` when it is
// one of those. Returns false when it is not; otherwise true, with the reason in `why` when its
// value is not acceptable. A subcommand gets only the codes its own option table lists.
bool take_read_option(int code, const char* value, ReadOptions& options, std::string& why);

// How a tape is opened as --phase, --channel and --hysteresis say, with `progress` showing the
// import of a recording; it must outlive the opening.
input::TapeOptions tape_options(PhaseChoice phase, const RecordingOptions& recording,
                                Progress& progress);

// The same as an option handler's answer (see parse_options): a usage error of `command` when
// the value is not acceptable.
int read_option(std::string_view command, int code, const char* value, ReadOptions& options);

// Reports that `tape` holds no tape signal (NO_TAPE_SIGNAL), and where another channel of it is
// far louder than the one read (`louder_channel`, 0-based; -1 for none), that --channel reads it.
void report_no_tape_signal(const std::string& tape, int louder_channel);

// A decimal number within [min, max].
std::optional<double> parse_decimal(std::string_view text, double min, double max);

}  // namespace r38::cli

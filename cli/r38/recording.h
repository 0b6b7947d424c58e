// Reading recordings for the r38 subcommands: the options that say how, and the import itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/importer.h"
#include "audio/recording.h"
#include "cli/r38/options.h"

namespace r38::cli {

struct RecordingOptions {
  int channel = 0;  // 0-based; --channel counts from 1
  audio::ImportSettings import;
};

// The lines of --help for --channel and --hysteresis (options.h), which every subcommand that
// reads a tape takes.
extern const char RECORDING_OPTIONS_HELP[];

// Takes --channel or --hysteresis. Returns false, with the reason in `why`, when its value is
// not acceptable.
bool apply_recording_option(int code, const char* value, RecordingOptions& options,
                            std::string& why);

// The options with the import's polarity set from --phase.
RecordingOptions with_phase(RecordingOptions options, PhaseChoice phase);

// What the options every subcommand that reads a tape shares have set: -p/--phase (and
// --polarity), -q/--quiet, -v/--verbose, --json, --channel and --hysteresis.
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

// A decimal number within [min, max].
std::optional<double> parse_decimal(std::string_view text, double min, double max);

enum class TapeKind { IMAGE, RECORDING };

// A tape named on the command line ("-" is standard input), opened once and told apart by
// content from its first bytes: a tape image begins with the magic, anything else is taken for
// a recording. The path is never opened a second time, so a pipe, a FIFO or /dev/stdin reads as
// well as a file. A regular file is read again from its start for every pass; an image that
// cannot be (a pipe) is first copied to an unlinked temporary file in $TMPDIR, and a recording is
// read once, as it comes.
class TapeInput {
 public:
  TapeInput() = default;
  TapeInput(const TapeInput&) = delete;
  TapeInput& operator=(const TapeInput&) = delete;
  ~TapeInput();

  // Opens and sniffs `path`. Returns an empty string or why it cannot be read.
  std::string open(const std::string& path);
  TapeKind kind() const { return kind_; }

  // A descriptor of its own standing on the image's first byte, for one pass over an image
  // (the caller closes it); -1, with the reason in `why`, when it cannot be made.
  int image_pass(std::string& why);
  // The whole image, read into memory. Returns an empty string or why not.
  std::string read_image(std::vector<std::uint8_t>& image);
  // Reads and imports the recording, once, as it comes: the image goes to `sink` as it is made,
  // and `recording` is told the recording's rate, channels and format (not its samples). Returns
  // an empty string or why it could not be read or its image not written; a recording in which
  // the importer finds no tape signal gives an image without blocks.
  std::string import(const RecordingOptions& options, audio::Recording& recording,
                     audio::ImportResult& result, const audio::ImageSink& sink, bool quiet);
  // The same, with the image kept in an unlinked temporary file in $TMPDIR, from which every
  // image_pass() then reads: from here on the recording is read like a tape image.
  std::string import(const RecordingOptions& options, audio::Recording& recording,
                     audio::ImportResult& result, bool quiet);

 private:
  std::string spool();

  int fd_ = -1;
  bool rereadable_ = false;  // a regular file: `start_` can be sought again
  long long start_ = 0;
  std::vector<std::uint8_t> head_;  // what was read to sniff it, when it cannot be read again
  TapeKind kind_ = TapeKind::IMAGE;
};

// Why a tape could not be read, from why its recording could not be: whatever the sound file
// library could not make sense of was no tape image either.
std::string tape_error(std::string recording_error);

// A recording imported for a command, with what the import found.
struct ImportedTape {
  audio::Recording recording;  // its rate, channels and format; no samples are kept
  audio::ImportResult imported;
};

}  // namespace r38::cli

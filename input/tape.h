// The one way every r38 subcommand opens a tape: a tape image or an audio recording, told apart
// by content, a recording imported once into an image, and the phase its image reads with. The
// subcommands parse their options and print; everything between a name on the command line and
// an image to read from its first byte is here.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "audio/importer.h"
#include "audio/recording.h"
#include "decode/image_passes.h"
#include "decode/tape_format.h"
#include "extract/phase_choice.h"
#include "input/tape_input.h"

namespace r38::input {

// How a recording is read: its channel and the import's settings (the polarity aside, which
// the phase asked for sets).
struct RecordingSettings {
  int channel = 0;  // 0-based
  audio::ImportSettings import;
};

// What a tape must be for the command that opens it.
enum class Expect {
  ANY,        // an image or a recording, told apart by content
  IMAGE,      // anything that is no image is refused as such
  RECORDING,  // whatever it holds is read as a recording
};

// Where an imported recording's image is written, and how it is read back: by default an
// unnamed temporary file in $TMPDIR. A caller that writes the image to a regular file of its
// own gives the descriptor it writes with and a second one that reads the same file; both stay
// the caller's.
struct ImageFile {
  int write_fd = -1;
  int read_fd = -1;
};

// Told as a recording is imported: the share of it read, when its length is known, or else
// the seconds of it read so far (a pipe, a live capture).
struct ImportProgress {
  audio::ProgressFn share;
  audio::ProgressFn seconds;
  std::function<void()> done;  // the recording is read; what follows reads the image
};

struct TapeOptions {
  PhaseChoice phase = PhaseChoice::AUTO;
  RecordingSettings recording;
  Expect expect = Expect::ANY;
  ImageFile image;
  ImportProgress progress;
  // Keep a descriptor of a recording standing on its first byte, for a second look at it after
  // the import (Tape::take_recording); a pipe's recording is copied to $TMPDIR for that.
  bool keep_recording = false;
};

// A recording imported for a command, with what the import found.
struct ImportedTape {
  audio::Recording recording;  // its rate, channels and format; no samples are kept
  audio::ImportResult imported;
  // Another channel far louder than the one read (see audio::far_louder_channel), 0-based; -1
  // when there is none.
  int louder_channel = -1;
};

// A tape opened for reading. A recording's image is stored so that it reads in the normal
// phase, whichever way up the import read it.
class Tape {
 public:
  Tape() = default;
  Tape(const Tape&) = delete;
  Tape& operator=(const Tape&) = delete;
  ~Tape();

  // What open() could not do, where the caller tells the cases apart.
  enum class Failed {
    NOTHING,
    TAPE,   // the tape could not be read (or a recording's image not kept): `why` says why
    IMAGE,  // the caller's image file could not be written: `why` is the system's reason
  };
  struct Opened {
    Failed failed = Failed::NOTHING;
    std::string why;
    bool ok() const { return failed == Failed::NOTHING; }
  };

  // Opens the tape at `path` ("-" is standard input) as `options` say. A recording is read once,
  // as it comes, and imported; one in which no tape signal is found gives an image without
  // blocks, which is no failure.
  Opened open(const std::string& path, const TapeOptions& options);

  // Whether it was read as a recording and imported.
  bool from_recording() const { return recording_; }
  // A recording's import and what it found; null for a tape image.
  const ImportedTape* imported() const { return from_recording() ? &imported_ : nullptr; }
  // The same, for a caller that keeps what the import found beyond the tape's life.
  ImportedTape& imported_tape() { return imported_; }

  // The phase the image reads with: --phase's for an image (normal under auto until
  // weigh_phase() chose), always normal for a recording's image.
  Phase phase() const { return phase_; }
  // Under --phase auto, for a tape image: both phases read and weighed (see better_phase), and
  // the better one taken. What each yielded is kept. Returns an empty string or why the image
  // could not be read (the phase stays normal then).
  std::string weigh_phase();
  const PhaseYield& normal_yield() const { return normal_yield_; }
  const PhaseYield& reverse_yield() const { return reverse_yield_; }

  // A descriptor of its own standing on the image's first byte, for one pass over it (the
  // caller closes it); -1, with the reason in `why`, when it cannot be made.
  int image_pass(std::string& why);
  // The passes over the image, each from its first byte; they need the tape to outlive them.
  ImagePasses passes();
  // A recording opened with TapeOptions::keep_recording: a descriptor standing on its first
  // byte, which the caller closes; -1 when none was kept.
  int take_recording();

 private:
  Opened import(const TapeOptions& options);

  TapeInput input_;
  bool recording_ = false;
  int image_ = -1;          // a recording's image, read from its start for each pass
  int recording_again_ = -1;  // see take_recording
  bool own_image_ = false;  // the temporary file is the tape's to close
  Phase phase_ = PHASE_NORMAL;
  PhaseChoice choice_ = PhaseChoice::AUTO;
  PhaseYield normal_yield_;
  PhaseYield reverse_yield_;
  ImportedTape imported_;
};

// The length of the tape image at `path` when known (0 when not).
std::uint64_t image_file_size(const std::string& path);

}  // namespace r38::input

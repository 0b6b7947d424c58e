// Running the recogniser (or any pass that reads blocks) over a tape opened as input/tape.h
// says, with the phase settled and a recording's doubts handed on.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "decode/image_reader.h"
#include "decode/tape_decoder.h"
#include "extract/catalogue.h"
#include "extract/extractor.h"
#include "extract/phase_choice.h"
#include "input/tape.h"

namespace r38::input {

// A tape ready to decode: the decoder over its image and the block buffer the recogniser reads
// header fields from.
class TapeSource {
 public:
  TapeSource(int fd, Phase phase) : fd_(fd), reader_(fd), decoder_(reader_, phase) {}
  // A tape image held in memory, which must outlive the source.
  TapeSource(std::span<const std::uint8_t> image, Phase phase)
      : fd_(-1), reader_(image.data(), image.size()), decoder_(reader_, phase) {}
  ~TapeSource();
  TapeSource(const TapeSource&) = delete;
  TapeSource& operator=(const TapeSource&) = delete;

  // Checks the magic and stands the decoder on the first word. Returns an empty string or why
  // the source holds no tape image.
  std::string start();

  TapeDecoder& decoder() { return decoder_; }
  BlockBuffer& buffer() { return buffer_; }
  ImageReader& reader() { return reader_; }
  // The import that made the image, when the tape is a recording; null for a tape image.
  const audio::ImportResult* imported() const { return imported_; }
  void set_imported(const audio::ImportResult* imported) { imported_ = imported; }

 private:
  const audio::ImportResult* imported_ = nullptr;
  int fd_;
  ImageReader reader_;
  TapeDecoder decoder_;
  BlockBuffer buffer_;
};

struct TapeScan {
  Phase phase = PHASE_NORMAL;   // the phase the catalogue was made with
  bool from_recording = false;  // the tape was an audio recording, imported first
  bool automatic = false;       // chosen by --phase auto
  // What each phase yielded, when auto weighed them.
  PhaseYield normal_yield;
  PhaseYield reverse_yield;
  std::string error;  // why the tape could not be read; empty on success
  // A recording's: what its import found, which places the image's blocks in the recording.
  // Image offsets mean nothing to whoever holds the recording; seconds do.
  audio::ImportResult imported;
  int louder_channel = -1;  // see ImportedTape

  // Where the image offset `offset` lies in the recording, in seconds.
  double seconds_at(std::uint64_t offset) const;
};

// What a recording's import knows of the blocks of the image it made, in the catalogue's terms:
// the offsets of its uncertain blocks, and where each block it heard but did not read lies among
// the blocks it did read.
ReadDoubts read_doubts(const audio::ImportResult& imported);

// One pass over the whole tape: reads the source once.
using TapePass = std::function<void(TapeSource&)>;

// Opens the tape at `path` as `options` say (see Tape::open) and runs `pass` over it once, with
// the phase --phase gives, a recording's import's, or under auto the one the recogniser's
// catalogues of both phases choose (see Tape::weigh_phase).
TapeScan scan_tape_with(const std::string& path, const TapeOptions& options, const TapePass& pass);

// The recogniser over the whole tape, filling `catalogue` and handing every event to `also` as
// well when it is given (it sees a file only after it accepted it). Under auto, `also` sees only
// the pass with the phase chosen.
TapeScan scan_tape(const std::string& path, const TapeOptions& options, TapeCatalogue& catalogue,
                   ExtractorEvents* also = nullptr);

// The recogniser over one pass of a tape already open, with the phase it reads with.
TapeScan scan_tape(Tape& tape, TapeCatalogue& catalogue);

// The same over a tape image held in memory, read with `phase` only.
TapeScan scan_image(std::span<const std::uint8_t> image, Phase phase, TapeCatalogue& catalogue);
// The same over the tape image open as `fd` (read from where it stands; closed afterwards).
TapeScan scan_image(int fd, Phase phase, TapeCatalogue& catalogue);

}  // namespace r38::input

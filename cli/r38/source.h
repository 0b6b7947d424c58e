// Opening a tape for the r38 subcommands that read one, and running the recogniser over it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/r38/options.h"
#include "cli/r38/recording.h"
#include "decode/image_passes.h"
#include "decode/image_reader.h"
#include "decode/tape_decoder.h"
#include "extract/catalogue.h"
#include "extract/extractor.h"
#include "extract/phase_choice.h"

namespace r38::cli {

// A tape ready to decode: the decoder over its signal and the block buffer the recogniser reads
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

  // Where the image offset `offset` lies in the recording, in seconds.
  double seconds_at(std::uint64_t offset) const;
};

// What a recording's import knows of the blocks of the image it made, in the catalogue's terms:
// the offsets of its uncertain blocks, and where each block it heard but did not read lies among
// the blocks it did read.
ReadDoubts read_doubts(const audio::ImportResult& imported);

// Runs the recogniser over the whole tape, filling `catalogue` and handing every event to
// `also` as well when it is given (it sees a file only after it accepted it). Under auto,
// `also` sees only the pass with the phase chosen.
// The tape is a tape image or an audio recording, told apart by content; a recording is
// imported once, as `recording` says and the way up `choice` says (its polarity), with a
// progress bar unless `quiet`.
TapeScan scan_tape(const std::string& path, PhaseChoice choice, TapeCatalogue& catalogue,
                   ExtractorEvents* also = nullptr, const RecordingOptions& recording = {},
                   bool quiet = true);

// The same for any pass over the tape: `pass` reads the source once, with the phase given or,
// under auto, the phase the recogniser's catalogues of both phases choose (see better_phase).
using TapePass = std::function<void(TapeSource&)>;
TapeScan scan_tape_with(const std::string& path, PhaseChoice choice, const TapePass& pass,
                        const RecordingOptions& recording = {}, bool quiet = true);

// The recogniser over one pass of the tape image opened as `input`, with the phase given;
// `imported`, when given, is the import that made it (see read_doubts).
TapeScan scan_input(TapeInput& input, Phase phase, TapeCatalogue& catalogue,
                    const audio::ImportResult* imported = nullptr);

// The same over a tape image held in memory, read with `phase` only.
TapeScan scan_image(std::span<const std::uint8_t> image, Phase phase, TapeCatalogue& catalogue);
// The same over the tape image open as `fd` (read from where it stands; closed afterwards).
TapeScan scan_image(int fd, Phase phase, TapeCatalogue& catalogue);

const char* phase_name(Phase phase);

// The tape image opened as `input`, read from its first byte again for each pass.
ImagePasses image_passes(std::shared_ptr<TapeInput> input);
// The length of the tape image at `path` when known (0 when not).
std::uint64_t image_file_size(const std::string& path);

}  // namespace r38::cli

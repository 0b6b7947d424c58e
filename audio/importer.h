// A recording to a tape image: levels from the slicer, the time scale from the signal's own
// half-cycles, polarity from which reading yields more complete files, then more good blocks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/level_slicer.h"
#include "audio/recording.h"

namespace r38::audio {

enum class Polarity { NORMAL, INVERTED, AUTO };

struct ImportSettings {
  SlicerSettings slicer;
  Polarity polarity = Polarity::AUTO;
};

// The speed of the tape at one point of the recording.
struct SpeedPoint {
  double sample;            // position in the recording
  double short_half_cycle;  // in samples
};

// A block as the import read it, and how.
struct BlockRead {
  double sample;      // where its sync mark begins in the recording
  double end_sample;  // where its checksum ends
  int type;           // the type byte as read
  bool damaged;       // its checksum failed in every pass
  // Which pass read it: "first pass", or the name of the other settings that read it when the
  // first pass could not.
  std::string how;
};

struct ImportResult {
  std::vector<std::uint8_t> image;
  // The recording's sample at which each image word begins; word 0 is the first word after the
  // magic, which the image format requires and which the recording does not hold.
  std::vector<double> word_sample;
  double sample_rate = 0;
  double short_half_cycle = 0;    // over the whole recording, in samples
  std::vector<SpeedPoint> speed;  // along the recording, a few points a second
  bool inverted = false;          // levels were stored inverted
  int good_blocks = 0;
  int damaged_blocks = 0;
  std::vector<BlockRead> blocks;  // every block of the image, in order
  int recovered_blocks = 0;       // good blocks that only a later pass read
  // Lead-ins followed by data-like signal where no block's sync mark was read: blocks lost
  // without even a checksum error (a damaged block can swallow the next one's sync mark).
  std::vector<double> lost_blocks;  // where each lead-in ends, in samples
  // What the signal showed where it read badly: level drops, overlapping clusters, an unsteady
  // speed. Empty when every block read well.
  std::vector<std::string> findings;
};

// The short half-cycle is written as 14 counts and the long one as 28, so the image reads with
// the standard bit decision. Where a stretch between two good blocks holds a damaged block or
// signal that no block was read from, it is read again with other slicer settings (lower
// thresholds, a slower envelope, more smoothing, bare zero crossings), and the reading that
// yields the most good blocks there replaces the first. Returns an empty string, or why no
// image could be made.
std::string import_recording(const Recording& recording, const ImportSettings& settings,
                             ImportResult& result, const ProgressFn& progress = {});

// The image word that `offset` falls in, as an index into ImportResult::word_sample.
inline std::size_t word_index(std::uint64_t offset) {
  return offset < 16 ? 0 : static_cast<std::size_t>((offset - 16) / 2);
}

}  // namespace r38::audio

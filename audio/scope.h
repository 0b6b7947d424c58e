// What a tape's signal looks like, for finding out why it does not read: how its half-cycles
// are spread against the bit decision, how its speed wanders, and where its damaged blocks
// lie.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "audio/importer.h"
#include "audio/level_track.h"
#include "audio/scope_panel.h"
#include "decode/image_passes.h"
#include "decode/tape_format.h"

namespace r38::audio {

// The histograms reach this many counts; their last bin gathers the longer runs.
inline constexpr std::size_t SCOPE_BINS = 64;
// An image holds no time scale; its times are given as if it played at this speed.
inline constexpr double NOMINAL_BAUD = 1200;
// Where the decoder samples a bit, in counts after a rising edge.
inline constexpr double DECISION_COUNT = static_cast<double>(SAMPLE_DELAY) / TICKS_PER_COUNT;

// Damaged blocks are listed up to this many; beyond, they are only counted (damaged_total).
inline constexpr std::size_t SCOPE_DAMAGED_KEPT = 10000;

struct ScopeReport {
  std::vector<std::size_t> high;  // runs stored high, by their length in counts
  std::vector<std::size_t> low;   // runs stored low
  double short_half_cycle = 0;    // centre of the short cluster, in counts
  double long_half_cycle = 0;     // centre of the long cluster, in counts

  // The speed at one point of the tape as a person reads it (the import's SpeedPoint is the
  // same in samples).
  struct BaudPoint {
    double seconds;
    double baud;
  };
  std::vector<BaudPoint> speed;  // along the tape

  struct Damage {
    double seconds;           // where the block begins
    double end_seconds;       // where it ends
    std::int64_t sample;      // where it begins in the recording's samples; -1 for an image
    std::int64_t end_sample;  // where it ends; -1 for an image
    std::uint64_t offset;     // image offset of the block's first word
    int type;                 // the block's type byte as read
    std::string why{};        // a recording's: why it is uncertain, or which reading mended it
    std::string how{};        // a recording's: the reading that made it (see BlockRead::read_by)
  };
  std::vector<Damage> damaged;    // the first SCOPE_DAMAGED_KEPT, in tape order
  std::size_t damaged_total = 0;  // all of them
  // A recording's blocks that passed their checksum on too little evidence (see
  // BlockRead::uncertain): placed as damaged ones are, and kept as many.
  std::vector<Damage> uncertain;
  std::size_t uncertain_total = 0;
  // A recording's good blocks that only a later reading with other settings read, placed and
  // kept as damaged ones are.
  std::vector<Damage> repaired;
  std::size_t repaired_total = 0;
  // A recording's blocks heard but not read (a lead-in followed by data-like signal): where each
  // lead-in ends.
  struct Lost {
    double seconds;
    double sample;
  };
  std::vector<Lost> lost;
  std::vector<LevelPoint> level;  // a recording's; empty for an image, which holds no amplitude
  int good_blocks = 0;            // passed their checksum, and not uncertain
  // The blocks were read with this phase; for a recording, the way up it was imported.
  Phase phase = PHASE_NORMAL;
  double seconds = 0;  // length of the tape

  // A recording's, for a tape image left as they are.
  bool recording = false;
  std::string format;  // the recording's container and sample type
  double sample_rate = 0;

  // Stretches looked at closely (see scope_panel.h); empty unless they were asked for.
  std::vector<ScopePanel> panels;
};

// An image read with the given phase, or with `automatic`, with the phase choose_phase takes;
// times at NOMINAL_BAUD. The image is read in passes (two to choose the phase, one for the
// blocks, one for the words), holding no more of it than a reader's chunk and the speed's
// window. Returns an empty string or why the image could not be read.
std::string scope_image(const ImagePasses& image, Phase phase, bool automatic, ScopeReport& report);
// An imported recording: the histograms of its image, read in one pass, and the times, speed,
// blocks and level (when it was tracked) the import found, in the recording's terms. Returns an
// empty string or why the image could not be read.
std::string scope_recording(const ImportResult& imported, const ImagePasses& image,
                            ScopeReport& report);

}  // namespace r38::audio

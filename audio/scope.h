// What a tape's signal looks like, for finding out why it does not read: how its half-cycles
// are spread against the bit decision, how its speed wanders, and where its damaged blocks
// lie.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "audio/importer.h"
#include "decode/image_passes.h"
#include "decode/tape_format.h"

namespace r38::audio {

// The histograms reach this many counts; their last bin gathers the longer runs.
inline constexpr std::size_t SCOPE_BINS = 64;
// An image holds no time scale; its times are given as if it played at this speed.
inline constexpr double NOMINAL_BAUD = 1200;
// Where the decoder samples a bit, in counts after a rising edge.
inline constexpr double DECISION_COUNT = static_cast<double>(SAMPLE_DELAY) / TICKS_PER_COUNT;

// A recording's level is taken over slices this long: several half-cycles of any usable speed,
// and short enough that a dropout of a few tens of milliseconds empties whole slices.
inline constexpr double LEVEL_SLICE_SECONDS = 0.005;
// Damaged blocks are listed up to this many; beyond, they are only counted (damaged_total).
inline constexpr std::size_t SCOPE_DAMAGED_KEPT = 10000;
// The level along a recording is kept in at most this many points, however long it is.
inline constexpr std::size_t LEVEL_POINTS = 1024;

// A stretch of a recording: the quietest and the loudest of its slices' levels, in dB of full
// scale. A slice's level is half its peak-to-peak swing, so an offset does not count.
struct LevelPoint {
  double seconds;      // where the stretch begins
  double quietest_db;  // a dropout shows here
  double loudest_db;
};

// Follows the level along a recording fed to it in pieces. Its memory does not grow with the
// recording: when the points are full, neighbours merge pairwise and each stands for twice as
// many slices.
class LevelTrack {
 public:
  explicit LevelTrack(double sample_rate);
  void add(std::span<const float> samples);
  // The points so far, a slice left unfinished at the end included.
  std::vector<LevelPoint> points() const;

 private:
  struct Span {
    float quietest;
    float loudest;
  };
  void finish_slice();
  void finish_point();

  double sample_rate_;
  std::size_t slice_samples_;
  std::size_t slices_per_point_ = 1;
  std::vector<Span> points_;
  // The slice being read, and the point being filled.
  std::size_t in_slice_ = 0;
  float slice_low_ = 0, slice_high_ = 0;
  std::size_t slices_in_point_ = 0;
  Span point_{};
};

struct ScopeReport {
  std::vector<std::size_t> high;  // runs stored high, by their length in counts
  std::vector<std::size_t> low;   // runs stored low
  double short_half_cycle = 0;    // centre of the short cluster, in counts
  double long_half_cycle = 0;     // centre of the long cluster, in counts

  struct SpeedPoint {
    double seconds;
    double baud;
  };
  std::vector<SpeedPoint> speed;  // along the tape

  struct Damage {
    double seconds;           // where the block begins
    double end_seconds;       // where it ends
    std::int64_t sample;      // where it begins in the recording's samples; -1 for an image
    std::int64_t end_sample;  // where it ends; -1 for an image
    std::uint64_t offset;     // image offset of the block's first word
    int type;                 // the block's type byte as read
  };
  std::vector<Damage> damaged;    // the first SCOPE_DAMAGED_KEPT, in tape order
  std::size_t damaged_total = 0;  // all of them
  std::vector<LevelPoint> level;  // a recording's; empty for an image, which holds no amplitude
  int good_blocks = 0;
  Phase phase = PHASE_NORMAL;  // the blocks were read with this phase
  double seconds = 0;          // length of the tape
};

// An image read with the given phase, or with `automatic`, with the phase choose_phase takes;
// times at NOMINAL_BAUD.
ScopeReport scope_image(std::span<const std::uint8_t> image, Phase phase, bool automatic);
// The same for an image read in passes (two to choose the phase, one for the blocks, one for
// the words), holding no more of it than a reader's chunk and the speed's window. Returns an
// empty string or why the image could not be read.
std::string scope_image(const ImagePasses& image, Phase phase, bool automatic, ScopeReport& report);
// An imported recording: the image's histograms, times and speed in the recording's terms, and
// the level of its `samples`.
ScopeReport scope_recording(const ImportResult& imported, std::span<const float> samples);

}  // namespace r38::audio

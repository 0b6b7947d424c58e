// A recording's level along its length, kept in a fixed number of points however long it is.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace r38::audio {

// A recording's level is taken over slices this long: several half-cycles of any usable speed,
// and short enough that a dropout of a few tens of milliseconds empties whole slices.
inline constexpr double LEVEL_SLICE_SECONDS = 0.005;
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

}  // namespace r38::audio

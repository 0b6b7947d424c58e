/*
 * Measures a recording fed in pieces, sample by sample. Each slice of about 5 ms gets a level of
 * half its peak-to-peak swing. Slices are folded into points that keep the quietest and loudest
 * slice level. When LEVEL_POINTS points are full, halve_points merges neighbours and each later
 * point spans twice the slices.
 */
#include "audio/level_track.h"

#include <algorithm>
#include <cmath>

#include "audio/point_track.h"

namespace r38::audio {

LevelTrack::LevelTrack(double sample_rate)
    : sample_rate_(sample_rate),
      slice_samples_(std::max<std::size_t>(
          1, static_cast<std::size_t>(std::lround(sample_rate * LEVEL_SLICE_SECONDS)))) {
  points_.reserve(LEVEL_POINTS);
}

void LevelTrack::add(std::span<const float> samples) {
  for (float v : samples) {
    if (in_slice_ == 0) {
      slice_low_ = slice_high_ = v;
    } else {
      slice_low_ = std::min(slice_low_, v);
      slice_high_ = std::max(slice_high_, v);
    }
    if (++in_slice_ == slice_samples_) finish_slice();
  }
}

void LevelTrack::finish_slice() {
  const float level = (slice_high_ - slice_low_) / 2;
  in_slice_ = 0;
  if (slices_in_point_ == 0) {
    point_ = {level, level};
  } else {
    point_ = {std::min(point_.quietest, level), std::max(point_.loudest, level)};
  }
  // After each halving, new points must gather twice as many slices to match the merged ones.
  if (++slices_in_point_ == slices_per_point_) finish_point();
}

void LevelTrack::finish_point() {
  slices_in_point_ = 0;
  points_.push_back(point_);
  if (points_.size() < LEVEL_POINTS) return;
  halve_points(points_, [](const Span& a, const Span& b) {
    return Span{std::min(a.quietest, b.quietest), std::max(a.loudest, b.loudest)};
  });
  slices_per_point_ *= 2;
}

std::vector<LevelPoint> LevelTrack::points() const {
  // The slice and the point left unfinished at the end count as they stand.
  LevelTrack all = *this;
  if (all.in_slice_ > 0) all.finish_slice();
  if (all.slices_in_point_ > 0) all.finish_point();
  // Silence is drawn at -100 dB rather than at minus infinity.
  const auto db = [](float level) { return 20 * std::log10(std::max(level, 1e-5f)); };
  const double seconds_per_point =
      static_cast<double>(all.slice_samples_ * all.slices_per_point_) / all.sample_rate_;
  std::vector<LevelPoint> points;
  points.reserve(all.points_.size());
  for (std::size_t i = 0; i < all.points_.size(); ++i) {
    points.push_back({static_cast<double>(i) * seconds_per_point, db(all.points_[i].quietest),
                      db(all.points_[i].loudest)});
  }
  return points;
}

}  // namespace r38::audio

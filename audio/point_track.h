// Tracks along a recording or a tape (its speed, its level) kept in a bounded number of points
// however long it is: when a track is full, neighbouring points become one, which stands for
// twice as much of the tape, and points are taken half as often from then on.
#pragma once

#include <cstddef>
#include <vector>

namespace r38::audio {

// Each pair of neighbours in `points` becomes merge(first, second); a last point without a
// neighbour stays as it is.
template <typename Point, typename Merge>
void halve_points(std::vector<Point>& points, Merge merge) {
  const std::size_t pairs = points.size() / 2;
  for (std::size_t i = 0; i < pairs; ++i) points[i] = merge(points[2 * i], points[2 * i + 1]);
  if (points.size() % 2 != 0) points[pairs] = points.back();
  points.resize((points.size() + 1) / 2);
}

// The merge of points that are samples of a track: the first of the two stays.
template <typename Point>
Point first_of(const Point& first, const Point&) {
  return first;
}

}  // namespace r38::audio

// The time scale of a tape signal, found from the signal itself: the lengths of its
// half-cycles fall into a short cluster (the halves of a 1 bit's cycles) and a long one, twice
// as long (the halves of a 0 bit's cycle).
#pragma once

#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include "audio/level_slicer.h"

namespace r38::audio {

// How a run stands against the short half-cycle `u` in force where it lies (a long half-cycle is
// 2u). These are the rules of the whole import; where a piece of it judges otherwise on purpose,
// it says so beside its own numbers.
//
// Runs more than this many times the short half-cycle belong to neither cluster: silence,
// dropouts, the gaps between files.
inline constexpr double OUTLIER_FACTOR = 3.0;
// Short and long half-cycles are told apart at this many short half-cycles.
inline constexpr double SHORT_LONG_SPLIT = 1.5;
// A run is long: past the split, and no outlier.
inline bool long_half_cycle(double length, double u) {
  return length > SHORT_LONG_SPLIT * u && length < OUTLIER_FACTOR * u;
}
// A run lies within a quarter of the half-cycle `centre` (u, or 2u passed as such): a clear
// member of that cluster.
inline constexpr double CLUSTER_REACH = 0.25;
inline bool near_cluster(double length, double centre) {
  return std::abs(length - centre) < CLUSTER_REACH * centre;
}
// A run lies between the clusters, well clear of both: from 1.3 to 1.7 short half-cycles.
inline bool between_clusters(double length, double u) {
  return (length > 1.3 * u) & (length < 1.7 * u);
}

// The short half-cycle length, in the unit of `lengths`, that best explains them: the value u
// for which the most lengths lie near u or near 2u, refined as their mean. 0 when no length
// is positive.
double find_short_half_cycle(std::span<const double> lengths);

// The short half-cycle length in force at each run, following slow changes of speed along the
// tape (worn belts, a stretched tape) of up to 20 % either way of `initial`, the whole tape's.
// Each run is classed short or long against the local estimate, and only runs within 25 % of
// their cluster move it; the estimate is smoothed forwards and backwards, so it does not lag
// behind. `smoothing` is the number of runs over which a change is followed.
//
// Under Tracking::LEAD_INS only the short half-cycles of lead-ins move it (those with at least
// ANCHOR_RUNS short ones before them in a row), and it holds through the data between them: a
// band limit or a tilted head moves the half-cycles on either side of a change between short and
// long ones (each by the same time the other way), which draws an estimate that follows every
// run away from the tape's speed, while a lead-in's pure tone keeps its length.
enum class Tracking { ALL_RUNS, LEAD_INS };
inline constexpr std::size_t ANCHOR_RUNS = 16;
inline constexpr double SPEED_SMOOTHING_RUNS = 128;
std::vector<float> track_short_half_cycle(std::span<const double> lengths, double initial,
                                          double smoothing = SPEED_SMOOTHING_RUNS,
                                          Tracking tracking = Tracking::ALL_RUNS);

// The bin of find_short_half_cycle()'s logarithmic scale that a length falls into, -1 outside
// them: from a table, as the search finds it, and by the logarithm that defines the bins. The
// two must agree for every length; they are given here so that a test can hold them to it.
int length_bin(double length);
int length_bin_by_log(double length);

// A lead-in is a long row of short half-cycles all alike; hiss or noise in a pause never makes
// one this long, nor does data (bytes of 0xFF framed back to back make 40 in a row).
inline constexpr std::size_t LEAD_IN_ROW = 96;

// The short half-cycle that the lead-ins among `lengths` tell, where it differs from `unit` (the
// estimate from every run) by more than CLUSTER_REACH; otherwise `unit`. Where a window is
// mostly noise (a long pause of hiss before or after a file, which slices into many times more
// runs than the file does), the most lengths lie near the noise's, and only the rows of a
// lead-in still tell the tape's speed. Of rows of different lengths, the one that the most
// rows' half-cycles agree with is taken; a row that agrees with `unit` keeps it.
double lead_in_half_cycle(std::span<const double> lengths, double unit);

// The tape's short half-cycle among `lengths` with nothing known of its speed yet:
// find_short_half_cycle(), unless the lead-ins tell otherwise (then refined near theirs).
double find_tape_half_cycle(std::span<const double> lengths);

// The short half-cycle of lengths known to lie near `unit`: the mean of those within a quarter
// of it or of twice it (the long ones counting half), and again within an eighth. 0 when none
// does. Unlike find_short_half_cycle()'s own refinement, whose reach is a ratio (from u / 1.25 to
// 1.25 u), the reach here is a share of u either way: each keeps the figures it was measured by.
double short_half_cycle_near(std::span<const double> lengths, double unit);

// The lengths of the runs from sample `from` of `samples` on, no more than `max_runs`, for a
// first estimate of the speed: over a long stretch, a second out of every four tells it as well
// as the whole, at a quarter of the cost.
std::vector<double> first_lengths(std::span<const float> samples, double sample_rate,
                                  std::size_t from, SlicerSettings settings, std::size_t max_runs);

}  // namespace r38::audio

#include "audio/speed.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

namespace r38::audio {
namespace {

// Lengths are binned on a logarithmic scale, 1 % per bin, from MIN_LENGTH upwards.
constexpr double MIN_LENGTH = 0.25;
constexpr double BIN_RATIO = 1.01;
constexpr int BINS = 2000;  // up to about 100,000 times MIN_LENGTH
// A run counts for a cluster within 25 % of its centre: the bins from centre / TOLERANCE to
// centre * TOLERANCE. The ratio, not CLUSTER_REACH's share either way, is what the bins and the
// refinement below were measured with.
constexpr double TOLERANCE = 1.25;
// Along the tape, the speed follows changes up to 20 % either way of its overall estimate.
constexpr double TRACKING_RANGE = 1.2;
// A first estimate of the speed reads a whole stretch up to SPEED_WHOLE_UP_TO_SECONDS long, and of
// a longer one a part of SPEED_PART_SECONDS out of every SPEED_PART_EVERY_SECONDS.
constexpr double SPEED_PART_SECONDS = 1;
constexpr double SPEED_PART_EVERY_SECONDS = 4;
constexpr double SPEED_WHOLE_UP_TO_SECONDS = 16;
// An estimate that follows changes over `smoothing` runs keeps (1 - 1 / smoothing)^(k smoothing),
// about e^-k, of where it began after k runs of the tape's signal times that many: at 64, less
// than a double can hold.
constexpr double SETTLING_SPANS = 64;

// The bin by its definition, a logarithm; bin_of() finds the same bin from a table.
int bin_by_log(double length) {
  return static_cast<int>(std::log(length / MIN_LENGTH) / std::log(BIN_RATIO));
}

double bin_centre(int bin) {
  return MIN_LENGTH * std::pow(BIN_RATIO, bin + 0.5);
}

// The tables are worked out once, by the same arithmetic as the bins themselves, so that a
// length falls into the same bin whichever way it is found.
struct Bins {
  // The least length in each bin, and past the last one: bin b holds edge[b] <= length <
  // edge[b + 1]. Each edge is found near its exact value by stepping one representable length
  // at a time to where the logarithm's bin changes.
  std::array<double, BINS + 1> edge;
  // The bin of the least length in each cell of lengths that share their exponent and the top
  // CELL_BITS bits of their mantissa. A cell is less wide than a bin (2^-CELL_BITS against
  // 1 %), so a length lies in its cell's bin or the next.
  static constexpr int CELL_BITS = 8;
  static constexpr int CELL_SHIFT = std::numeric_limits<double>::digits - 1 - CELL_BITS;
  std::uint64_t first_cell;
  std::vector<std::uint16_t> cell_bin;
  // The centre of each bin, and the bins within TOLERANCE of it and of twice it.
  std::array<double, BINS> centre;
  struct Range {
    int from = 1, to = 0;  // [from, to], empty unless set
  };
  std::array<Range, BINS> near;
  std::array<Range, BINS> near_twice;

  static std::uint64_t cell_of(double length) {
    return std::bit_cast<std::uint64_t>(length) >> CELL_SHIFT;
  }

  Bins() {
    edge[0] = MIN_LENGTH;
    for (int b = 1; b <= BINS; ++b) {
      double at = MIN_LENGTH * std::pow(BIN_RATIO, b);
      while (bin_by_log(at) >= b) at = std::nextafter(at, 0.0);
      while (bin_by_log(at) < b) at = std::nextafter(at, HUGE_VAL);
      edge[b] = at;
    }
    first_cell = cell_of(MIN_LENGTH);
    cell_bin.resize(cell_of(edge[BINS]) - first_cell + 1);
    int b = 0;
    for (std::size_t c = 0; c < cell_bin.size(); ++c) {
      const double least = std::bit_cast<double>((first_cell + c) << CELL_SHIFT);
      while (b < BINS && edge[b + 1] <= least) ++b;
      cell_bin[c] = static_cast<std::uint16_t>(b);
    }
    // The bins that count as near each centre and near twice it, found as the logarithm finds
    // them; a range that lies beyond the bins stays empty.
    const double scale = std::log(BIN_RATIO);
    for (int b = 0; b < BINS; ++b) {
      centre[b] = bin_centre(b);
      for (int times = 1; times <= 2; ++times) {
        const double c = times * centre[b];
        const double lo = std::floor(std::log(c / TOLERANCE / MIN_LENGTH) / scale);
        const double hi = std::floor(std::log(c * TOLERANCE / MIN_LENGTH) / scale);
        Range& range = times == 1 ? near[b] : near_twice[b];
        if (hi < 0 || lo >= BINS) continue;
        range.from = static_cast<int>(std::max(0.0, lo));
        range.to = static_cast<int>(std::min<double>(BINS - 1, hi));
      }
    }
  }
};

const Bins& bins() {
  static const Bins tables;
  return tables;
}

// The bin a length falls into, or -1 outside them.
int bin_of(const Bins& tables, double length) {
  if (!(length >= MIN_LENGTH) || !(length < tables.edge[BINS])) return -1;
  int bin = tables.cell_bin[Bins::cell_of(length) - tables.first_cell];
  bin += length >= tables.edge[bin + 1];
  return bin;
}

}  // namespace

int length_bin(double length) {
  return bin_of(bins(), length);
}

int length_bin_by_log(double length) {
  if (!(length >= MIN_LENGTH) || !(length < HUGE_VAL)) return -1;
  const int bin = bin_by_log(std::min(length, MIN_LENGTH * std::pow(BIN_RATIO, 2 * BINS)));
  return bin < BINS ? bin : -1;
}

double find_short_half_cycle(std::span<const double> lengths) {
  const Bins& tables = bins();
  // Runs in a row mostly fall into the same few bins, and each count would wait for the one
  // before it; counted in turns into four tables, they need not. The counts are whole numbers
  // and add up exactly.
  constexpr std::size_t TABLES = 4;
  std::vector<std::uint32_t> counts(TABLES * BINS, 0);
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    const int bin = bin_of(tables, lengths[i]);
    if (bin >= 0) counts[i % TABLES * BINS + static_cast<std::size_t>(bin)] += 1;
  }
  std::vector<double> cumulative(BINS + 1, 0);
  for (int i = 0; i < BINS; ++i) {
    std::size_t count = 0;
    for (std::size_t table = 0; table < TABLES; ++table) count += counts[table * BINS + i];
    cumulative[i + 1] = cumulative[i] + static_cast<double>(count);
  }
  // Runs within TOLERANCE of a centre, by whole bins.
  const auto sum_near = [&](const Bins::Range& range) {
    if (range.from > range.to) return 0.0;
    return cumulative[range.to + 1] - cumulative[range.from];
  };
  // A tape always holds more 1 bits than nothing but 0 bits (stop bits, lead-ins), so a short
  // cluster is weighted a little higher: a signal of short cycles alone is read as such, not as
  // long cycles at double speed.
  double best_score = 0;
  double best = 0;
  for (int bin = 0; bin < BINS; ++bin) {
    const double u = tables.centre[bin];
    const double score = 1.01 * sum_near(tables.near[bin]) + sum_near(tables.near_twice[bin]);
    if (score > best_score) {
      best_score = score;
      best = u;
    }
  }
  if (best == 0) return 0;
  // The mean of the runs near either cluster, once within TOLERANCE of the best bin and again
  // within half of it, so that runs scattered about (noise in a pause) pull it less.
  // Without branches: whether a run is short or long is as good as random. A run of neither adds
  // +0, which leaves the sum as it was, and the weights are whole numbers.
  const auto refine = [&](double u, double tolerance) {
    const double short_from = u / tolerance, short_to = u * tolerance;
    const double long_from = 2 * u / tolerance, long_to = 2 * u * tolerance;
    double total = 0;
    std::uint64_t weight = 0;
    for (double length : lengths) {
      const bool is_short = length >= short_from && length <= short_to;
      const bool is_long = !is_short && length >= long_from && length <= long_to;
      const std::uint64_t keep = std::uint64_t{0} - (is_short | is_long);  // all ones or none
      total += std::bit_cast<double>(std::bit_cast<std::uint64_t>(length) & keep);
      weight += is_short + 2 * is_long;
    }
    return weight > 0 ? total / static_cast<double>(weight) : u;
  };
  return refine(refine(best, TOLERANCE), 1 + (TOLERANCE - 1) / 2);
}

namespace {

// A sudden change of speed (a motor slowing at once, a splice between two recordings) moves
// every run out of its cluster at once, where the estimate follows only runs near one. Where
// more than half of the last RELOCK_RUNS runs lay in neither cluster, and nearly all of them
// (RELOCK_FIT) lie near the clusters of one other short half-cycle, the estimate moves there at
// once, and follows on from there. Noise in a pause slices into runs of every length, which no
// one short half-cycle explains; after a look that finds none, the next waits as many runs.
constexpr std::size_t RELOCK_RUNS = 64;
constexpr std::size_t RELOCK_FIT = 58;
// Near, for that: within a tenth of the cluster's centre, where its clusters reach a quarter
// either way and two of them, side by side, would cover most lengths a garbled signal slices
// into.
constexpr double RELOCK_REACH = 0.1;
// A short half-cycle found so is taken within this factor of the whole tape's either way.
constexpr double RELOCK_RANGE = 2;
// Where a sudden change was followed, and the estimates followed forwards and backwards
// disagree by more than this share (one of them has moved across it, the other not yet), each
// run takes the one whose clusters it lies near, rather than their mean.
constexpr double DISAGREE = 0.15;

// The tracking mode is a template parameter, so that the follower every import's first pass
// runs keeps the code it was measured with (shaped for the compiler's output: re-measure after
// an upgrade).
template <Tracking TRACKING>
class Follower {
 public:
  // Follows from `start`, within TRACKING_RANGE of the whole tape's `initial`.
  Follower(double initial, double start, double alpha) : initial_(initial), alpha_(alpha) {
    centre(initial);
    u_ = start;
  }

  double u() const { return u_; }
  // Whether the estimate moved at once somewhere (see relock()).
  bool relocked() const { return relocked_; }

  void step(double length) {
    const double seen = observe(length, u_);
    const bool near = near_cluster(seen, u_);
    bool follow = near;
    if constexpr (TRACKING == Tracking::LEAD_INS) {
      shorts_ = near && length < SHORT_LONG_SPLIT * u_ ? shorts_ + 1 : 0;
      follow = shorts_ > ANCHOR_RUNS;
    }
    if (follow) {
      // std::clamp spelt out as branches: the estimate hardly ever reaches a limit, and a branch
      // that is foreseen keeps the limits out of the chain of steps, which each wait for the
      // one before.
      const double next = u_ + alpha_ * (seen - u_);
      if (next < lowest_) [[unlikely]] {
        u_ = lowest_;
      } else if (highest_ < next) [[unlikely]] {
        u_ = highest_;
      } else {
        u_ = next;
      }
    }
    recent_[filled_] = length;
    missed_ += !near;
    if (++filled_ < RELOCK_RUNS) return;
    if (2 * missed_ > RELOCK_RUNS) [[unlikely]]
      relock();
    filled_ = 0;
    missed_ = 0;
  }

 private:
  static double observe(double length, double u) {
    if (length < SHORT_LONG_SPLIT * u) return length;
    if (length < OUTLIER_FACTOR * u) return length / 2;
    return 0.0;
  }

  // The estimate follows slow changes within TRACKING_RANGE of where it last settled.
  void centre(double u) {
    u_ = u;
    lowest_ = u / TRACKING_RANGE;
    highest_ = u * TRACKING_RANGE;
  }

  void relock() {
    const double u = find_short_half_cycle(recent_);
    // A change the estimate could follow by itself is no sudden one.
    if (near_cluster(u, u_) || !(u > initial_ / RELOCK_RANGE && u < initial_ * RELOCK_RANGE))
      return;
    std::size_t fit = 0;
    for (double length : recent_)
      fit += std::abs(length - u) < RELOCK_REACH * u ||
             std::abs(length - 2 * u) < RELOCK_REACH * 2 * u;
    if (fit >= RELOCK_FIT) {
      centre(u);
      relocked_ = true;
    }
  }

  double initial_;
  double alpha_;
  double u_ = 0, lowest_ = 0, highest_ = 0;
  std::array<double, RELOCK_RUNS> recent_{};
  std::size_t filled_ = 0;
  std::size_t missed_ = 0;
  bool relocked_ = false;
  std::size_t shorts_ = 0;  // short runs in a row, up to this one
};

// How far `length` lies from the nearer cluster of `u`, as a share of that cluster's centre.
double off_cluster(double length, double u) {
  return std::min(std::abs(length - u) / u, std::abs(length - 2 * u) / (2 * u));
}

}  // namespace

namespace {

template <Tracking TRACKING>
std::vector<float> track(std::span<const double> lengths, double initial, double smoothing) {
  using Follow = Follower<TRACKING>;
  const double alpha = 1.0 / std::max(1.0, smoothing);
  const std::size_t n = lengths.size();
  // Noise in a pause slices into runs of every length. Were they followed, the estimate could
  // drift to half the true one and then read every short half-cycle as a long one, so only runs
  // near a cluster count, and the estimate stays within TRACKING_RANGE of the whole tape's
  // (or of where a sudden change moved it, see Follower).
  //
  // The estimate is followed backwards and forwards, each pass starting settled: the backward
  // one from the estimate at the end of the tape, the forward one from that at its start, each
  // found by a first pass over the last or first SETTLING_SPANS times `smoothing` runs. That
  // many are enough: the estimate forgets where it began within a few times `smoothing` runs,
  // unless all of them lie far from it (a pause), where it starts from the estimate it had.
  // The two passes then do not wait for each other and are taken side by side.
  const auto settle = static_cast<std::size_t>(SETTLING_SPANS * std::max(1.0, smoothing));
  Follow settling(initial, initial, alpha);
  for (std::size_t i = n > settle ? n - settle : 0; i < n; ++i) settling.step(lengths[i]);
  Follow backward = settling;
  Follow forward_settling(initial, backward.u(), alpha);
  for (std::size_t i = std::min(n, settle); i-- > 0;) forward_settling.step(lengths[i]);
  Follow forward(initial, forward_settling.u(), alpha);
  std::vector<float> local(n);
  const auto forwards = std::make_unique_for_overwrite<double[]>(n);
  for (std::size_t k = 0; k < n; ++k) {
    backward.step(lengths[n - 1 - k]);
    local[n - 1 - k] = static_cast<float>(backward.u());
    forward.step(lengths[k]);
    forwards[k] = forward.u();
  }
  // Without a sudden change, the two are each other's lag and their mean is the estimate.
  const bool sudden = forward.relocked() || backward.relocked();
  for (std::size_t i = 0; i < n; ++i) {
    const double f = forwards[i], b = local[i];
    if (sudden && std::abs(f - b) > DISAGREE * std::min(f, b)) [[unlikely]] {
      local[i] =
          static_cast<float>(off_cluster(lengths[i], f) < off_cluster(lengths[i], b) ? f : b);
    } else {
      local[i] = static_cast<float>((f + b) / 2);
    }
  }
  return local;
}

}  // namespace

std::vector<float> track_short_half_cycle(std::span<const double> lengths, double initial,
                                          double smoothing, Tracking tracking) {
  return tracking == Tracking::LEAD_INS ? track<Tracking::LEAD_INS>(lengths, initial, smoothing)
                                        : track<Tracking::ALL_RUNS>(lengths, initial, smoothing);
}

double lead_in_half_cycle(std::span<const double> lengths, double unit) {
  struct Row {
    double mean;
    std::size_t runs;
  };
  std::vector<Row> rows;
  double sum = 0;
  std::size_t count = 0;
  const auto end_row = [&] {
    if (count >= LEAD_IN_ROW) rows.push_back({sum / static_cast<double>(count), count});
    sum = 0;
    count = 0;
  };
  for (const double length : lengths) {
    if (count > 0 && !near_cluster(length, sum / static_cast<double>(count))) end_row();
    sum += length;
    ++count;
  }
  end_row();
  double best = unit;
  std::size_t best_runs = 0;
  for (const Row& row : rows) {
    if (unit > 0 && near_cluster(row.mean, unit)) return unit;
    std::size_t runs = 0;
    for (const Row& other : rows) runs += near_cluster(other.mean, row.mean) ? other.runs : 0;
    if (runs > best_runs) {
      best_runs = runs;
      best = row.mean;
    }
  }
  return best;
}

double find_tape_half_cycle(std::span<const double> lengths) {
  const double unit = find_short_half_cycle(lengths);
  const double lead_in = lead_in_half_cycle(lengths, unit);
  return lead_in == unit ? unit : short_half_cycle_near(lengths, lead_in);
}

double short_half_cycle_near(std::span<const double> lengths, double unit) {
  for (const double tolerance : {0.25, 0.125}) {
    // Without branches: whether a run is short, long or neither is as good as random, and a
    // run of neither adds +0 (its length times 0), which leaves a sum as it was. Summed in two
    // lanes, which need not wait for each other. Shaped for the compiler's output: re-measure
    // after an upgrade.
    const double short_from = unit - tolerance * unit, short_to = unit + tolerance * unit;
    const double long_from = 2 * unit - 2 * tolerance * unit;
    const double long_to = 2 * unit + 2 * tolerance * unit;
    const auto weigh = [&](double length, double& total) {
      const bool short_one = (length >= short_from) & (length <= short_to);
      const bool long_one = !short_one & (length >= long_from) & (length <= long_to);
      total += length * static_cast<double>(short_one | long_one);
      return std::uint64_t{short_one} + 2 * std::uint64_t{long_one};
    };
    double even = 0, odd = 0;
    std::uint64_t weight = 0;
    std::size_t i = 0;
    for (; i + 2 <= lengths.size(); i += 2)
      weight += weigh(lengths[i], even) + weigh(lengths[i + 1], odd);
    if (i < lengths.size()) weight += weigh(lengths[i], even);
    if (weight == 0) return 0;
    unit = (even + odd) / static_cast<double>(weight);
  }
  return unit;
}

std::vector<double> first_lengths(std::span<const float> samples, double sample_rate,
                                  std::size_t from, SlicerSettings settings, std::size_t max_runs) {
  const std::size_t n = samples.size();
  settings.max_runs = max_runs;
  const auto lengths_of = [](const std::vector<Run>& runs, std::size_t skip,
                             std::vector<double>& lengths) {
    for (std::size_t i = skip; i + skip < runs.size(); ++i) lengths.push_back(runs[i].length);
  };
  std::vector<double> lengths;
  if (static_cast<double>(n - from) <= SPEED_WHOLE_UP_TO_SECONDS * sample_rate) {
    std::vector<Run> runs = slice_levels(samples.subspan(from), sample_rate, settings);
    even_duty(runs);
    lengths.reserve(runs.size());
    lengths_of(runs, 0, lengths);
    return lengths;
  }
  const auto part = static_cast<std::size_t>(SPEED_PART_SECONDS * sample_rate);
  const auto every = static_cast<std::size_t>(SPEED_PART_EVERY_SECONDS * sample_rate);
  for (std::size_t at = from; at < n && lengths.size() < max_runs; at += every) {
    settings.max_runs = max_runs - lengths.size() + 2;
    // The first run begins where the slicer first made up its mind, the last ends with the part.
    std::vector<Run> runs =
        slice_levels(samples.subspan(at, std::min(part, n - at)), sample_rate, settings);
    even_duty(runs);
    lengths_of(runs, 1, lengths);
  }
  return lengths;
}

}  // namespace r38::audio

#include "audio/level_slicer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

namespace r38::audio {
namespace {

// Long enough to span many cycles at any speed a tape is played at, short enough to follow a
// slowly wandering offset.
constexpr double MEAN_WINDOW_SECONDS = 0.010;
constexpr double ENVELOPE_RELEASE_SECONDS = 0.020;
// Below this (about -74 dBFS) the signal is taken for silence, whatever the envelope says.
constexpr double THRESHOLD_FLOOR = 2e-4;
constexpr std::size_t PROGRESS_STEP = 1 << 16;
// The filtered signal is worked out this many samples at a time, in loops free of the branches
// the envelope and the trigger need; small enough to stay in the first-level cache.
constexpr std::size_t BLOCK = 4096;
static_assert(PROGRESS_STEP % BLOCK == 0);

// The mean of the samples within `half` of each position, clipped to the recording, for
// positions asked for in increasing order, each once.
class RunningMean {
 public:
  RunningMean(std::span<const float> samples, std::size_t half)
      : samples_(samples), half_(half), steady_inverse_(1 / static_cast<double>(2 * half + 1)) {}

  // The mean at i, its window clipped to the recording.
  double at(std::size_t i) {
    const std::size_t lo = i > half_ ? i - half_ : 0;
    const std::size_t hi = std::min(samples_.size(), i + half_ + 1);
    while (hi_ < hi) sum_ += samples_[hi_++];
    while (lo_ < lo) sum_ -= samples_[lo_++];
    if (hi_ - lo_ != width_) {
      width_ = hi_ - lo_;
      inverse_ = 1 / static_cast<double>(width_);
    }
    return sum_ * inverse_;
  }

  // The positions whose window lies whole within the recording and moves on by one sample from
  // the one before: [steady_begin, steady_end). Away from the recording's ends, which is
  // nearly everywhere, the mean takes one addition and one subtraction (in the same order as
  // at() does them, so that the sums round alike) and no test.
  std::size_t steady_begin() const { return half_ + 1; }
  std::size_t steady_end() const { return samples_.size() > half_ ? samples_.size() - half_ : 0; }
  struct Steady {
    double sum;
    const float* in;   // the sample that enters the window at the next position
    const float* out;  // the one that leaves it
    double inverse;
    double next() {
      sum += *in++;
      sum -= *out++;
      return sum * inverse;
    }
  };
  // For the steady positions from i on; end_steady() takes over the state before at() is used
  // again.
  Steady steady_from(std::size_t i) const {
    return {sum_, samples_.data() + i + half_, samples_.data() + i - half_ - 1, steady_inverse_};
  }
  void end_steady(const Steady& steady, std::size_t i) {
    sum_ = steady.sum;
    hi_ = i + half_;
    lo_ = i - half_ - 1;
    width_ = hi_ - lo_;
    inverse_ = steady_inverse_;
  }

 private:
  std::span<const float> samples_;
  std::size_t half_;
  double steady_inverse_;
  double sum_ = 0;
  std::size_t width_ = 0;
  double inverse_ = 0;
  std::size_t lo_ = 0, hi_ = 0;  // the window is [lo_, hi_)
};

// The stretch of [from, to) where every mean in `means` is steady, as [first, last).
template <typename... Means>
std::pair<std::size_t, std::size_t> steady_stretch(std::size_t from, std::size_t to,
                                                   const Means&... means) {
  const std::size_t first = std::clamp(std::max({means.steady_begin()...}), from, to);
  const std::size_t last = std::clamp(std::min({means.steady_end()...}), first, to);
  return {first, last};
}

// The signal less its offset at positions [from, from + count), into x.
void centre(RunningMean& smoothed, RunningMean& offset, std::size_t from, std::size_t count,
            double* x) {
  const auto [first, last] = steady_stretch(from, from + count, smoothed, offset);
  std::size_t i = from;
  for (; i < first; ++i) x[i - from] = smoothed.at(i) - offset.at(i);
  if (first < last) {
    // Both means in one loop: each is a chain of additions that must wait for the one before,
    // and two chains side by side take hardly longer than one.
    RunningMean::Steady a = smoothed.steady_from(first);
    RunningMean::Steady b = offset.steady_from(first);
    for (; i < last; ++i) x[i - from] = a.next() - b.next();
    smoothed.end_steady(a, last);
    offset.end_steady(b, last);
  }
  for (; i < from + count; ++i) x[i - from] = smoothed.at(i) - offset.at(i);
}

// The means at positions [from, from + count), into out.
void fill(RunningMean& mean, std::size_t from, std::size_t count, double* out) {
  const auto [first, last] = steady_stretch(from, from + count, mean);
  std::size_t i = from;
  for (; i < first; ++i) out[i - from] = mean.at(i);
  if (first < last) {
    RunningMean::Steady steady = mean.steady_from(first);
    for (; i < last; ++i) out[i - from] = steady.next();
    mean.end_steady(steady, last);
  }
  for (; i < from + count; ++i) out[i - from] = mean.at(i);
}

// The emphasis as one kernel: (1 - (z^-d + z^d) / 2)^k has taps at multiples of d.
std::vector<double> emphasis_taps(int k) {
  std::vector<double> taps(1, 1.0);
  for (int pass = 0; pass < k; ++pass) {
    std::vector<double> next(taps.size() + 2, 0.0);
    for (std::size_t j = 0; j < taps.size(); ++j) {
      next[j] -= taps[j] / 2;
      next[j + 1] += taps[j];
      next[j + 2] -= taps[j] / 2;
    }
    taps = std::move(next);
  }
  return taps;
}

// The smoothed signal with its short half-cycles lifted, a block at a time. The smoothed values
// are kept for the span the kernel reaches on either side of the block.
class Emphasis {
 public:
  Emphasis(RunningMean& smoothed, std::size_t n, int k, std::size_t spacing)
      : smoothed_(smoothed),
        n_(n),
        taps_(emphasis_taps(k)),
        spacing_(spacing),
        reach_(static_cast<std::size_t>(k) * spacing),
        kept_(BLOCK + 2 * reach_) {}

  // The lifted signal at positions [from, from + count), into x, for blocks in turn.
  void block(std::size_t from, std::size_t count, double* x) {
    // kept_[p + reach_ - from] holds the smoothed value at position p.
    if (from > 0) std::memmove(kept_.data(), kept_.data() + BLOCK, 2 * reach_ * sizeof(double));
    const std::size_t to = std::min(n_, from + count + reach_);
    fill(smoothed_, filled_, to - filled_, kept_.data() + filled_ + reach_ - from);
    filled_ = to;
    // Near the recording's ends some taps fall outside it and are left out; in between, the taps
    // are summed in the same order for every position, a tap at a time over the block.
    const std::size_t first = std::clamp(reach_, from, from + count);
    const std::size_t last = std::clamp(n_ > reach_ ? n_ - reach_ : 0, first, from + count);
    for (std::size_t i = from; i < first; ++i) x[i - from] = clipped(i, from);
    std::fill(x + (first - from), x + (last - from), 0.0);
    for (std::size_t j = 0; j < taps_.size(); ++j) {
      const double tap = taps_[j];
      const double* at = kept_.data() + j * spacing_;  // the tap's value for i at at[i - from]
      for (std::size_t b = first - from; b < last - from; ++b) x[b] += tap * at[b];
    }
    for (std::size_t i = last; i < from + count; ++i) x[i - from] = clipped(i, from);
  }

 private:
  double clipped(std::size_t i, std::size_t from) const {
    double sum = 0;
    for (std::size_t j = 0; j < taps_.size(); ++j) {
      const std::size_t offset_by = j * spacing_;  // the tap at i - reach + offset_by
      if (i + offset_by >= reach_ && i + offset_by - reach_ < n_)
        sum += taps_[j] * kept_[i + offset_by - from];
    }
    return sum;
  }

  RunningMean& smoothed_;
  std::size_t n_;
  std::vector<double> taps_;
  std::size_t spacing_;
  std::size_t reach_;
  std::vector<double> kept_;
  std::size_t filled_ = 0;  // the next position whose smoothed value is to be kept
};

}  // namespace

std::vector<Run> slice_levels(std::span<const float> samples, double sample_rate,
                              const SlicerSettings& settings, const ProgressFn& progress) {
  std::vector<Run> runs;
  const std::size_t n = samples.size();
  if (n == 0 || !(sample_rate > 0)) return runs;
  // Room for half-cycles of eight samples or more at once: a growing vector would copy them
  // into fresh pages again and again.
  runs.reserve(n / 8 + 1);
  const double hysteresis = std::clamp(settings.hysteresis, MIN_HYSTERESIS, MAX_HYSTERESIS);
  const std::size_t half_window =
      std::max<std::size_t>(1, static_cast<std::size_t>(MEAN_WINDOW_SECONDS * sample_rate / 2));
  const double release = std::exp(
      -1.0 / (settings.release > 0 ? settings.release : ENVELOPE_RELEASE_SECONDS * sample_rate));

  RunningMean offset(samples, half_window);
  RunningMean smoothed(samples, settings.smoothing);
  const int k = settings.emphasis_spacing > 0 ? std::clamp(settings.emphasis, 0, 4) : 0;
  Emphasis emphasis(smoothed, n, k, settings.emphasis_spacing);
  std::array<double, BLOCK> x;
  double envelope = 0;
  int level = -1;  // unknown until the first threshold is passed
  double run_start = 0;
  double last_crossing = -1;  // where the signal last crossed its mean
  double previous = 0;
  for (std::size_t from = 0; from < n; from += BLOCK) {
    const std::size_t count = std::min(BLOCK, n - from);
    if (k > 0) {
      emphasis.block(from, count, x.data());
    } else {
      centre(smoothed, offset, from, count, x.data());
    }
    for (std::size_t j = 0; j < count; ++j) {
      const std::size_t i = from + j;
      envelope = std::max(std::abs(x[j]), envelope * release);
      if (i > 0 && ((previous < 0) != (x[j] < 0)) && previous != x[j]) {
        last_crossing = static_cast<double>(i - 1) + previous / (previous - x[j]);
      }
      previous = x[j];
      const double threshold = std::max(THRESHOLD_FLOOR, hysteresis * envelope);
      int next = level;
      if (x[j] > threshold) next = 1;
      if (x[j] < -threshold) next = 0;
      if (next != level) {
        const double edge = last_crossing > run_start ? last_crossing : static_cast<double>(i);
        if (level >= 0) runs.push_back(Run{run_start, edge - run_start, level});
        run_start = edge;
        level = next;
      }
    }
    if (progress && from % PROGRESS_STEP == 0) progress(static_cast<double>(from) / n);
  }
  if (level >= 0) runs.push_back(Run{run_start, static_cast<double>(n) - run_start, level});
  return runs;
}

}  // namespace r38::audio

#include "audio/level_slicer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
    // The window's width only changes near the recording's ends: a multiplication in between
    // costs far less than a division for every sample.
    if (hi_ - lo_ != width_) {
      width_ = hi_ - lo_;
      inverse_ = 1 / static_cast<double>(width_);
    }
    return sum_ * inverse_;
  }

  std::span<const float> samples() const { return samples_; }
  std::size_t half() const { return half_; }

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

// a - b at the next `count` steady positions, into x. Both means in one loop: each is a chain
// of additions that must wait for the one before, and two chains side by side take hardly
// longer than one. Kept out of line: inlined into the slicer, the compiler left one of the sums
// in memory, which put a store and a load into its chain.
[[gnu::noinline]] void steady_difference(RunningMean::Steady& a, RunningMean::Steady& b,
                                         std::size_t count, double* x) {
  double sum_a = a.sum, sum_b = b.sum;
  for (std::size_t j = 0; j < count; ++j) {
    sum_a += a.in[j];
    sum_a -= a.out[j];
    sum_b += b.in[j];
    sum_b -= b.out[j];
    x[j] = sum_a * a.inverse - sum_b * b.inverse;
  }
  a = {sum_a, a.in + count, a.out + count, a.inverse};
  b = {sum_b, b.in + count, b.out + count, b.inverse};
}

// Whether every sample is a whole multiple of 2^-23 no greater than 1 in size, as every sample
// read from a file of 8, 16 or 24 bits is.
bool on_sample_grid(const float* samples, std::size_t n) {
  int stray = 0;
  for (std::size_t k = 0; k < n; ++k) {
    // Added to 2^23, any size up to 2^23 is rounded to a whole number. No branch (&, not &&), so
    // that the loop works on several samples at once.
    const float size = std::abs(samples[k] * 0x1p23f);
    stray |= !((size <= 0x1p23f) & ((size + 0x1p23f) - 0x1p23f == size));
  }
  return stray == 0;
}

// totals[k] = samples[0] + ... + samples[k - 1] for k up to n, where no addition rounds: then their
// order does not matter, and four samples are summed on their own before they join the total, which
// waits for one addition in four.
void running_totals(const float* samples, std::size_t n, double* totals) {
  double total = 0;
  totals[0] = 0;
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    const double one = samples[k];
    const double two = one + samples[k + 1];
    const double three = two + samples[k + 2];
    totals[k + 1] = total + one;
    totals[k + 2] = total + two;
    totals[k + 3] = total + three;
    totals[k + 4] = total += three + samples[k + 3];
  }
  for (; k < n; ++k) totals[k + 1] = total += samples[k];
}

// The signal less its offset, a block at a time.
//
// Sums of samples that are whole multiples of 2^-23 no greater than 1 are exact in doubles, in
// whatever order they are added, as long as they stay below 2^30 (a block and its reach on
// either side are at most 2^13 samples). For such samples each mean is taken as the difference
// of two running totals, which need not wait for one another as the running sums' additions do.
// Being exact, both agree to the bit. A sample that is not such a multiple (from a file of floats)
// may leave a rounding in the running sums for good: from the first one on, the sums go on as
// they are.
class Centring {
 public:
  // `whole`: every sample is known to be such a multiple.
  Centring(RunningMean& smoothed, RunningMean& offset, bool whole)
      : known_whole_(whole),
        smoothed_(smoothed),
        offset_(offset),
        reach_(std::max(smoothed.half(), offset.half())),
        // Totals over windows wider than a block would take more room than they save time.
        exact_(2 * reach_ + 1 <= BLOCK) {
    if (exact_) totals_.resize(BLOCK + 2 * reach_ + 2);
  }

  // The signal less its offset at positions [from, from + count), into x, for blocks in turn.
  void block(std::size_t from, std::size_t count, double* x) {
    const auto [first, last] = steady_stretch(from, from + count, smoothed_, offset_);
    std::size_t i = from;
    for (; i < first; ++i) x[i - from] = smoothed_.at(i) - offset_.at(i);
    if (first < last) {
      RunningMean::Steady a = smoothed_.steady_from(first);
      RunningMean::Steady b = offset_.steady_from(first);
      if (!exact_difference(first, last, a, b, x + (first - from)))
        steady_difference(a, b, last - first, x + (first - from));
      i = last;
      smoothed_.end_steady(a, last);
      offset_.end_steady(b, last);
    }
    for (; i < from + count; ++i) x[i - from] = smoothed_.at(i) - offset_.at(i);
  }

 private:
  // a - b at the steady positions [first, last) into x, as steady_difference() works them out,
  // from the totals; false if the samples do not allow it. Kept out of line, where the compiler
  // keeps the loop's pointers in registers.
  [[gnu::noinline]] bool exact_difference(std::size_t first, std::size_t last,
                                          RunningMean::Steady& a, RunningMean::Steady& b,
                                          double* x) {
    if (!exact_) return false;
    // From the first sample to leave a window to the last one to enter one. Every sample before
    // these has been in the sums already, so all up to the last must be whole; those the blocks
    // before looked at are known to be.
    const std::size_t begin = first - reach_ - 1;
    const std::size_t end = last + reach_;
    const float* samples = smoothed_.samples().data();
    if (!known_whole_ && !on_sample_grid(samples + whole_until_, end - whole_until_)) {
      exact_ = false;
      return false;
    }
    whole_until_ = end;
    running_totals(samples + begin, end - begin, totals_.data());
    // The window of the mean at position p is [p - half, p + half].
    const std::size_t count = last - first;
    const auto window = [&](const RunningMean& mean) {
      return std::pair{totals_.data() + (first + mean.half() + 1 - begin),
                       totals_.data() + (first - mean.half() - begin)};
    };
    const auto [a_hi, a_lo] = window(smoothed_);
    const auto [b_hi, b_lo] = window(offset_);
    for (std::size_t j = 0; j < count; ++j)
      x[j] = (a_hi[j] - a_lo[j]) * a.inverse - (b_hi[j] - b_lo[j]) * b.inverse;
    a = {a_hi[count - 1] - a_lo[count - 1], a.in + count, a.out + count, a.inverse};
    b = {b_hi[count - 1] - b_lo[count - 1], b.in + count, b.out + count, b.inverse};
    return true;
  }

  bool known_whole_;
  RunningMean& smoothed_;
  RunningMean& offset_;
  std::size_t reach_;            // the wider window's half
  bool exact_;                   // whether every sample so far allows the totals
  std::size_t whole_until_ = 0;  // the samples before this are known to be whole
  std::vector<double> totals_;
};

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

// The envelope at each sample of a block: env[j] = max(|x[j]|, env[j - 1] * release). Each value
// waits for the one before (a multiplication and a comparison), so the block is followed in four
// lanes at once, the later ones started from nothing. Once a lane's signal has risen to its
// envelope, the lane has forgotten where it started and agrees with the true envelope from there
// on; each later lane is then followed again from the true value before it, only up to where
// the two agree, which is within a cycle or two of the tape signal.
// Meanwhile the samples `ahead` are fetched into the cache, a line every fourth step: the loop
// waits on arithmetic alone and leaves the memory idle, and the next block, which reads them in
// one quick pass, would otherwise wait for them. (Kept out of line: inlined into the slicer, the
// loop came out slower.)
[[gnu::noinline]] void follow_envelope(const double* x, std::size_t count, double release,
                                       double& envelope, double* env,
                                       std::span<const float> ahead) {
  constexpr std::size_t LANES = 4;
  const std::size_t width = count / LANES;
  const auto step = [release](double e, double x) { return std::max(std::abs(x), e * release); };
  std::array<double, LANES> e{envelope};
  constexpr std::size_t LINE = 64 / sizeof(float);
  for (std::size_t j = 0; j < width; ++j) {
    if (j % (LINE / LANES) == 0 && j * LANES < ahead.size())
      __builtin_prefetch(ahead.data() + j * LANES);
    for (std::size_t lane = 0; lane < LANES; ++lane) {
      e[lane] = step(e[lane], x[lane * width + j]);
      env[lane * width + j] = e[lane];
    }
  }
  for (std::size_t lane = 1; lane < LANES && width > 0; ++lane) {
    double true_e = env[lane * width - 1];
    for (std::size_t j = lane * width; j < (lane + 1) * width; ++j) {
      true_e = step(true_e, x[j]);
      if (std::bit_cast<std::uint64_t>(true_e) == std::bit_cast<std::uint64_t>(env[j])) break;
      env[j] = true_e;
    }
  }
  double rest = width > 0 ? env[LANES * width - 1] : envelope;
  for (std::size_t j = LANES * width; j < count; ++j) env[j] = rest = step(rest, x[j]);
  envelope = env[count - 1];
}

// Where each sample of a block lies against the thresholds and the mean, 64 samples to a word:
// bit j % 64 of word j / 64 for sample j.
struct Marks {
  static constexpr std::size_t WORDS = BLOCK / 64 + 1;  // one more for the samples past a block
  std::array<std::uint64_t, WORDS> above;               // beyond the upper threshold
  std::array<std::uint64_t, WORDS> below;               // beyond the lower one
  std::array<std::uint64_t, WORDS> negative;            // below the mean
};

// Marks samples [0, count) of x against the thresholds max(floor, hysteresis * env[j]), and
// every place from count to the end of its word as beyond both thresholds, which ends any search.
void mark(const double* x, const double* env, std::size_t count, double hysteresis, Marks& marks) {
  const std::size_t whole_words = count / 64;
  std::size_t w = 0;
#if defined(__SSE2__)
  // Beyond a threshold is beyond it in size, and on the side of the sign: the threshold is
  // above 0. Four samples' tests are gathered into one mask, their results' low halves side by
  // side.
  const __m128d scale = _mm_set1_pd(hysteresis);
  const __m128d floor = _mm_set1_pd(THRESHOLD_FLOOR);
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(INT64_MAX));
  const __m128d zero = _mm_setzero_pd();
  for (; w < whole_words; ++w) {
    std::uint64_t beyond = 0, negative = 0;
    const double* xw = x + 64 * w;
    const double* ew = env + 64 * w;
#pragma GCC unroll 16
    for (unsigned k = 0; k < 64; k += 4) {
      const __m128d v0 = _mm_loadu_pd(xw + k), v1 = _mm_loadu_pd(xw + k + 2);
      // max(v, floor) takes floor where v is not greater, as std::max(floor, v) does.
      const __m128d t0 = _mm_max_pd(_mm_mul_pd(_mm_loadu_pd(ew + k), scale), floor);
      const __m128d t1 = _mm_max_pd(_mm_mul_pd(_mm_loadu_pd(ew + k + 2), scale), floor);
      const __m128d b0 = _mm_cmpgt_pd(_mm_and_pd(v0, magnitude), t0);
      const __m128d b1 = _mm_cmpgt_pd(_mm_and_pd(v1, magnitude), t1);
      const __m128d n0 = _mm_cmplt_pd(v0, zero), n1 = _mm_cmplt_pd(v1, zero);
      beyond |= std::uint64_t(_mm_movemask_ps(
                    _mm_shuffle_ps(_mm_castpd_ps(b0), _mm_castpd_ps(b1), _MM_SHUFFLE(2, 0, 2, 0))))
                << k;
      negative |= std::uint64_t(_mm_movemask_ps(_mm_shuffle_ps(_mm_castpd_ps(n0), _mm_castpd_ps(n1),
                                                               _MM_SHUFFLE(2, 0, 2, 0))))
                  << k;
    }
    marks.above[w] = beyond & ~negative;
    marks.below[w] = beyond & negative;
    marks.negative[w] = negative;
  }
#endif
  for (; w <= whole_words; ++w) {
    std::uint64_t above = 0, below = 0, negative = 0;
    for (std::size_t k = 0; k < 64; ++k) {
      const std::size_t j = 64 * w + k;
      if (j >= count) {
        above |= std::uint64_t{1} << k;
        below |= std::uint64_t{1} << k;
        continue;
      }
      const double t = std::max(THRESHOLD_FLOOR, hysteresis * env[j]);
      above |= std::uint64_t{x[j] > t} << k;
      below |= std::uint64_t{x[j] < -t} << k;
      negative |= std::uint64_t{x[j] < 0} << k;
    }
    marks.above[w] = above;
    marks.below[w] = below;
    marks.negative[w] = negative;
  }
}

// Decides the levels of the signal, a block at a time.
class Trigger {
 public:
  Trigger(double hysteresis, double release, std::size_t n)
      : hysteresis_(hysteresis), release_(release), n_(n) {}

  // `ahead`: samples the next block will read, fetched in the meantime.
  void block(const double* x, std::size_t from, std::size_t count, std::vector<Run>& runs,
             std::span<const float> ahead) {
    follow_envelope(x, count, release_, envelope_, env_.data(), ahead);
    mark(x, env_.data(), count, hysteresis_, marks_);
    // The trigger only acts where a sample lies beyond the threshold on the far side of the
    // level, a few times a cycle. The marks find those samples a word at a time, and with them
    // the last sample on the level's side of the mean since the run or the block began,
    // whichever is later: the signal last crossed the mean right after it, and where there is
    // none, before the block. This spares a walk back to the crossing, whose end no branch
    // predictor foresees.
    constexpr std::size_t NONE = SIZE_MAX;
    std::size_t side = NONE;
    for (std::size_t j = 0;;) {
      std::size_t w = j / 64;
      std::uint64_t from_j = ~std::uint64_t{0} << (j % 64);
      std::uint64_t stop;
      if (level_ < 0) {
        while ((stop = (marks_.above[w] | marks_.below[w]) & from_j) == 0) {
          ++w;
          from_j = ~std::uint64_t{0};
        }
      } else {
        // On the level's side: not below the mean for the upper level, below it for the lower.
        const std::uint64_t flip = level_ == 1 ? ~std::uint64_t{0} : 0;
        const auto& stops = level_ == 1 ? marks_.below : marks_.above;
        while ((stop = stops[w] & from_j) == 0) {
          if (const std::uint64_t on_side = (marks_.negative[w] ^ flip) & from_j; on_side != 0)
            side = 64 * w + 63 - static_cast<std::size_t>(std::countl_zero(on_side));
          ++w;
          from_j = ~std::uint64_t{0};
        }
        const std::uint64_t before_stop = (stop & -stop) - 1;
        if (const std::uint64_t on_side = (marks_.negative[w] ^ flip) & from_j & before_stop;
            on_side != 0)
          side = 64 * w + 63 - static_cast<std::size_t>(std::countl_zero(on_side));
      }
      j = 64 * w + static_cast<std::size_t>(std::countr_zero(stop));
      if (j >= count) break;
      // The edge lies where the signal last crossed its mean, if it did since the run began.
      const double crossing = side != NONE
                                  ? static_cast<double>(from + side) + at(x[side], x[side + 1])
                              : level_ >= 0 ? crossing_before(x, from)
                                            : last_crossing(x, from, j + 1);
      const std::size_t i = from + j;
      const double edge = crossing > run_start_ ? crossing : static_cast<double>(i);
      if (level_ >= 0) runs.push_back(Run{run_start_, edge - run_start_, level_});
      run_start_ = edge;
      level_ = (marks_.above[w] >> (j % 64) & 1) != 0 ? 1 : 0;
      since_ = i + 1;
      side = j;  // beyond the threshold on the new level's side
      ++j;
    }
    earlier_crossing_ = last_crossing(x, from, count);
    previous_ = x[count - 1];
  }

  // The thresholds of the block just followed, into `out`.
  void thresholds(std::size_t count, std::vector<float>& out) const {
    for (std::size_t j = 0; j < count; ++j)
      out.push_back(static_cast<float>(std::max(THRESHOLD_FLOOR, hysteresis_ * env_[j])));
  }

  void finish(std::vector<Run>& runs) const {
    if (level_ >= 0) runs.push_back(Run{run_start_, static_cast<double>(n_) - run_start_, level_});
  }

 private:
  // Where the signal last crossed its mean between two samples, the later one at since_ <= i <
  // from + end, or -1. A crossing before the last edge lies at or before the run's start and
  // counts for nothing, so no further back is looked; the crossing is mostly a few samples back.
  double last_crossing(const double* x, std::size_t from, std::size_t end) const {
    const std::size_t stop = std::max<std::size_t>(since_ > from ? since_ - from : 0, 1);
    for (std::size_t j = end; j-- > stop;) {
      if (crossed(x[j - 1], x[j])) return static_cast<double>(from + j - 1) + at(x[j - 1], x[j]);
    }
    return crossing_before(x, from);
  }
  // The same where no crossing lies within the block since since_: between the first sample of
  // the block and the last one of the block before (the recording's first sample has none
  // before it), or in the blocks before.
  double crossing_before(const double* x, std::size_t from) const {
    if (since_ <= from && from > 0 && crossed(previous_, x[0]))
      return static_cast<double>(from - 1) + at(previous_, x[0]);
    return since_ < from ? earlier_crossing_ : -1;
  }
  static bool crossed(double before, double x) { return (before < 0) != (x < 0); }
  // Where between two samples a straight line through them crosses zero.
  static double at(double before, double x) { return before / (before - x); }

  double hysteresis_;
  double release_;
  std::size_t n_;
  std::vector<double> env_ = std::vector<double>(BLOCK);
  Marks marks_;
  double envelope_ = 0;
  int level_ = -1;  // unknown until the first threshold is passed
  double run_start_ = 0;
  std::size_t since_ = 0;  // the sample after the last edge
  // The last crossing since since_ in the blocks before, or -1.
  double earlier_crossing_ = -1;
  double previous_ = 0;  // the last sample of the block before
};

}  // namespace

std::vector<Run> slice_levels(std::span<const float> samples, double sample_rate,
                              const SlicerSettings& settings, const ProgressFn& progress,
                              SlicerTrace* trace) {
  std::vector<Run> runs;
  const std::size_t n = samples.size();
  if (n == 0 || !(sample_rate > 0)) return runs;
  // Room for half-cycles of eight samples or more at once: a growing vector would copy them
  // into fresh pages again and again.
  runs.reserve(settings.max_runs > 0 ? std::min(n / 8 + 1, settings.max_runs + BLOCK) : n / 8 + 1);
  const double hysteresis = std::clamp(settings.hysteresis, MIN_HYSTERESIS, MAX_HYSTERESIS);
  const std::size_t half_window =
      std::max<std::size_t>(1, static_cast<std::size_t>(MEAN_WINDOW_SECONDS * sample_rate / 2));
  const double release = std::exp(
      -1.0 / (settings.release > 0 ? settings.release : ENVELOPE_RELEASE_SECONDS * sample_rate));

  const std::size_t reach = std::max(half_window, settings.smoothing);
  RunningMean offset(samples, half_window);
  RunningMean smoothed(samples, settings.smoothing);
  const int k = settings.emphasis_spacing > 0 ? std::clamp(settings.emphasis, 0, 4) : 0;
  std::optional<Emphasis> emphasis;
  std::optional<Centring> centring;
  if (k > 0) {
    emphasis.emplace(smoothed, n, k, settings.emphasis_spacing);
  } else {
    centring.emplace(smoothed, offset, settings.whole_samples);
  }
  std::vector<double> x(BLOCK);
  Trigger trigger(hysteresis, release, n);
  for (std::size_t from = 0; from < n; from += BLOCK) {
    const std::size_t count = std::min(BLOCK, n - from);
    if (emphasis) {
      emphasis->block(from, count, x.data());
    } else {
      centring->block(from, count, x.data());
    }
    // The samples beyond those this block's means have read.
    const std::size_t next = std::min(n, from + count + reach);
    trigger.block(x.data(), from, count, runs, samples.subspan(next, std::min(BLOCK, n - next)));
    if (trace) {
      trace->signal.insert(trace->signal.end(), x.begin(), x.begin() + count);
      trigger.thresholds(count, trace->threshold);
    }
    if (settings.max_runs > 0 && runs.size() >= settings.max_runs) {
      runs.resize(settings.max_runs);
      return runs;
    }
    if (progress && from % PROGRESS_STEP == 0) progress(static_cast<double>(from) / n);
  }
  trigger.finish(runs);
  return runs;
}

// Selecting among all the lengths takes several unforeseeable branches a run; most of the
// window's runs lie far from the middle, so the middle is sought among those that lie between
// two lengths a sample of the runs puts on either side of it, counting those below on the way.
// Where the sample misjudged, all of them are searched.
double middle_length(const std::vector<Run>& runs) {
  const std::size_t n = runs.size();
  const std::size_t k = n / 2;
  constexpr std::size_t SAMPLE_EVERY = 16;
  const auto lengths = std::make_unique_for_overwrite<double[]>(n);
  const auto select = [&](std::size_t count, std::size_t at) {
    std::nth_element(lengths.get(), lengths.get() + at, lengths.get() + count);
    return lengths[at];
  };
  if (n >= 64 * SAMPLE_EVERY) {
    std::size_t m = 0;
    for (std::size_t i = 0; i < n; i += SAMPLE_EVERY) lengths[m++] = runs[i].length;
    // A tenth of the sample on either side of its middle.
    const double low = select(m, m * 2 / 5);
    std::nth_element(lengths.get() + m * 2 / 5, lengths.get() + m * 3 / 5, lengths.get() + m);
    const double high = lengths[m * 3 / 5];
    // Every length is written, and the next one written over it unless it lies between: no
    // branch to foresee.
    std::size_t below = 0;
    std::size_t between = 0;
    for (const Run& run : runs) {
      lengths[between] = run.length;
      below += run.length < low;
      between += (run.length >= low) & (run.length <= high);
    }
    if (below <= k && k < below + between) return select(between, k - below);
  }
  for (std::size_t i = 0; i < n; ++i) lengths[i] = runs[i].length;
  return select(n, k);
}

void even_duty(std::vector<Run>& runs) {
  // A cycle is a high and a low half-cycle of one kind, so over whole cycles the highs and the
  // lows add up alike; what the highs hold more is twice the shift. Pauses, and the runs cut by
  // the stretch's ends, are left out.
  if (runs.size() < 2 * DUTY_RUNS + 2) return;
  const double typical = middle_length(runs);
  double difference = 0;
  std::size_t counted = 0;
  for (std::size_t i = 1; i + 1 < runs.size(); ++i) {
    if (runs[i].length > PAUSE_FACTOR * typical) continue;
    difference += runs[i].level == 1 ? runs[i].length : -runs[i].length;
    ++counted;
  }
  if (counted < 2 * DUTY_RUNS) return;
  const double shift = difference / static_cast<double>(counted);
  if (std::abs(shift) < UNEVEN_DUTY * typical) return;
  // Each fall from high to low moves by the shift: every high and every low as long as the
  // other, and every rise, and so every whole cycle, where it was.
  for (std::size_t i = 0; i + 1 < runs.size(); ++i) {
    if (runs[i].level != 1) continue;
    const double moved = std::clamp(shift, MIN_RUN - runs[i + 1].length, runs[i].length - MIN_RUN);
    runs[i].length -= moved;
    runs[i + 1].start -= moved;
    runs[i + 1].length += moved;
  }
}

}  // namespace r38::audio

// The slicer works through a recording in blocks, follows its envelope in lanes that are joined
// up afterwards and looks for edges only where the threshold is passed; for samples read from a
// file of whole numbers it takes its means from running totals. None of that may change a run:
// here it is held against the slicer written a sample at a time, in the same arithmetic, on
// signals whose edges, silences and changes of loudness fall across the blocks' boundaries, as
// floats, as whole numbers of 16 or 24 bits and as a mix of both.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "audio/level_slicer.h"

namespace r38 {
namespace {

using audio::Run;
using audio::SlicerSettings;

// The running mean of the samples within `half` of each position, clipped to the recording, for
// positions in increasing order.
struct ReferenceMean {
  std::span<const float> samples;
  std::size_t half;
  double sum = 0;
  std::size_t lo = 0, hi = 0;  // the window is [lo, hi)
  double at(std::size_t i) {
    while (hi < std::min(samples.size(), i + half + 1)) sum += samples[hi++];
    while (lo + half < i) sum -= samples[lo++];
    return sum * (1 / static_cast<double>(hi - lo));
  }
};

std::vector<Run> reference_slice(std::span<const float> samples, double rate,
                                 const SlicerSettings& settings) {
  const std::size_t n = samples.size();
  const double hysteresis =
      std::clamp(settings.hysteresis, audio::MIN_HYSTERESIS, audio::MAX_HYSTERESIS);
  const double release = std::exp(-1.0 / (settings.release > 0 ? settings.release : 0.020 * rate));
  ReferenceMean offset{samples,
                       std::max<std::size_t>(1, static_cast<std::size_t>(0.010 * rate / 2))};
  ReferenceMean smoothed{samples, settings.smoothing};
  // The emphasis: (1 - (z^-d + z^d) / 2)^k = (-1/2)^k (z^-d/2 - z^d/2)^2k, binomial taps at
  // multiples of d, over the smoothed signal.
  const int k = settings.emphasis_spacing > 0 ? std::clamp(settings.emphasis, 0, 4) : 0;
  const std::size_t spacing = settings.emphasis_spacing;
  std::vector<double> taps;
  double binomial = 1;
  for (int j = 0; j <= 2 * k; ++j) {
    taps.push_back(std::pow(-0.5, k) * (j % 2 ? -binomial : binomial));
    binomial = binomial * (2 * k - j) / (j + 1);
  }
  std::vector<double> lifted;
  if (k > 0) {
    std::vector<double> plain(n);
    for (std::size_t i = 0; i < n; ++i) plain[i] = smoothed.at(i);
    const std::size_t reach = static_cast<std::size_t>(k) * spacing;
    for (std::size_t i = 0; i < n; ++i) {
      double sum = 0;
      for (std::size_t j = 0; j < taps.size(); ++j) {
        if (i + j * spacing >= reach && i + j * spacing - reach < n)
          sum += taps[j] * plain[i + j * spacing - reach];
      }
      lifted.push_back(sum);
    }
  }
  std::vector<Run> runs;
  double envelope = 0;
  int level = -1;
  double run_start = 0;
  double last_crossing = -1;
  double previous = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = k > 0 ? lifted[i] : smoothed.at(i) - offset.at(i);
    envelope = std::max(std::abs(x), envelope * release);
    if (i > 0 && ((previous < 0) != (x < 0)) && previous != x)
      last_crossing = static_cast<double>(i - 1) + previous / (previous - x);
    previous = x;
    const double threshold = std::max(2e-4, hysteresis * envelope);
    int next = level;
    if (x > threshold) next = 1;
    if (x < -threshold) next = 0;
    if (next != level) {
      const double edge = last_crossing > run_start ? last_crossing : static_cast<double>(i);
      if (level >= 0) runs.push_back(Run{run_start, edge - run_start, level});
      run_start = edge;
      level = next;
    }
  }
  if (level >= 0) runs.push_back(Run{run_start, static_cast<double>(n) - run_start, level});
  return runs;
}

// Three seconds at `rate`: near-silence under the threshold's floor for the first blocks, then
// half-cycles of two lengths with a wandering offset and hiss, loud and quiet by turns so that
// the envelope falls for thousands of samples, and a pause of silence in the middle.
std::vector<float> test_signal(double rate) {
  std::mt19937 random(38);
  std::normal_distribution<float> hiss(0, 1);
  std::vector<float> samples;
  const auto n = static_cast<std::size_t>(3 * rate);
  double phase = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    if (t < 0.3 || (t > 1.6 && t < 1.8)) {
      samples.push_back(2e-5f * hiss(random));
      continue;
    }
    // Half-cycles of 1/2400 s, every third one twice as long.
    const double frequency = static_cast<long>(phase / std::numbers::pi) % 3 ? 1200 : 600;
    phase += 2 * std::numbers::pi * frequency / rate;
    const double loudness = std::fmod(t, 0.4) < 0.2 ? 0.8 : 0.015;
    samples.push_back(static_cast<float>(loudness * std::sin(phase) + 0.05 * std::sin(t * 3) +
                                         0.002 * hiss(random)));
  }
  return samples;
}

// The signal as a file of `bits` would hold it (0: floats, as it is), but for the samples from
// `floats_from` to `floats_to` (shares of its length, at least one sample), which stay floats;
// every other one of these, the first included, is made so quiet (2^-40 of itself) that a sum of
// doubles over a window cannot hold it exactly. (Louder floats are mostly summed exactly too.)
// `said_whole`: the slicer is told that every sample is a whole number of the file's.
struct Recorded {
  const char* what;
  int bits;
  double floats_from = 1;
  double floats_to = 1;
  bool said_whole = false;
};

std::vector<float> recorded(std::vector<float> samples, const Recorded& as) {
  if (as.bits == 0) return samples;
  const double scale = std::ldexp(1.0, as.bits - 1);
  const auto at = [&](double share) {
    return static_cast<std::size_t>(share * static_cast<double>(samples.size()));
  };
  const std::size_t from = at(as.floats_from), to = std::max(at(as.floats_to), from + 1);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    float& sample = samples[i];
    if (i < from || i >= to) {
      sample =
          static_cast<float>(std::clamp(std::round(sample * scale), -scale, scale - 1) / scale);
    } else if (i % 2 == from % 2) {
      sample = std::ldexp(sample, -40);
    }
  }
  return samples;
}

SlicerSettings slicer(double hysteresis, std::size_t smoothing, double release, int emphasis = 0,
                      std::size_t spacing = 0) {
  SlicerSettings settings;
  settings.hysteresis = hysteresis;
  settings.smoothing = smoothing;
  settings.release = release;
  settings.emphasis = emphasis;
  settings.emphasis_spacing = spacing;
  return settings;
}

TEST(AudioSlicer, RunsAreThoseOfTheSliceWorkedOutSampleBySample) {
  const struct {
    const char* what;
    SlicerSettings settings;
  } cases[] = {
      {"the first reading's", slicer(0.3, 0, 0)},
      {"smoothed as the importer does", slicer(0.3, 4, 18)},
      {"emphasised as the importer does", slicer(0.3, 4, 18, 1, 18)},
      {"emphasis reaching past a block", slicer(0.1, 1, 9, 3, 2000)},
      {"smoothing wider than a block", slicer(0.5, 5000, 0)},
      {"least hysteresis", slicer(0, 0, 4)},
      {"most hysteresis", slicer(1, 2, 0)},
  };
  const Recorded recordings[] = {
      {"floats", 0},
      {"16 bits", 16},
      {"24 bits", 24},
      {"16 bits, said to be whole", 16, 1, 1, true},
      {"16 bits, then floats", 16, 0.5, 1},
      {"floats, then 16 bits", 16, 0, 0.5},
      {"16 bits but for one float", 16, 0.4, 0.4},
  };
  for (const double rate : {44100.0, 8000.0}) {
    for (const Recorded& as : recordings) {
      const std::vector<float> signal = recorded(test_signal(rate), as);
      for (auto c : cases) {
        c.settings.whole_samples = as.said_whole;
        // Lengths about the blocks' size, and starts that move every edge against their bounds.
        for (const std::size_t length : {std::size_t{1}, std::size_t{300}, std::size_t{4095},
                                         std::size_t{4096}, std::size_t{4097}, signal.size() - 7}) {
          for (const std::size_t start : {0, 3, 7}) {
            const std::span<const float> part(signal.data() + start,
                                              std::min(length, signal.size() - start));
            SCOPED_TRACE(std::string(as.what) + ", " + c.what + ", " + std::to_string(part.size()) +
                         " samples from " + std::to_string(start) + " at " +
                         std::to_string(static_cast<int>(rate)) + " Hz");
            const std::vector<audio::Run> expected = reference_slice(part, rate, c.settings);
            const std::vector<audio::Run> runs = audio::slice_levels(part, rate, c.settings);
            ASSERT_EQ(runs.size(), expected.size());
            for (std::size_t i = 0; i < runs.size(); ++i) {
              ASSERT_EQ(runs[i].start, expected[i].start) << "run " << i;
              ASSERT_EQ(runs[i].length, expected[i].length) << "run " << i;
              ASSERT_EQ(runs[i].level, expected[i].level) << "run " << i;
            }
          }
        }
      }
    }
  }
}

// The typical run is sought among the lengths near a sample's middle, and among all of them where
// the sample misjudged it: it must be the one a full selection picks, whatever the lengths.
TEST(AudioSlicer, MiddleLengthIsTheFullSelections) {
  std::mt19937 random(5);
  std::uniform_real_distribution<double> jitter(-0.4, 0.4);
  struct Case {
    const char* name;
    std::size_t count;
    std::function<double(std::size_t)> length;
  };
  const Case cases[] = {
      {"short and long half-cycles", 131072,
       [&](std::size_t i) { return (i % 7 < 3 ? 18.0 : 9.0) + jitter(random); }},
      {"fewer than are sampled", 1000, [&](std::size_t) { return 9.0 + jitter(random); }},
      {"all alike", 50000, [](std::size_t) { return 9.0; }},
      // Every 16th run long, the rest short: the sample sees long runs only, and misjudges.
      {"a pattern the sample sees one side of", 40000,
       [&](std::size_t i) { return (i % 16 == 0 ? 18.0 : 9.0) + jitter(random); }},
      {"half and half", 40001, [&](std::size_t i) { return i % 2 ? 18.0 : 9.0; }},
  };
  for (const Case& c : cases) {
    std::vector<audio::Run> runs;
    std::vector<double> lengths;
    for (std::size_t i = 0; i < c.count; ++i) {
      runs.push_back({static_cast<double>(i), c.length(i), static_cast<int>(i % 2)});
      lengths.push_back(runs.back().length);
    }
    const auto middle = lengths.begin() + static_cast<std::ptrdiff_t>(lengths.size() / 2);
    std::nth_element(lengths.begin(), middle, lengths.end());
    EXPECT_EQ(audio::middle_length(runs), *middle) << c.name;
  }
}

}  // namespace
}  // namespace r38

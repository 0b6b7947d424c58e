// The pieces of an import that every room of it shares: the window of samples in memory, and a
// reading of it, runs with the short half-cycle in force at each.
//
// Levels come in two orientations. A Run's level is the recording's own: 1 above the mean. Image
// words hold the stored orientation: the recording's levels inverted where the import stores them
// inverted (ImportResult::inverted), so that the image reads with the normal phase. Everything
// made of words (a window's image, the tallies and surveys of readings, the image written) is in
// the stored orientation; the one place a level changes orientation is stored_level().
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "audio/level_slicer.h"

namespace r38::audio::importing {

// A run's level as the image stores it.
inline int stored_level(int level, bool inverted) {
  return level ^ (inverted ? 1 : 0);
}

// The samples of the recording in memory: a window of it, from its sample `first` on.
struct Window {
  std::span<const float> samples;
  std::uint64_t first;
  double sample_rate;
  double end() const { return static_cast<double>(first + samples.size()); }
};

// Runs with the short half-cycle in force at each, in samples.
struct Reading {
  std::vector<Run> runs;
  std::vector<float> short_half_cycle;
};

// The runs of the window from sample `from` to `to` (the window's own positions), placed in the
// recording.
std::vector<Run> slice(const Window& window, std::size_t from, std::size_t to,
                       const SlicerSettings& settings, const ProgressFn& progress = {});

// The runs from `first` up to, not including, `last`.
Reading part_of(const Reading& reading, std::size_t first, std::size_t last);
// Appends `more` to `reading`.
void append(Reading& reading, const Reading& more);

std::vector<double> lengths_of(const std::vector<Run>& runs);

// The first run that starts at or after `sample`.
inline std::size_t run_at(const std::vector<Run>& runs, double sample) {
  return static_cast<std::size_t>(
      std::lower_bound(runs.begin(), runs.end(), sample,
                       [](const Run& run, double at) { return run.start < at; }) -
      runs.begin());
}

}  // namespace r38::audio::importing

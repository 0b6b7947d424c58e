// Turns audio samples into runs of two levels.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "audio/recording.h"

namespace r38::audio {

// One stretch of a level between two edges, in samples from the recording's start. Edges fall
// between samples: they are interpolated where the signal crosses its mean.
struct Run {
  double start;
  double length;
  int level;  // 1 above the mean, 0 below
  // Where a reading made the run exactly a short or a long half-cycle, how far its measured
  // length lay from the split between the two, in counts (a short half-cycle being 14); negative
  // where the run keeps its measured length. It sits in what would be padding.
  float snap_margin = -1;
};

struct SlicerSettings {
  // The Schmitt trigger's thresholds lie this share of the envelope above and below the mean.
  double hysteresis = 0.3;
  // Each sample is first averaged with this many neighbours on either side, which takes out
  // noise far above the tape's frequencies (0: none).
  std::size_t smoothing = 0;
  // How quickly the envelope falls, as the time constant in samples (0: 20 ms).
  double release = 0;
  // Lifts the short half-cycles of a dull recording: the signal minus the mean of itself this
  // many samples earlier and later, applied `emphasis` times (0: off). At a spacing of one short
  // half-cycle this doubles the short cycles against the long ones each time, takes out any
  // offset and moves no edge.
  int emphasis = 0;
  std::size_t emphasis_spacing = 0;
  // The most runs reported (0: no limit): slicing stops once this many are complete, so that
  // a signal that changes level at every sample cannot take memory in proportion to its length.
  std::size_t max_runs = 0;
  // Every sample is known to be a whole multiple of 2^-23 no greater than 1 in size, as those
  // read from a file of 8, 16 or 24 bits are: the slicer need not look before it takes its means
  // from running totals.
  bool whole_samples = false;
};

inline constexpr double MIN_HYSTERESIS = 0.02;
inline constexpr double MAX_HYSTERESIS = 0.9;

// The levels of the signal. The DC offset is removed with a centred running mean, the amplitude
// is followed with a peak envelope (quick to rise, slow to fall) so that quiet and loud
// passages slice alike, and a Schmitt trigger decides each level. The Schmitt trigger says that
// an edge came; its time is taken where the signal last crossed the mean before that, which
// does not depend on the amplitude or the slope of the edge. Nothing is reported before the
// first edge; the last run ends with the recording.
//
// `trace`, when given, is told what the trigger compared at every sample (for showing a stretch
// of a recording, not for long ones: it holds two values a sample).
struct SlicerTrace {
  std::vector<float> signal;     // the signal as the trigger saw it: its offset removed
  std::vector<float> threshold;  // how far above and below the mean a level had to reach
};
std::vector<Run> slice_levels(std::span<const float> samples, double sample_rate,
                              const SlicerSettings& settings, const ProgressFn& progress = {},
                              SlicerTrace* trace = nullptr);

// A deck or an amplifier that favours one polarity makes every high half-cycle longer and every
// low one shorter by the same time (or the reverse): its short half-cycles then lie a third of
// the way to the long ones, and neither is read. Where the highs of the runs outlast the lows by
// more than UNEVEN_DUTY of a typical run, every fall from high to low is moved back by half
// the difference; the rises, and so every whole cycle, stay where they were. Every reading of
// the import does this after slicing.
inline constexpr double UNEVEN_DUTY = 0.15;
inline constexpr std::size_t DUTY_RUNS = 64;  // the fewest runs the shift is measured over
inline constexpr double PAUSE_FACTOR = 4;     // runs longer than this many typical ones are pauses
inline constexpr double MIN_RUN = 0.25;       // samples a run keeps whatever the shift
void even_duty(std::vector<Run>& runs);
// The length at index size / 2 of the runs' lengths in order (as std::nth_element picks it):
// the typical run even_duty() measures against.
double middle_length(const std::vector<Run>& runs);

}  // namespace r38::audio

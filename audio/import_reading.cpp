/*
 * Helpers for a window and its readings: a span of the window is sliced into runs placed in
 * recording time, and readings are copied, joined and measured, with their runs and short
 * half-cycles kept in step index for index.
 */
#include "audio/import_reading.h"

namespace r38::audio::importing {

std::vector<Run> slice(const Window& window, std::size_t from, std::size_t to,
                       const SlicerSettings& settings, const ProgressFn& progress) {
  std::vector<Run> runs =
      slice_levels(window.samples.subspan(from, to - from), window.sample_rate, settings, progress);
  // Slicer starts count from the subspan's first sample, so adding window.first plus `from` places
  // them in the recording: for a window at sample 10000 and `from` 500, a run at 20 becomes 10520.
  const double offset = static_cast<double>(window.first + from);
  for (Run& run : runs) run.start += offset;
  even_duty(runs);
  return runs;
}

Reading part_of(const Reading& reading, std::size_t first, std::size_t last) {
  Reading part;
  part.runs.assign(reading.runs.begin() + static_cast<std::ptrdiff_t>(first),
                   reading.runs.begin() + static_cast<std::ptrdiff_t>(last));
  part.short_half_cycle.assign(
      reading.short_half_cycle.begin() + static_cast<std::ptrdiff_t>(first),
      reading.short_half_cycle.begin() + static_cast<std::ptrdiff_t>(last));
  return part;
}

void append(Reading& reading, const Reading& more) {
  reading.runs.insert(reading.runs.end(), more.runs.begin(), more.runs.end());
  reading.short_half_cycle.insert(reading.short_half_cycle.end(), more.short_half_cycle.begin(),
                                  more.short_half_cycle.end());
}

std::vector<double> lengths_of(const std::vector<Run>& runs) {
  std::vector<double> lengths;
  lengths.reserve(runs.size());
  for (const Run& run : runs) lengths.push_back(run.length);
  return lengths;
}

}  // namespace r38::audio::importing

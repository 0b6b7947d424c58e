// Findings: what the signal showed where the import read badly, measured as it goes by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/import_reading.h"
#include "audio/importer.h"

namespace r38::audio::importing {

// Where the level falls far below its usual height: 20 ms cells whose RMS lies more than
// LEVEL_DROP_DB below the median of the cells with signal around them, neighbours merged. The
// median is taken over each window of the import, so that the cells need not all be kept.
class LevelDrops {
 public:
  explicit LevelDrops(double sample_rate);

  // The next samples of the recording, in order.
  void add(std::span<const float> samples);

  // What was found, if anything.
  std::optional<ImportFinding> finding() const;

 private:
  double sample_rate_;
  std::size_t cell_;
  double power_ = 0;
  std::size_t in_cell_ = 0;
  std::uint64_t cells_ = 0;  // cells finished
  bool in_drop_ = false;
  double deepest_ = 0;           // in dB
  std::size_t count_ = 0;        // drops found
  std::vector<double> seconds_;  // where the first few begin
};

// How the half-cycles lay against the clusters and how the speed wandered, over the runs
// written.
struct ClusterFindings {
  std::uint64_t in_clusters = 0;
  std::uint64_t between = 0;
  float slowest = 0, fastest = 0;  // short half-cycles, in samples

  void add(const Reading& reading, std::size_t from, std::size_t to);
  void say(double sample_rate, std::vector<ImportFinding>& findings) const;
};

}  // namespace r38::audio::importing

#include "audio/import_findings.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "audio/speed.h"

namespace r38::audio::importing {
namespace {

constexpr double LEVEL_CELL_SECONDS = 0.02;
constexpr double LEVEL_DROP_DB = 10;
// Cells quieter than this hold no signal: the median is taken without them.
constexpr double SILENT_DB = -80;
// Where the first this many drops begin is kept.
constexpr std::size_t DROP_TIMES_KEPT = 5;
// The speed estimate is unsteady where its slowest lies this far above its fastest.
constexpr double UNSTEADY_RATIO = 1.1;

}  // namespace

LevelDrops::LevelDrops(double sample_rate)
    : sample_rate_(sample_rate),
      cell_(std::max<std::size_t>(1, static_cast<std::size_t>(LEVEL_CELL_SECONDS * sample_rate))) {}

void LevelDrops::add(std::span<const float> samples) {
  std::vector<double> db;
  const std::uint64_t first_cell = cells_;
  while (!samples.empty()) {
    // A cell at a time, its power summed in lanes that do not wait for each other. Shaped for
    // the compiler's output: re-measure after an upgrade.
    const std::size_t n = std::min(samples.size(), cell_ - in_cell_);
    constexpr std::size_t LANES = 16;
    std::array<float, LANES> lanes{};
    std::size_t i = 0;
    for (; i + LANES <= n; i += LANES) {
      for (std::size_t k = 0; k < LANES; ++k) lanes[k] += samples[i + k] * samples[i + k];
    }
    for (; i < n; ++i) lanes[0] += samples[i] * samples[i];
    double cell = 0;
    for (float lane : lanes) cell += static_cast<double>(lane);
    power_ += cell;
    samples = samples.subspan(n);
    if ((in_cell_ += n) < cell_) break;
    db.push_back(10 * std::log10(power_ / static_cast<double>(cell_) + 1e-12));
    power_ = 0;
    in_cell_ = 0;
  }
  cells_ += db.size();
  std::vector<double> loud;
  for (double d : db)
    if (d > SILENT_DB) loud.push_back(d);
  if (loud.empty()) return;
  std::nth_element(loud.begin(), loud.begin() + static_cast<std::ptrdiff_t>(loud.size() / 2),
                   loud.end());
  const double median = loud[loud.size() / 2];
  for (std::size_t w = 0; w < db.size(); ++w) {
    const bool low = db[w] < median - LEVEL_DROP_DB;
    if (in_drop_ && low) {
      deepest_ = std::max(deepest_, median - db[w]);
      continue;
    }
    in_drop_ = low && db[w] > SILENT_DB;
    if (!in_drop_) continue;
    deepest_ = std::max(deepest_, median - db[w]);
    if (count_++ < DROP_TIMES_KEPT)
      seconds_.push_back(static_cast<double>((first_cell + w) * cell_) / sample_rate_);
  }
}

std::optional<ImportFinding> LevelDrops::finding() const {
  if (count_ == 0) return std::nullopt;
  return ImportFinding{.kind = ImportFinding::Kind::LEVEL_DROPS,
                       .count = count_,
                       .depth_db = deepest_,
                       .seconds = seconds_};
}

void ClusterFindings::add(const Reading& reading, std::size_t from, std::size_t to) {
  // Counted in locals: kept in the members, every run would wait for the last one's store.
  // Shaped for the compiler's output: re-measure after an upgrade.
  std::uint64_t in = 0, mid = 0;
  float slow = slowest, fast = fastest;
  for (std::size_t i = from; i < to; ++i) {
    const float u = reading.short_half_cycle[i];
    const double length = reading.runs[i].length;
    if (length >= OUTLIER_FACTOR * u) continue;
    ++in;
    mid += between_clusters(length, u);
    slow = std::max(slow, u);
    fast = std::min(fast, u);
  }
  in_clusters += in;
  between += mid;
  slowest = slow;
  fastest = fast;
}

void ClusterFindings::say(double sample_rate, std::vector<ImportFinding>& findings) const {
  // One half-cycle in twenty between the clusters is more than a clean signal holds.
  if (in_clusters > 0 && between * 20 > in_clusters) {
    findings.push_back({.kind = ImportFinding::Kind::OVERLAPPING_CLUSTERS,
                        .between = between,
                        .in_clusters = in_clusters});
  }
  if (slowest > UNSTEADY_RATIO * fastest) {
    findings.push_back({.kind = ImportFinding::Kind::UNSTEADY_SPEED,
                        .slowest_baud = sample_rate / (4 * slowest),
                        .fastest_baud = sample_rate / (4 * fastest)});
  }
}

}  // namespace r38::audio::importing

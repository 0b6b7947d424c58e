#include "audio/scope.h"

#include <algorithm>
#include <cmath>

#include "audio/block_survey.h"
#include "audio/exporter.h"
#include "audio/speed.h"
#include "encode/tape_encoder.h"
#include "extract/phase_choice.h"

namespace r38::audio {
namespace {

constexpr double SPEED_POINTS_PER_SECOND = 4;

// Histograms, clusters and the start of every word in counts. Returns the word starts.
std::vector<double> read_words(std::span<const std::uint8_t> image, ScopeReport& report) {
  report.high.assign(SCOPE_BINS, 0);
  report.low.assign(SCOPE_BINS, 0);
  std::vector<double> starts;
  std::vector<double> lengths;
  double at = 0;
  for (std::size_t i = IMAGE_DATA_OFFSET; i + 1 < image.size(); i += 2) {
    const unsigned word = static_cast<unsigned>(image[i]) << 8 | image[i + 1];
    const unsigned count = word & COUNT_MASK;
    starts.push_back(at);
    lengths.push_back(count);
    at += count;
    auto& bins = (word & LEVEL_BIT) ? report.high : report.low;
    bins[std::min<std::size_t>(count, SCOPE_BINS - 1)] += 1;
  }
  starts.push_back(at);
  report.short_half_cycle = find_short_half_cycle(lengths);
  report.long_half_cycle = 2 * report.short_half_cycle;
  // The speed along an image: its short half-cycle against the standard 14 counts.
  if (report.short_half_cycle > 0) {
    const std::vector<float> local = track_short_half_cycle(lengths, report.short_half_cycle);
    const double seconds_per_count =
        static_cast<double>(TICKS_PER_COUNT) / (TICKS_PER_BIT_CELL * NOMINAL_BAUD);
    double next = 0;
    for (std::size_t w = 0; w < local.size(); ++w) {
      const double seconds = starts[w] * seconds_per_count;
      if (seconds < next) continue;
      report.speed.push_back({seconds, NOMINAL_BAUD * SHORT_HALF_CYCLE / local[w]});
      next = seconds + 1 / SPEED_POINTS_PER_SECOND;
    }
  }
  return starts;
}

}  // namespace

ScopeReport scope_image(std::span<const std::uint8_t> image, Phase phase, bool automatic) {
  ScopeReport report;
  const std::vector<double> starts = read_words(image, report);
  const double seconds_per_count =
      static_cast<double>(TICKS_PER_COUNT) / (TICKS_PER_BIT_CELL * NOMINAL_BAUD);
  report.seconds = starts.back() * seconds_per_count;
  if (automatic) phase = choose_phase(image);
  const std::vector<BlockSite> sites = survey_blocks(image, phase);
  report.phase = phase;
  for (const BlockSite& site : sites) {
    if (!site.damaged) {
      ++report.good_blocks;
      continue;
    }
    const std::size_t w = std::min(word_index(site.offset), starts.size() - 1);
    const std::size_t end = std::min(word_index(site.end_offset), starts.size() - 1);
    report.damaged.push_back({starts[w] * seconds_per_count, starts[end] * seconds_per_count, -1,
                              -1, site.offset, site.type});
  }
  return report;
}

ScopeReport scope_recording(const ImportResult& imported, std::span<const float> recording) {
  const std::size_t samples = recording.size();
  ScopeReport report;
  read_words(imported.image, report);
  const double rate = imported.sample_rate;
  report.seconds = static_cast<double>(samples) / rate;
  report.speed.clear();
  for (const SpeedPoint& p : imported.speed)
    report.speed.push_back({p.sample / rate, rate / (4 * p.short_half_cycle)});
  for (const BlockSite& site : survey_blocks(imported.image, PHASE_NORMAL)) {
    if (!site.damaged) {
      ++report.good_blocks;
      continue;
    }
    const std::size_t last = imported.word_sample.size() - 1;
    const double sample = imported.word_sample[std::min(word_index(site.offset), last)];
    const double end = std::min(imported.word_sample[std::min(word_index(site.end_offset), last)],
                                static_cast<double>(samples));
    report.damaged.push_back({sample / rate, end / rate, static_cast<std::int64_t>(sample),
                              static_cast<std::int64_t>(end), site.offset, site.type});
  }
  LevelTrack level(rate);
  level.add(recording);
  report.level = level.points();
  return report;
}

LevelTrack::LevelTrack(double sample_rate)
    : sample_rate_(sample_rate),
      slice_samples_(std::max<std::size_t>(
          1, static_cast<std::size_t>(std::lround(sample_rate * LEVEL_SLICE_SECONDS)))) {
  points_.reserve(LEVEL_POINTS);
}

void LevelTrack::add(std::span<const float> samples) {
  for (float v : samples) {
    if (in_slice_ == 0) {
      slice_low_ = slice_high_ = v;
    } else {
      slice_low_ = std::min(slice_low_, v);
      slice_high_ = std::max(slice_high_, v);
    }
    if (++in_slice_ == slice_samples_) finish_slice();
  }
}

void LevelTrack::finish_slice() {
  const float level = (slice_high_ - slice_low_) / 2;
  in_slice_ = 0;
  if (slices_in_point_ == 0) {
    point_ = {level, level};
  } else {
    point_ = {std::min(point_.quietest, level), std::max(point_.loudest, level)};
  }
  if (++slices_in_point_ == slices_per_point_) finish_point();
}

void LevelTrack::finish_point() {
  slices_in_point_ = 0;
  points_.push_back(point_);
  if (points_.size() < LEVEL_POINTS) return;
  for (std::size_t i = 0; i < LEVEL_POINTS / 2; ++i) {
    const Span& a = points_[2 * i];
    const Span& b = points_[2 * i + 1];
    points_[i] = {std::min(a.quietest, b.quietest), std::max(a.loudest, b.loudest)};
  }
  points_.resize(LEVEL_POINTS / 2);
  slices_per_point_ *= 2;
}

std::vector<LevelPoint> LevelTrack::points() const {
  // The slice and the point left unfinished at the end count as they stand.
  LevelTrack all = *this;
  if (all.in_slice_ > 0) all.finish_slice();
  if (all.slices_in_point_ > 0) all.finish_point();
  // Silence is drawn at -100 dB rather than at minus infinity.
  const auto db = [](float level) { return 20 * std::log10(std::max(level, 1e-5f)); };
  const double seconds_per_point =
      static_cast<double>(all.slice_samples_ * all.slices_per_point_) / all.sample_rate_;
  std::vector<LevelPoint> points;
  points.reserve(all.points_.size());
  for (std::size_t i = 0; i < all.points_.size(); ++i) {
    points.push_back({static_cast<double>(i) * seconds_per_point, db(all.points_[i].quietest),
                      db(all.points_[i].loudest)});
  }
  return points;
}

}  // namespace r38::audio

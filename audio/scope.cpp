#include "audio/scope.h"

#include <algorithm>
#include <cmath>

#include "audio/block_survey.h"
#include "audio/exporter.h"
#include "audio/point_track.h"
#include "audio/speed.h"
#include "decode/image_reader.h"
#include "encode/tape_encoder.h"
#include "extract/phase_choice.h"

namespace r38::audio {
namespace {

constexpr double SPEED_POINTS_PER_SECOND = 4;
// The speed along a long tape is kept in at most this many points (34 minutes at 4 a second);
// beyond, every other one goes and they come half as often, again and again.
constexpr std::size_t SPEED_POINTS_KEPT = 8192;
// The speed is followed over this many words at a time (about five minutes of tape at the
// nominal speed), so that the lengths it needs never fill more than a few megabytes.
constexpr std::size_t SPEED_WINDOW = std::size_t{1} << 20;

constexpr double SECONDS_PER_COUNT =
    static_cast<double>(TICKS_PER_COUNT) / (TICKS_PER_BIT_CELL * NOMINAL_BAUD);

// Walks an image's words once: the histograms, the clusters, the speed along the tape (at the
// nominal speed) and the start, in counts, of the words asked for beforehand.
class WordWalk {
 public:
  explicit WordWalk(ScopeReport& report) : report_(report) {
    report.high.assign(SCOPE_BINS, 0);
    report.low.assign(SCOPE_BINS, 0);
  }

  // The start of word `w` goes to `*at` (the end of the tape when it has fewer words).
  void want_start(std::size_t w, double* at) { wanted_.push_back({w, at}); }

  void walk(ImageReader& image) {
    std::stable_sort(wanted_.begin(), wanted_.end(),
                     [](const Wanted& a, const Wanted& b) { return a.word < b.word; });
    if (image.peek(IMAGE_DATA_OFFSET) == IMAGE_DATA_OFFSET) {
      image.skip(IMAGE_DATA_OFFSET);
      while (image.buffered() >= 2 || image.peek(2) == 2) {
        add(static_cast<unsigned>(image.data()[0]) << 8 | image.data()[1]);
        image.skip(2);
      }
    }
    end_window();
    for (; next_wanted_ < wanted_.size(); ++next_wanted_) *wanted_[next_wanted_].at = at_;
  }

  // The tape's length in counts.
  double counts() const { return at_; }

 private:
  struct Wanted {
    std::size_t word;
    double* at;
  };

  void add(unsigned word) {
    for (; next_wanted_ < wanted_.size() && wanted_[next_wanted_].word <= words_; ++next_wanted_) {
      *wanted_[next_wanted_].at = at_;
    }
    const unsigned count = word & COUNT_MASK;
    lengths_.push_back(count);
    at_ += count;
    ++words_;
    auto& bins = (word & LEVEL_BIT) ? report_.high : report_.low;
    bins[std::min<std::size_t>(count, SCOPE_BINS - 1)] += 1;
    if (lengths_.size() == SPEED_WINDOW) end_window();
  }

  // The speed over the window: its short half-cycle against the standard 14 counts. The
  // clusters are those of the first window that has any, and every window's speed is followed
  // from them, as a tape held whole is followed from its own.
  void end_window() {
    if (lengths_.empty()) return;
    if (report_.short_half_cycle == 0) {
      report_.short_half_cycle = find_short_half_cycle(lengths_);
      report_.long_half_cycle = 2 * report_.short_half_cycle;
    }
    if (const double short_half_cycle = report_.short_half_cycle; short_half_cycle > 0) {
      const std::vector<float> local = track_short_half_cycle(lengths_, short_half_cycle);
      double start = window_at_;
      for (std::size_t w = 0; w < local.size(); start += lengths_[w], ++w) {
        const double seconds = start * SECONDS_PER_COUNT;
        if (seconds < next_point_) continue;
        report_.speed.push_back({seconds, NOMINAL_BAUD * SHORT_HALF_CYCLE / local[w]});
        next_point_ = seconds + point_spacing_;
        if (report_.speed.size() == SPEED_POINTS_KEPT) thin_speed();
      }
    }
    window_at_ = at_;
    lengths_.clear();
  }

  // Every other point goes, and the points to come lie twice as far apart.
  void thin_speed() {
    auto& speed = report_.speed;
    halve_points(speed, first_of<ScopeReport::BaudPoint>);
    point_spacing_ *= 2;
    next_point_ = speed.back().seconds + point_spacing_;
  }

  ScopeReport& report_;
  std::vector<Wanted> wanted_;
  std::size_t next_wanted_ = 0;
  std::vector<double> lengths_;  // the window's
  std::size_t words_ = 0;
  double at_ = 0;          // counts so far
  double window_at_ = 0;   // counts before the window
  double next_point_ = 0;  // the time of the next speed point
  double point_spacing_ = 1 / SPEED_POINTS_PER_SECOND;
};

}  // namespace

std::string scope_image(const ImagePasses& image, Phase phase, bool automatic,
                        ScopeReport& report) {
  report = ScopeReport{};
  std::string why;
  if (automatic) why = choose_phase(image, phase);
  report.phase = phase;
  // Where each damaged block kept ends, by image offset, until the walk turns it into a time.
  std::vector<std::uint64_t> ends;
  if (why.empty()) {
    why = image([&](ImageReader& reader) {
      survey_blocks(reader, phase, [&](const BlockSite& site) {
        if (!site.damaged) {
          ++report.good_blocks;
          return;
        }
        ++report.damaged_total;
        if (report.damaged.size() == SCOPE_DAMAGED_KEPT) return;
        report.damaged.push_back({0, 0, -1, -1, site.offset, site.type});
        ends.push_back(site.end_offset);
      });
    });
  }
  WordWalk walk(report);
  for (std::size_t i = 0; i < report.damaged.size(); ++i) {
    walk.want_start(word_index(report.damaged[i].offset), &report.damaged[i].seconds);
    walk.want_start(word_index(ends[i]), &report.damaged[i].end_seconds);
  }
  if (why.empty()) why = image([&](ImageReader& reader) { walk.walk(reader); });
  for (auto& d : report.damaged) {
    d.seconds *= SECONDS_PER_COUNT;
    d.end_seconds *= SECONDS_PER_COUNT;
  }
  report.seconds = walk.counts() * SECONDS_PER_COUNT;
  return why;
}

std::string scope_recording(const ImportResult& imported, const ImagePasses& image,
                            ScopeReport& report) {
  report = ScopeReport{};
  WordWalk walk(report);
  std::string why = image([&](ImageReader& reader) { walk.walk(reader); });
  const double rate = imported.sample_rate;
  report.seconds = static_cast<double>(imported.samples) / rate;
  report.speed.clear();
  for (const SpeedPoint& p : imported.speed)
    report.speed.push_back({p.sample / rate, rate / (4 * p.short_half_cycle)});
  report.recording = true;
  report.sample_rate = rate;
  report.phase = imported.inverted ? PHASE_REVERSE : PHASE_NORMAL;
  for (const BlockRead& block : imported.blocks) {
    const bool repaired = recovered(block);
    if (!block.damaged && !block.uncertain) ++report.good_blocks;
    if (!block.damaged && !block.uncertain && !repaired) continue;
    auto& kept = block.damaged     ? report.damaged
                 : block.uncertain ? report.uncertain
                                   : report.repaired;
    ++(block.damaged     ? report.damaged_total
       : block.uncertain ? report.uncertain_total
                         : report.repaired_total);
    if (kept.size() == SCOPE_DAMAGED_KEPT) continue;
    const double end = std::min(block.end_sample, static_cast<double>(imported.samples));
    kept.push_back({block.sample / rate, end / rate, static_cast<std::int64_t>(block.sample),
                    static_cast<std::int64_t>(end), block.offset, block.type,
                    block.uncertain ? doubt_text(block, rate)
                    : repaired      ? std::string("read by ") + block.read_by
                                    : "",
                    block.read_by});
  }
  for (const double sample : imported.lost_blocks) report.lost.push_back({sample / rate, sample});
  report.level = imported.level;
  if (why.empty() && imported.blocks.read_failed()) why = BLOCKS_NOT_READ_BACK;
  return why;
}

}  // namespace r38::audio

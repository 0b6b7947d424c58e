/*
 * Degrades rendered tape audio the way worn tapes and decks do, and reads it back plainly, for
 * tests of how far the import copes. Most helpers change a sample vector in place: dropouts, level
 * pumping, print-through, filters, azimuth error, hum and hiss. wobble and change_speed resample
 * into a new vector, and play_on_deck moves each zero crossing by a deck's timing before
 * resampling at a wavering speed. plain_read turns samples back into an image, and whole_files
 * decodes an image, keeping only files read without a checksum error inside them.
 */
#include "support/worn_audio.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "decode/image_reader.h"
#include "decode/tape_decoder.h"
#include "encode/tape_encoder.h"
#include "extract/extractor.h"

namespace r38::test {
namespace {

constexpr double PI = std::numbers::pi;

// Mean square over the nonzero samples only, so silence around a recording does not dilute its
// power; all zeros give 0.
double power_of(const std::vector<float>& samples) {
  double power = 0;
  std::size_t counted = 0;
  for (float x : samples) {
    if (x == 0) continue;
    power += static_cast<double>(x) * x;
    ++counted;
  }
  return counted ? power / static_cast<double>(counted) : 0;
}

double from_db(double db) {
  return std::pow(10.0, db / 20);
}

// A second-order section, direct form I.
struct Biquad {
  double b0, b1, b2, a1, a2;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  double operator()(double x) {
    const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
  }
};

// A second-order low-pass with all coefficients divided by a0; its gain at the cutoff is q, so
// 0.707 gives -3 dB.
Biquad low_pass_section(double rate, double cutoff, double q) {
  const double w = 2 * PI * cutoff / rate;
  const double alpha = std::sin(w) / (2 * q);
  const double c = std::cos(w);
  const double a0 = 1 + alpha;
  return Biquad{(1 - c) / 2 / a0, (1 - c) / a0, (1 - c) / 2 / a0, -2 * c / a0, (1 - alpha) / a0};
}

// Events at random times about `every` seconds apart.
std::vector<double> event_times(double seconds, double every, unsigned seed) {
  // The first event falls at 0.25 to 0.75 of `every`, each later one 0.5 to 1.5 of `every` after
  // the last: with every 4 and 10 seconds, say 1.6, 6.0 and 9.1. The same seed gives the same
  // times.
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> spread(0.5, 1.5);
  std::vector<double> times;
  for (double t = every * spread(random) / 2; t < seconds; t += every * spread(random))
    times.push_back(t);
  return times;
}

// Keeps only files with no checksum error while they were read; an error outside a file leaves the
// next one kept, and a later file of the same name replaces the earlier one.
class Collect : public ExtractorEvents {
 public:
  std::map<std::string, std::vector<std::uint8_t>> files;
  void checksum_error(bool in_file, std::uint64_t) override { damaged_ |= in_file; }
  bool file_started(const FileHeader& header) override {
    name_ = header.output_name;
    bytes_.clear();
    damaged_ = false;
    return true;
  }
  void file_data(const std::uint8_t* bytes, std::size_t count) override {
    bytes_.insert(bytes_.end(), bytes, bytes + count);
  }
  void file_ended(const FileSummary&) override {
    // Stored only here, so a file that never ends is not kept.
    if (!damaged_) files[name_] = bytes_;
  }

 private:
  std::string name_;
  std::vector<std::uint8_t> bytes_;
  bool damaged_ = false;
};

}  // namespace

// Reads samples the simplest way: crossings of the mean, each half-cycle classed short or long by
// a split between the two commonest lengths, with no tracking of speed or level.
std::vector<std::uint8_t> plain_read(std::span<const float> samples) {
  TapeEncoder encoder;
  if (samples.empty()) return encoder.take();
  double mean = 0;
  for (float x : samples) mean += x;
  mean /= static_cast<double>(samples.size());
  struct HalfCycle {
    double length;
    int level;
  };
  std::vector<HalfCycle> halves;
  double last = -1;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const double a = samples[i - 1] - mean;
    const double b = samples[i] - mean;
    if ((a < 0) == (b < 0)) continue;
    // Linear interpolation of the crossing: a = 0.3 and b = -0.1 put it at i - 1 + 0.75.
    const double at = static_cast<double>(i - 1) + a / (a - b);
    // The first crossing only starts the timing; each later one closes the half-cycle since the
    // one before.
    if (last >= 0) halves.push_back({at - last, a < 0 ? 1 : 0});
    last = at;
  }
  // Histogram in bins of a quarter sample, smoothed over five bins.
  constexpr double BIN = 0.25;
  // A quarter-sample bin each, up to 100 samples; longer half-cycles all land in the last bin.
  std::vector<double> bins(400, 0);
  for (const HalfCycle& h : halves)
    bins[std::min<std::size_t>(bins.size() - 1, static_cast<std::size_t>(h.length / BIN))] += 1;
  std::vector<double> smooth(bins.size(), 0);
  for (std::size_t i = 2; i + 2 < bins.size(); ++i)
    smooth[i] = bins[i - 2] + bins[i - 1] + bins[i] + bins[i + 1] + bins[i + 2];
  std::size_t first = 0, second = 0;
  // Local peaks, a plateau counting at its rightmost bin; first and second keep the two tallest,
  // both starting at bin 0, whose smoothed count is 0.
  for (std::size_t i = 1; i + 1 < smooth.size() - 1; ++i) {
    if (smooth[i] <= 0 || smooth[i] < smooth[i - 1] || smooth[i] <= smooth[i + 1]) continue;
    if (smooth[i] > smooth[first]) {
      second = first;
      first = i;
    } else if (smooth[i] > smooth[second]) {
      second = i;
    }
  }
  // Midway between the two peaks' bin centres: peaks at bins 40 and 80 give 121 × 0.25 / 2 =
  // 15.125 samples.
  const double split = (static_cast<double>(first + second) + 1) * BIN / 2;
  for (const HalfCycle& h : halves)
    encoder.word(h.level, h.length < split ? SHORT_HALF_CYCLE : LONG_HALF_CYCLE);
  return encoder.take();
}

std::map<std::string, std::vector<std::uint8_t>> whole_files(std::span<const std::uint8_t> image) {
  Collect collect;
  if (image.size() <= IMAGE_DATA_OFFSET) return {};
  ImageReader reader(image.data() + IMAGE_DATA_OFFSET, image.size() - IMAGE_DATA_OFFSET);
  TapeDecoder decoder(reader, PHASE_NORMAL);
  BlockBuffer buffer;
  extract_files(decoder, buffer, collect);
  return collect.files;
}

void add_dropouts(std::vector<float>& samples, double rate, double depth_db, double seconds,
                  double every, unsigned seed) {
  // The level at the bottom of a dropout: depth 20 dB leaves 0.1 of the signal. Ramps last a
  // millisecond, 44.1 samples at 44100.
  const double floor = from_db(-depth_db);
  const double slope = 0.001 * rate;
  for (double t : event_times(static_cast<double>(samples.size()) / rate, every, seed)) {
    const double start = t * rate;
    const double end = start + seconds * rate;
    const auto from = static_cast<std::size_t>(std::max(0.0, start - slope));
    const auto to = std::min(samples.size(), static_cast<std::size_t>(end + slope));
    for (std::size_t i = from; i < to; ++i) {
      const double x = static_cast<double>(i);
      // into climbs from 0 to 1 over the ramp before a dropout, stays 1 across it and falls back
      // over the ramp after, scaling each sample from 1 down to floor.
      const double into =
          std::clamp(std::min(x - (start - slope), end + slope - x) / slope, 0.0, 1.0);
      samples[i] = static_cast<float>(samples[i] * (1 - into * (1 - floor)));
    }
  }
}

void add_agc_pumping(std::vector<float>& samples, double rate, double drop_db, double release,
                     double every, unsigned seed) {
  const std::vector<double> times =
      event_times(static_cast<double>(samples.size()) / rate, every, seed);
  const double attack = std::exp(-1 / (0.001 * rate));
  const double recover = std::exp(-1 / (release * rate));
  double reduction = 0;  // in dB
  std::size_t next = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    double target = 0;
    // The target is drop_db for two milliseconds from an event's time; only then does the next
    // event count.
    if (next < times.size() && static_cast<double>(i) >= times[next] * rate) {
      target = drop_db;
      if (static_cast<double>(i) >= times[next] * rate + 0.002 * rate) ++next;
    }
    // The reduction climbs toward a higher target at the one-millisecond attack, and otherwise
    // decays toward 0 dB over `release` seconds.
    reduction = target > reduction ? target + (reduction - target) * attack : reduction * recover;
    samples[i] = static_cast<float>(samples[i] * from_db(-reduction));
  }
}

void add_print_through(std::vector<float>& samples, double rate, double distance, double pre_db,
                       double post_db) {
  // Each sample gets an echo of the one `distance` seconds later at pre_db and of the one as much
  // earlier at post_db, both from the unaltered copy, so echoes are not echoed again.
  const auto d = static_cast<std::size_t>(distance * rate);
  const std::vector<float> dry = samples;
  const double pre = from_db(pre_db);
  const double post = from_db(post_db);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    double y = dry[i];
    if (i + d < dry.size()) y += pre * dry[i + d];
    if (i >= d) y += post * dry[i - d];
    samples[i] = static_cast<float>(y);
  }
}

void low_pass(std::vector<float>& samples, double rate, double cutoff_hz, int order) {
  // order / 2 sections run in turn; an odd order rounds down, so order 1 leaves the samples as
  // they are.
  for (int k = 0; k < order / 2; ++k) {
    // The poles of a Butterworth filter, one conjugate pair per section.
    const double q = 1 / (2 * std::sin(PI * (2 * k + 1) / (2.0 * order)));
    Biquad section = low_pass_section(rate, cutoff_hz, q);
    for (float& x : samples) x = static_cast<float>(section(x));
  }
}

void high_pass(std::vector<float>& samples, double rate, double cutoff_hz) {
  // Each output is the previous output plus the input's change, scaled by a, so a constant offset
  // dies away.
  const double a = 1 / (1 + 2 * PI * cutoff_hz / rate);
  double previous_x = 0, y = 0;
  for (float& x : samples) {
    y = a * (y + x - previous_x);
    previous_x = x;
    x = static_cast<float>(y);
  }
}

void add_azimuth_error(std::vector<float>& samples, double rate, double delay) {
  const std::vector<float> dry = samples;
  // The late copy is read at a fractional delay between two samples and averaged with the direct
  // signal; samples before the delay stay as they were.
  const double d = delay * rate;
  const auto whole = static_cast<std::size_t>(d);
  const double part = d - static_cast<double>(whole);
  for (std::size_t i = whole + 1; i < samples.size(); ++i) {
    const double late = dry[i - whole] * (1 - part) + dry[i - whole - 1] * part;
    samples[i] = static_cast<float>((dry[i] + late) / 2);
  }
}

void add_hum(std::vector<float>& samples, double rate, double level_db) {
  // sqrt(2 × power) is the amplitude of a sine of the signal's power, so the 50 Hz hum sits
  // level_db against it.
  const double amplitude = std::sqrt(2 * power_of(samples)) * from_db(level_db);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] +=
        static_cast<float>(amplitude * std::sin(2 * PI * 50 * static_cast<double>(i) / rate));
}

void add_hiss(std::vector<float>& samples, double snr_db, unsigned seed, std::size_t from,
              std::size_t to) {
  std::mt19937 random(seed);
  // The noise's spread is the signal's RMS over its nonzero samples, lowered by snr_db; only
  // samples in [from, to) get noise.
  std::normal_distribution<double> noise(0, std::sqrt(power_of(samples)) * from_db(-snr_db));
  for (std::size_t i = from; i < std::min(to, samples.size()); ++i)
    samples[i] += static_cast<float>(noise(random));
}

std::vector<float> wobble(const std::vector<float>& samples, double rate, double depth, double hz) {
  std::vector<float> out;
  double at = 0;
  // Steps through the input at 1 plus a sine of `depth`: depth 0.01 plays up to 1% faster and
  // slower, `hz` times a second of output.
  for (std::size_t i = 0; at + 1 < static_cast<double>(samples.size()); ++i) {
    const auto k = static_cast<std::size_t>(at);
    const double f = at - static_cast<double>(k);
    out.push_back(static_cast<float>(samples[k] * (1 - f) + samples[k + 1] * f));
    at += 1 + depth * std::sin(2 * PI * hz * static_cast<double>(i) / rate);
  }
  return out;
}

std::vector<float> change_speed(const std::vector<float>& samples, std::size_t at, double factor) {
  // Samples before `at` are copied as they are; from there the input is read every `factor`
  // samples, so 2 plays the rest twice as fast in half the length.
  std::vector<float> out(samples.begin(), samples.begin() + std::min(at, samples.size()));
  for (double source = static_cast<double>(out.size());
       source + 1 < static_cast<double>(samples.size()); source += factor) {
    const auto k = static_cast<std::size_t>(source);
    const double f = source - static_cast<double>(k);
    out.push_back(static_cast<float>(samples[k] * (1 - f) + samples[k + 1] * f));
  }
  return out;
}

// Draws one deck's timing from the ranges below, the same seed giving the same deck; duty and
// fall_wander are not set here.
DeckTiming measured_deck(unsigned seed) {
  std::mt19937 random(seed);
  const auto between = [&](double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(random);
  };
  DeckTiming deck;
  deck.late = between(0.20, 0.27);
  deck.jitter = between(0.02, 0.03);
  deck.glitch_every = between(3, 8);
  deck.wow = between(0.0013, 0.0049);
  deck.wow_hz = between(0.4, 1.5);
  deck.flutter = between(0.0009, 0.0040);
  deck.flutter_hz = between(5, 15);
  return deck;
}

// Reshapes a clean rendering as a deck would play it: crossings are found, moved by timing rules,
// jitter and glitches, kept in order, and the output resampled so each crossing falls where it was
// moved to, under wow and flutter.
std::vector<float> play_on_deck(const std::vector<float>& samples, double rate,
                                double short_half_cycle, const DeckTiming& deck, double strength,
                                unsigned seed) {
  // The zero crossings. Silence has none.
  std::vector<double> crossings;
  std::vector<bool> falls;
  double before = 0;
  std::size_t before_at = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double x = samples[i];
    if (x == 0) continue;
    if (before != 0 && (before < 0) != (x < 0)) {
      crossings.push_back(static_cast<double>(before_at) +
                          static_cast<double>(i - before_at) * before / (before - x));
      falls.push_back(x < 0);
    }
    before = x;
    before_at = i;
  }
  // Fewer than two crossings leave no half-cycle to measure, and the input comes back unchanged.
  if (crossings.size() < 2) return samples;
  // 1 for a short half-cycle, 2 for a long one, 0 for anything else.
  const auto kind = [&](std::size_t k) {
    if (k + 1 >= crossings.size()) return 0;
    const double length = (crossings[k + 1] - crossings[k]) / short_half_cycle;
    // Lengths are in short half-cycles: below 1.5 is short, 1.5 to 3 is long, and anything more (a
    // pause, or the last crossing) is 0.
    return length < 1.5 ? 1 : length < 3 ? 2 : 0;
  };
  // Each crossing moved by the half-cycle it begins: that of a long one late, that of a short
  // one before a long one half as late, so that the short one gains `late`.
  std::mt19937 random(seed);
  std::normal_distribution<double> wander(0, deck.jitter * strength);
  std::normal_distribution<double> fall(0, 1);
  std::vector<double> moved(crossings.size());
  for (std::size_t k = 0; k < crossings.size(); ++k) {
    const int own = kind(k);
    double shift = 0;
    // Only crossings inside a run of classed half-cycles move, so the first crossing after a pause
    // stays where it was.
    if (own != 0 && (k == 0 || kind(k - 1) != 0)) {
      shift = wander(random);
      // With late 0.2, a long half-cycle's start moves 0.3 short half-cycles, and a short one
      // before it 0.1, so the short one gains 0.2.
      if (own == 2) shift += 1.5 * deck.late * strength;
      if (own == 1 && kind(k + 1) == 2) shift += 0.5 * deck.late * strength;
      if (falls[k]) shift += deck.duty * strength;
      // Drawn only where asked for, so that every other deck plays as it did.
      if (falls[k] && deck.fall_wander > 0) shift += deck.fall_wander * fall(random) * strength;
    }
    moved[k] = crossings[k] + shift * short_half_cycle;
  }
  const auto moves = [&](std::size_t k) { return kind(k) != 0 && k > 0 && kind(k - 1) != 0; };
  std::uniform_real_distribution<double> share(0, 1);
  for (const double t :
       event_times(static_cast<double>(samples.size()) / rate, deck.glitch_every, seed)) {
    auto k = static_cast<std::size_t>(
        std::lower_bound(crossings.begin(), crossings.end(), t * rate) - crossings.begin());
    // Three glitches in four nudge the crossing at the event 0.3 to 0.45 short half-cycles late;
    // the rest scatter every movable crossing over the next 10 to 20 milliseconds by up to ±0.45.
    if (share(random) < 0.75) {
      if (k < crossings.size() && moves(k))
        moved[k] += (0.3 + 0.15 * share(random)) * strength * short_half_cycle;
      continue;
    }
    for (const double end = (t + 0.01 + 0.01 * share(random)) * rate;
         k < crossings.size() && crossings[k] < end; ++k) {
      if (moves(k)) moved[k] += (share(random) - 0.5) * 0.9 * strength * short_half_cycle;
    }
  }
  // Moves could cross; each crossing is kept at least a tenth of a short half-cycle after the one
  // before, so the mapping below keeps increasing.
  for (std::size_t k = 1; k < moved.size(); ++k)
    moved[k] = std::max(moved[k], moved[k - 1] + 0.1 * short_half_cycle);
  // Each output sample stands at a time of the moved crossings, the speed wavering; that time is
  // found in the clean rendering half-cycle by half-cycle, and the rendering interpolated there.
  const double wow = std::sqrt(2.0) * deck.wow * strength;
  const double flutter = std::sqrt(2.0) * deck.flutter * strength;
  const double wow_phase = std::uniform_real_distribution<double>(0, 2 * PI)(random);
  const double flutter_phase = std::uniform_real_distribution<double>(0, 2 * PI)(random);
  std::vector<float> out;
  out.reserve(samples.size() + samples.size() / 8);
  std::size_t k = 0;
  double at = 0;
  for (std::size_t j = 0;; ++j) {
    while (k + 1 < moved.size() && at >= moved[k + 1]) ++k;
    double source;
    // Before the first moved crossing and after the last, time runs one to one; between two, it is
    // stretched linearly, so moved crossing k maps back to crossing k.
    if (at < moved[0] || k + 1 == moved.size()) {
      source = crossings[k] + (at - moved[k]);
    } else {
      source = crossings[k] +
               (at - moved[k]) * (crossings[k + 1] - crossings[k]) / (moved[k + 1] - moved[k]);
    }
    const auto i = static_cast<std::size_t>(source);
    if (i + 2 >= samples.size()) break;
    // Catmull-Rom between samples i and i + 1.
    const double f = source - static_cast<double>(i);
    const double p0 = i > 0 ? samples[i - 1] : samples[i];
    const double p1 = samples[i], p2 = samples[i + 1], p3 = samples[i + 2];
    out.push_back(static_cast<float>(
        p1 +
        0.5 * f * (p2 - p0 + f * (2 * p0 - 5 * p1 + 4 * p2 - p3 + f * (3 * (p1 - p2) + p3 - p0)))));
    const double t = static_cast<double>(j) / rate;
    // Output time advances by one sample plus the speed error, so a positive swing reads the clean
    // rendering faster.
    at += 1 + wow * std::sin(2 * PI * deck.wow_hz * t + wow_phase) +
          flutter * std::sin(2 * PI * deck.flutter_hz * t + flutter_phase);
  }
  return out;
}

}  // namespace r38::test

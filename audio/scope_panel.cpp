#include "audio/scope_panel.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "audio/speed.h"
#include "decode/decision_margins.h"
#include "encode/tape_encoder.h"

namespace r38::audio {
namespace {

// The slicer's envelope and mean take this long to steady before the stretch shown.
constexpr double SETTLE_SECONDS = 0.05;
// The recording is read this many samples at a time.
constexpr std::size_t CHUNK = std::size_t{1} << 16;

// The short half-cycle in force at `sample`, from the speed measured along the recording.
double short_half_cycle_at(const PanelContext& context, double sample) {
  const auto& speed = context.speed;
  if (speed.empty()) return context.short_half_cycle;
  const auto after = std::partition_point(speed.begin(), speed.end(),
                                          [&](const SpeedPoint& p) { return p.sample <= sample; });
  if (after == speed.begin()) return after->short_half_cycle;
  if (after == speed.end()) return speed.back().short_half_cycle;
  const auto& a = *(after - 1);
  const auto& b = *after;
  const double share = (sample - a.sample) / std::max(1.0, b.sample - a.sample);
  return a.short_half_cycle + share * (b.short_half_cycle - a.short_half_cycle);
}

std::int8_t quantised(float value, float scale) {
  return static_cast<std::int8_t>(std::clamp(std::lround(127 * value / scale), -127L, 127L));
}

// The bits the decoder's rule makes of the half-cycles, timed in samples, and the bytes they
// frame. The half-cycles become image words one for one (rounded from the panel's start, as the
// import rounds from the recording's), so each decision names the half-cycles it was timed on.
void decide(ScopePanel& panel, const std::vector<double>& samples_per_count) {
  const auto& cycles = panel.half_cycles;
  std::vector<std::uint8_t> image(IMAGE_MAGIC, IMAGE_MAGIC + IMAGE_MAGIC_LENGTH);
  std::vector<double> word_counts;  // where each word begins before rounding
  double counts = 0;
  long long rounded = 0;
  for (std::size_t i = 0; i < cycles.size(); ++i) {
    word_counts.push_back(counts);
    counts += cycles[i].counts;
    const long long end = std::llround(counts);
    const auto count = static_cast<unsigned>(std::clamp(end - rounded, 0LL, 0x7FFFLL));
    rounded = end;
    const unsigned word = (cycles[i].level ? LEVEL_BIT : 0) | count;
    image.push_back(static_cast<std::uint8_t>(word >> 8));
    image.push_back(static_cast<std::uint8_t>(word & 0xFF));
  }
  word_counts.push_back(counts);
  const std::vector<Decision> decisions = bit_decisions(image, PHASE_NORMAL, word_counts);
  constexpr double SAMPLE_AT = static_cast<double>(SAMPLE_DELAY) / TICKS_PER_COUNT;
  std::vector<float> edge_start;  // each bit's rising edge
  for (const Decision& d : decisions) {
    const double at = cycles[d.edge].start + SAMPLE_AT * samples_per_count[d.edge];
    panel.bits.push_back({static_cast<float>(at), d.margin, d.bit});
    edge_start.push_back(cycles[d.edge].start);
  }
  // Bytes as the decoder frames them: idle 1 bits, a start bit, eight data bits, two stop bits.
  const auto& bits = panel.bits;
  for (std::size_t b = 0; b < bits.size();) {
    if (bits[b].bit == 1) {
      ++b;
      continue;
    }
    if (b + 11 > bits.size()) break;
    int value = 0;
    for (int k = 0; k < 8; ++k) value |= bits[b + 1 + static_cast<std::size_t>(k)].bit << k;
    const bool framed = bits[b + 9].bit == 1 && bits[b + 10].bit == 1;
    const float end = b + 11 < bits.size()
                          ? edge_start[b + 11]
                          : bits[b + 10].at + (bits[b + 10].at - edge_start[b + 10]);
    panel.bytes.push_back({edge_start[b], end, value, framed});
    b += 11;
  }
  const double block_from = panel.block_from - static_cast<double>(panel.from);
  const double block_to = panel.block_to - static_cast<double>(panel.from);
  // The block's first byte is the first to reach into it: where the import placed the block's
  // start can lie a little within the sync mark's start bit.
  std::size_t i = 0;
  while (i < panel.bytes.size() && panel.bytes[i].end <= block_from) ++i;
  panel.block_first_byte = static_cast<int>(i);
  for (; i < panel.bytes.size() && panel.bytes[i].start < block_to; ++i) {
    if (!panel.bytes[i].framed) {
      panel.first_wrong_byte = static_cast<int>(i);
      break;
    }
  }
}

}  // namespace

ScopePanel panel_of(std::vector<float> samples, std::uint64_t from, std::size_t settle,
                    const PanelContext& context, const PanelRequest& request) {
  ScopePanel panel;
  panel.kind = request.kind;
  panel.title = request.title;
  panel.note = request.note;
  panel.how = request.how;
  panel.block_from = request.block_from;
  panel.block_to = request.block_to;
  panel.from = from + settle;
  panel.truncated =
      request.block_to - request.block_from > PANEL_MOST_SECONDS * context.sample_rate;
  panel.short_half_cycle = short_half_cycle_at(context, request.block_from);
  // Sliced as the reading that made the block did.
  bool snapped = false;
  const SlicerSettings settings =
      reading_settings(request.how, context.slicer, panel.short_half_cycle, snapped);
  SlicerTrace trace;
  std::vector<Run> runs = slice_levels(samples, context.sample_rate, settings, {}, &trace);
  even_duty(runs);
  samples = {};
  settle = std::min(settle, trace.signal.size());
  float scale = 0;
  for (std::size_t i = settle; i < trace.signal.size(); ++i)
    scale = std::max({scale, std::abs(trace.signal[i]), trace.threshold[i]});
  panel.scale = scale > 0 ? scale : 1;
  for (std::size_t i = settle; i < trace.signal.size(); ++i)
    panel.signal.push_back(quantised(trace.signal[i], panel.scale));
  for (std::size_t i = settle; i < trace.threshold.size(); i += PANEL_THRESHOLD_STEP)
    panel.threshold.push_back(quantised(trace.threshold[i], panel.scale));

  // The half-cycles from the first to begin in the stretch shown; the slicer reports none before
  // its first edge.
  std::vector<double> samples_per_count;
  const auto shown = static_cast<double>(settle);
  for (const Run& run : runs) {
    if (run.start < shown) continue;
    const double place = static_cast<double>(from) + run.start;
    const double per_count = short_half_cycle_at(context, place) / SHORT_HALF_CYCLE;
    double counts = run.length / per_count;
    const char kind = counts >= OUTLIER_FACTOR * SHORT_HALF_CYCLE ? 'x'
                      : counts < 1.5 * SHORT_HALF_CYCLE           ? 's'
                                                                  : 'l';
    // A snapping reading makes each half-cycle exactly a short or a long one.
    if (snapped && kind != 'x') counts = kind == 's' ? SHORT_HALF_CYCLE : 2 * SHORT_HALF_CYCLE;
    // The image holds the levels the right way up for the normal phase.
    const auto level = static_cast<std::uint8_t>(run.level ^ (context.inverted ? 1 : 0));
    panel.half_cycles.push_back({static_cast<float>(run.start - shown),
                                 static_cast<float>(run.length), static_cast<float>(counts), level,
                                 kind});
    samples_per_count.push_back(per_count);
  }
  decide(panel, samples_per_count);
  return panel;
}

std::string look_closer(const SampleSource& source, const PanelContext& recording,
                        const std::vector<PanelRequest>& requests,
                        std::vector<ScopePanel>& panels) {
  PanelContext context = recording;
  context.slicer.whole_samples = source.whole_samples;
  panels.assign(requests.size(), ScopePanel{});
  const double rate = context.sample_rate;
  struct Stretch {
    std::size_t request;
    std::uint64_t from, to;  // samples [from, to) read, the first `settle` to steady the slicer
    std::size_t settle;
    std::vector<float> samples;
    bool done = false;
  };
  std::vector<Stretch> stretches;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const PanelRequest& r = requests[i];
    const double shown_from = std::max(0.0, r.block_from - PANEL_MARGIN_SECONDS * rate);
    const double shown_to =
        std::min(r.block_to + PANEL_MARGIN_SECONDS * rate, shown_from + PANEL_MOST_SECONDS * rate);
    const double from = std::max(0.0, shown_from - SETTLE_SECONDS * rate);
    Stretch s{i,
              static_cast<std::uint64_t>(from),
              static_cast<std::uint64_t>(std::max(shown_to, shown_from + 1)),
              static_cast<std::size_t>(shown_from - std::floor(from)),
              {}};
    stretches.push_back(std::move(s));
  }
  std::uint64_t last = 0;
  for (const Stretch& s : stretches) last = std::max(last, s.to);
  const auto finish = [&](Stretch& s) {
    const std::size_t settle = std::min(s.settle, s.samples.size());
    panels[s.request] =
        panel_of(std::move(s.samples), s.from, settle, context, requests[s.request]);
    s.samples = {};
    s.done = true;
  };
  std::vector<float> chunk(CHUNK);
  std::uint64_t at = 0;
  std::string why;
  while (at < last) {
    const std::size_t n = source.read(chunk, why);
    if (!why.empty()) return why;
    if (n == 0) break;
    const std::uint64_t end = at + n;
    for (Stretch& s : stretches) {
      if (s.done || s.to <= at || s.from >= end) continue;
      const std::uint64_t a = std::max(s.from, at), b = std::min(s.to, end);
      s.samples.insert(s.samples.end(), chunk.begin() + static_cast<std::ptrdiff_t>(a - at),
                       chunk.begin() + static_cast<std::ptrdiff_t>(b - at));
      if (b == s.to) finish(s);
    }
    at = end;
  }
  // Stretches the recording ended within.
  for (Stretch& s : stretches) {
    if (!s.done) finish(s);
  }
  return {};
}

}  // namespace r38::audio

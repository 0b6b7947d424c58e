#include "audio/rereading.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "audio/importer.h"
#include "audio/speed.h"

namespace r38::audio::importing {
BlockTally tally_reading(const Reading& reading, bool inverted) {
  const WindowImage scratch = write_words(reading, inverted);
  BlockTally t;
  for (const BlockSite& site : survey_blocks(scratch.image, PHASE_NORMAL))
    (site.damaged ? t.damaged : t.good)++;
  return t;
}

std::size_t long_runs(const Reading& reading, std::size_t first, std::size_t last) {
  std::size_t count = 0;
  for (std::size_t i = first; i < last; ++i)
    count += long_half_cycle(reading.runs[i].length, reading.short_half_cycle[i]);
  return count;
}

std::vector<Stretch> stretches_to_retry(const Reading& reading, const WindowImage& image,
                                        const std::vector<BlockSite>& sites) {
  std::vector<Stretch> stretches;
  double from = 0;
  bool damaged = false;
  // Whether [from, to) is worth reading again; the stretch read is [from, end).
  const auto consider = [&](double to, double end) {
    const std::size_t first = run_at(reading.runs, from);
    const std::size_t last = run_at(reading.runs, to);
    if (first < last && (damaged || long_runs(reading, first, last) >= LONG_RUNS_WORTH_A_RETRY))
      stretches.push_back({first, run_at(reading.runs, end)});
  };
  for (const BlockSite& site : sites) {
    if (site.damaged) {
      damaged = true;
      continue;
    }
    // The stretch takes in the good block after it and ends where the one before it began:
    // after a checksum, where a seam between two readings cannot cut a block.
    const double after = sample_of_word(image, word_index(site.end_offset) + AFTER_GOOD_WORDS);
    const std::size_t sync = word_index(site.offset);
    if (sync > BEFORE_SYNC_WORDS) consider(sample_of_word(image, sync - BEFORE_SYNC_WORDS), after);
    from = after;
    damaged = false;
  }
  consider(INFINITY, INFINITY);
  return stretches;
}

namespace {

// Makes `run` exactly a short or a long half-cycle by `measured` (its own length, or half its
// cycle's), keeping how far that lay from the split.
void snap_run(Run& run, double measured, double u) {
  run.snap_margin =
      static_cast<float>(std::abs(measured / u - SHORT_LONG_SPLIT) * SHORT_HALF_CYCLE);
  run.length = measured < SHORT_LONG_SPLIT * u ? u : 2 * u;
}

// A run's length as it was measured: one that snap_run() made short or long keeps how far from
// the split it lay, and on which side.
double measured_length(const Run& run, double u) {
  if (run.snap_margin < 0) return run.length;
  const double from_split = run.snap_margin / SHORT_HALF_CYCLE;
  return u * (run.length < SHORT_LONG_SPLIT * u ? SHORT_LONG_SPLIT - from_split
                                                : SHORT_LONG_SPLIT + from_split);
}

}  // namespace

void snap(Reading& reading) {
  for (std::size_t i = 0; i < reading.runs.size(); ++i) {
    Run& run = reading.runs[i];
    const double u = reading.short_half_cycle[i];
    if (run.length < OUTLIER_FACTOR * u) snap_run(run, run.length, u);
  }
}

bool snap_cycles(Reading& reading) {
  std::vector<Run>& runs = reading.runs;
  // Whether runs `i` and `i` + 1 make a cycle (neither is an outlier), and if so, whether its
  // halves are of one kind.
  const auto cycle_at = [&](std::size_t i) -> std::optional<bool> {
    const double u = reading.short_half_cycle[i];
    if (runs[i].length >= OUTLIER_FACTOR * u || runs[i + 1].length >= OUTLIER_FACTOR * u)
      return std::nullopt;
    return (measured_length(runs[i], u) < SHORT_LONG_SPLIT * u) ==
           (measured_length(runs[i + 1], u) < SHORT_LONG_SPLIT * u);
  };
  std::size_t alike_from[2] = {0, 0};
  std::size_t cycles_from[2] = {0, 0};
  for (std::size_t i = 0; i + 1 < runs.size(); ++i) {
    if (const auto alike = cycle_at(i)) {
      alike_from[i % 2] += *alike;
      ++cycles_from[i % 2];
    }
  }
  const std::size_t from = alike_from[1] > alike_from[0] ? 1 : 0;
  if ((cycles_from[from] - alike_from[from]) * UNLIKE_CYCLES > cycles_from[from]) return false;
  for (std::size_t i = from; i + 1 < runs.size(); i += 2) {
    if (!cycle_at(i)) continue;
    const double u = reading.short_half_cycle[i];
    // Half the cycle, against the split as a half-cycle is.
    const double half_cycle = (measured_length(runs[i], u) + measured_length(runs[i + 1], u)) / 2;
    snap_run(runs[i], half_cycle, u);
    snap_run(runs[i + 1], half_cycle, u);
  }
  return true;
}

SlicerSettings alternative_settings(const Alternative& alternative, double unit) {
  SlicerSettings settings;
  settings.hysteresis = alternative.hysteresis;
  settings.release = alternative.release * unit;
  settings.smoothing = static_cast<std::size_t>(alternative.smoothing * unit);
  settings.emphasis = alternative.emphasis;
  settings.emphasis_spacing = static_cast<std::size_t>(std::lround(alternative.spacing * unit));
  return settings;
}

SlicerSettings whole_reading_settings(const SlicerSettings& first, double unit,
                                      const WholeReading& whole) {
  SlicerSettings lifted = first;
  lifted.smoothing = static_cast<std::size_t>(whole.smoothing * unit);
  lifted.release = unit;
  lifted.emphasis = whole.emphasis;
  lifted.emphasis_spacing = static_cast<std::size_t>(std::lround(whole.spacing * unit));
  return lifted;
}

namespace {

// The stretch of `first` read with `alternative`, lined up as read_again() says, not yet timed.
std::vector<Run> slice_again(const Window& window, double window_end, const Reading& first,
                             const Stretch& stretch, const Alternative& alternative, double unit) {
  const double pad = STRETCH_PAD * unit;
  const double begin = first.runs[stretch.first].start;
  const double end = stretch.last < first.runs.size() ? first.runs[stretch.last].start : window_end;
  const auto first_sample = static_cast<double>(window.first);
  const auto from = static_cast<std::size_t>(std::max(first_sample, begin - pad) - first_sample);
  const auto to = static_cast<std::size_t>(std::min(window_end, end + pad) - first_sample);
  std::vector<Run> runs = slice(window, from, to, alternative_settings(alternative, unit));
  // Line up: the first run of the same level as the first reading's at each end.
  // The run of the given level that starts nearest `sample`, within a short half-cycle.
  const auto match = [&](std::size_t index, double sample, int level) {
    std::size_t best = runs.size();
    for (; index < runs.size(); ++index) {
      const double at = runs[index].start;
      if (at > sample + unit) break;
      if (runs[index].level != level || std::abs(at - sample) > unit) continue;
      if (best == runs.size() || std::abs(at - sample) < std::abs(runs[best].start - sample))
        best = index;
    }
    return best;
  };
  const std::size_t a = match(0, begin, first.runs[stretch.first].level);
  const std::size_t b = stretch.last < first.runs.size()
                            ? match(a, end, first.runs[stretch.last].level)
                            : runs.size();
  if (a >= b || (b == runs.size() && stretch.last < first.runs.size())) return {};
  std::vector<Run> lined_up(runs.begin() + static_cast<std::ptrdiff_t>(a),
                            runs.begin() + static_cast<std::ptrdiff_t>(b));
  lined_up.front().length += lined_up.front().start - begin;
  lined_up.front().start = begin;
  lined_up.back().length = end - lined_up.back().start;
  return lined_up;
}

// A stretch's runs read again, timed from the first reading's estimate at its start.
Reading timed(std::vector<Run> runs, const Reading& first, const Stretch& stretch,
              const Alternative& alternative, Tracking tracking) {
  Reading again{std::move(runs), {}};
  if (again.runs.empty()) return again;
  const float u = first.short_half_cycle[stretch.first];
  again.short_half_cycle =
      track_short_half_cycle(lengths_of(again.runs), u, SPEED_SMOOTHING_RUNS, tracking);
  if (alternative.snap) snap(again);
  return again;
}

}  // namespace

const char* timed_name(std::string_view name) {
  // Made once, from the fixed lists, and never changed: the names stay where they are.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> made;
    for (const WholeReading& whole : WHOLE_READINGS)
      made.push_back(std::string(whole.name) + TIMED_BY_LEAD_INS);
    for (const Alternative& alternative : ALTERNATIVES)
      made.push_back(std::string(alternative.name) + TIMED_BY_LEAD_INS);
    return made;
  }();
  if (name == FIRST_PASS) return TIMED_PASS;
  for (const std::string& timed : names) {
    if (timed != name && untimed_name(timed) == name) return timed.c_str();
  }
  return TIMED_BY_LEAD_INS + 2;
}

std::string_view untimed_name(std::string_view name) {
  if (name.ends_with(TIMED_BY_LEAD_INS))
    name.remove_suffix(std::string_view(TIMED_BY_LEAD_INS).size());
  return name;
}

Reading read_again(const Window& window, double window_end, const Reading& first,
                   const Stretch& stretch, const Alternative& alternative, double unit,
                   Tracking tracking) {
  return timed(slice_again(window, window_end, first, stretch, alternative, unit), first, stretch,
               alternative, tracking);
}

std::array<Reading, 2> read_again_both_ways(const Window& window, double window_end,
                                            const Reading& first, const Stretch& stretch,
                                            const Alternative& alternative, double unit) {
  std::vector<Run> runs = slice_again(window, window_end, first, stretch, alternative, unit);
  Reading by_all = timed(runs, first, stretch, alternative, Tracking::ALL_RUNS);
  return {std::move(by_all),
          timed(std::move(runs), first, stretch, alternative, Tracking::LEAD_INS)};
}

bool worth_reading_whole_again(const BlockTally& plain, std::size_t lost,
                               std::size_t long_half_cycles) {
  // Dullness and a codec's damage lie over the whole tape; where nearly every block read, the
  // trouble is local and the stretches read again see to it at a fraction of the cost.
  const std::size_t troubled = static_cast<std::size_t>(plain.damaged) + lost;
  // A window of data-like signal (long half-cycles in their cluster) without a single block is
  // troubled as well: the first reading may have missed every lead-in.
  const bool blockless =
      plain.good + plain.damaged == 0 && long_half_cycles >= LONG_RUNS_WORTH_A_RETRY;
  return (troubled > 0 && troubled * WHOLE_READING_SHARE >= static_cast<std::size_t>(plain.good)) ||
         blockless;
}

Reading WholeReadingChoice::by_lead_ins(const Reading& reading) const {
  return Reading{reading.runs, track_short_half_cycle(lengths_of(reading.runs), unit_,
                                                      SPEED_SMOOTHING_RUNS, Tracking::LEAD_INS)};
}

void WholeReadingChoice::consider(Reading& reading, const char* how, bool only_for_more_good) {
  if (reading.runs.empty()) return;
  const BlockTally t = tally_reading(reading, inverted_);
  if (!t.better_than(best_) || (only_for_more_good && t.good <= best_.good)) return;
  best_ = t;
  kept_ = std::move(reading);
  how_ = how;
}

void WholeReadingChoice::weigh(Reading reading, const char* how, bool only_for_more_good) {
  Reading timed = by_lead_ins(reading);
  consider(reading, how, only_for_more_good);
  consider(timed, timed_name(how), only_for_more_good);
}

const char* WholeReadingChoice::finish(Reading& reading) {
  Reading timed = by_lead_ins(first_);
  consider(timed, TIMED_PASS, false);
  // A lossy codec moves edges by more than the bit decision allows, while each half-cycle's
  // class stays plain: the first reading with its half-cycles snapped is tried as well.
  Reading snapped = first_;
  snap(snapped);
  consider(snapped, SNAPPED_PASS, false);
  if (kept_) reading = std::move(*kept_);
  return how_;
}

namespace {

// A reading of a stretch that reads it better than the first did.
struct Candidate {
  BlockTally tally;
  const Alternative* alternative;
  Tracking tracking;
  const char* how;
};

// Whether `again` (read as `how` says) in place of the stretch `s` of `reading` also leaves what
// follows, up to `window_runs`, reading better than `before`: tried with the seam as it is and a
// cycle of the lead-in dropped or repeated after it. Replaces the stretch where it does, and says
// where.
bool replace_if_better(Reading& reading, const Stretch& s, std::size_t window_runs,
                       const BlockTally& before, const Reading& again, const char* how,
                       bool inverted, std::vector<Replaced>& replaced) {
  // The decoder pairs the short cycles of a lead-in into 1 bits from the last 0 bit on, so a
  // reading with one cycle more or less before the seam pairs the rest of the lead-in the
  // other way and misses the next sync mark. The seam lies within a lead-in: a cycle of it
  // is dropped or repeated after the seam where that reads better.
  for (const int shift : {0, -1, 1}) {
    const std::size_t drop = shift < 0 ? 2 : 0;
    // A stretch that runs to the recording's end has no seam after it to line up.
    if (s.last == reading.runs.size() ? shift != 0 : s.last + 2 > window_runs) break;
    Reading section = again;
    const std::size_t last_own = section.runs.size() - 1;
    if (shift > 0) append(section, part_of(reading, s.last, s.last + 2));
    // The image's counts are rounded from the time since the recording began; a stretch read
    // again is made to span the same counts up to a whole one, so that every word after the seam
    // is rounded as before.
    const double drift = counts_in(part_of(reading, s.first, s.last + drop)) - counts_in(section);
    section.runs[last_own].length +=
        (drift - std::round(drift)) * section.short_half_cycle[last_own] / SHORT_HALF_CYCLE;
    Reading trial = section;
    append(trial, part_of(reading, s.last + drop, window_runs));
    if (!tally_reading(trial, inverted).better_than(before)) continue;
    replaced.push_back({reading.runs[s.first].start, section.runs[last_own].start, how});
    const auto at = static_cast<std::ptrdiff_t>(s.first);
    const auto to = static_cast<std::ptrdiff_t>(s.last + drop);
    reading.runs.erase(reading.runs.begin() + at, reading.runs.begin() + to);
    reading.runs.insert(reading.runs.begin() + at, section.runs.begin(), section.runs.end());
    auto& units = reading.short_half_cycle;
    units.erase(units.begin() + at, units.begin() + to);
    units.insert(units.begin() + at, section.short_half_cycle.begin(),
                 section.short_half_cycle.end());
    return true;
  }
  return false;
}

}  // namespace

std::vector<Replaced> reread_stretches(const Window& window, double window_end, Reading& reading,
                                       const std::vector<Stretch>& stretches, bool inverted,
                                       double unit) {
  std::vector<Replaced> replaced;
  for (auto s = stretches.rbegin(); s != stretches.rend(); ++s) {
    const BlockTally first = tally_reading(part_of(reading, s->first, s->last), inverted);
    // Only the tallies are kept: the candidates are read again, one at a time, when tried, so
    // that no more than two readings of the stretch are held at once.
    std::vector<Candidate> candidates;
    for (const Alternative& alternative : ALTERNATIVES) {
      auto [by_all, by_lead_ins] =
          read_again_both_ways(window, window_end, reading, *s, alternative, unit);
      if (by_all.runs.empty()) continue;
      if (const BlockTally t = tally_reading(by_all, inverted); t.better_than(first))
        candidates.push_back({t, &alternative, Tracking::ALL_RUNS, alternative.name});
      if (const BlockTally t = tally_reading(by_lead_ins, inverted); t.better_than(first))
        candidates.push_back({t, &alternative, Tracking::LEAD_INS, timed_name(alternative.name)});
    }
    if (candidates.empty()) continue;
    std::stable_sort(
        candidates.begin(), candidates.end(),
        [](const Candidate& a, const Candidate& b) { return a.tally.better_than(b.tally); });
    // A reading that reads its stretch better must also leave the block after the seam readable:
    // the stretch and what follows it, up to the longest block, are tallied again before it is
    // kept. Memory and time go with the stretch, not the recording.
    const std::size_t window_runs = std::min(reading.runs.size(), s->last + RUNS_AFTER_SEAM);
    const BlockTally before = tally_reading(part_of(reading, s->first, window_runs), inverted);
    for (const Candidate& candidate : candidates) {
      const Reading again = read_again(window, window_end, reading, *s, *candidate.alternative,
                                       unit, candidate.tracking);
      if (replace_if_better(reading, *s, window_runs, before, again, candidate.how, inverted,
                            replaced))
        break;
    }
  }
  return replaced;
}

}  // namespace r38::audio::importing

namespace r38::audio {

bool recovered(const BlockRead& block) {
  using namespace importing;
  const std::string_view read_by = untimed_name(block.read_by);
  if (block.damaged || block.uncertain || read_by == FIRST_PASS || read_by == SNAPPED_PASS)
    return false;
  return std::none_of(std::begin(WHOLE_READINGS), std::end(WHOLE_READINGS),
                      [&](const WholeReading& whole) { return read_by == whole.name; });
}

SlicerSettings reading_settings(std::string_view read_by, const SlicerSettings& first, double unit,
                                bool& snapped) {
  using namespace importing;
  // Timing does not change how a reading is sliced.
  read_by = untimed_name(read_by);
  snapped = read_by == SNAPPED_PASS;
  for (const WholeReading& whole : WHOLE_READINGS)
    if (read_by == whole.name) return whole_reading_settings(first, unit, whole);
  for (const Alternative& alternative : ALTERNATIVES) {
    if (read_by == alternative.name) {
      snapped = alternative.snap;
      return alternative_settings(alternative, unit);
    }
  }
  return first;
}

}  // namespace r38::audio

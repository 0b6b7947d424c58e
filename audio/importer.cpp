#include "audio/importer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "audio/block_survey.h"
#include "audio/speed.h"
#include "encode/tape_encoder.h"
#include "extract/phase_choice.h"

namespace r38::audio {
namespace {

constexpr double SPEED_POINTS_PER_SECOND = 4;
constexpr char FIRST_PASS[] = "first pass";

// Settings for reading a stretch again, in the order they are tried; lengths in short
// half-cycles.
struct Alternative {
  const char* name;
  double hysteresis;
  double release;    // 0: the slicer's slow default
  double smoothing;  // half-width of the moving average
  // Each half-cycle written as exactly a short or a long one, split at 1.5 short half-cycles:
  // where a dull or distorted signal moves edges by more than the bit decision allows, the
  // class of a half-cycle is still plain.
  bool snap = false;
};
constexpr Alternative ALTERNATIVES[] = {
    {"low thresholds", 0.1, 1, 0.25},
    {"slow envelope", 0.3, 0, 0.25},
    {"heavy smoothing", 0.3, 1, 0.5},
    {"bare zero crossings", MIN_HYSTERESIS, 1, 0},
    {"low thresholds, snapped", 0.1, 1, 0.25, true},
    {"bare zero crossings, snapped", MIN_HYSTERESIS, 1, 0, true},
};
// Runs kept on either side of a stretch read again, so that the slicer has settled when the
// stretch begins; in short half-cycles.
constexpr double STRETCH_PAD = 64;
// A stretch begins this many image words after a good block's checksum; what lies within as many
// words and more before the next good block's sync mark is judged by its signal.
constexpr std::size_t AFTER_GOOD_WORDS = 40;
constexpr std::size_t BEFORE_SYNC_WORDS = 64;
// Long half-cycles in a stretch without a good block that make it worth reading again: lead-ins
// hold none.
constexpr std::size_t LONG_RUNS_WORTH_A_RETRY = 16;
// Runs after a stretch that are read again with it before a new reading is kept: more than the
// longest block holds (255 bytes of 1 bits, framed, with its lead-in).
constexpr std::size_t RUNS_AFTER_SEAM = 12800;

// Writes the runs as image words, merging neighbours of the same level and splitting counts
// too large for one word.
class WordWriter {
 public:
  explicit WordWriter(ImportResult& result) : result_(result) {
    result_.word_sample.push_back(0);  // the encoder's first word
  }
  void add(int level, std::uint64_t count, double sample, double samples_per_count) {
    if (count == 0) return;  // a glitch shorter than half a count: its neighbours join up
    if (level == level_) {
      count_ += count;
      return;
    }
    flush();
    level_ = level;
    count_ = count;
    sample_ = sample;
    samples_per_count_ = samples_per_count;
  }
  void flush() {
    while (count_ > 0) {
      const auto part = static_cast<unsigned>(std::min<std::uint64_t>(count_, COUNT_MASK));
      encoder_.word(level_, part);
      result_.word_sample.push_back(sample_);
      sample_ += part * samples_per_count_;
      count_ -= part;
    }
  }
  std::vector<std::uint8_t> take() {
    flush();
    return encoder_.take();
  }

 private:
  ImportResult& result_;
  TapeEncoder encoder_;
  int level_ = -1;
  std::uint64_t count_ = 0;
  double sample_ = 0;
  double samples_per_count_ = 0;
};

// Runs with the short half-cycle in force at each.
struct Reading {
  std::vector<Run> runs;
  std::vector<float> local;
};

// The runs as image words; fills image and word_sample.
void write_words(const Reading& reading, std::size_t from, std::size_t to, bool invert,
                 ImportResult& out) {
  out.word_sample.clear();
  WordWriter words(out);
  double counts = 0;  // the recording's time in counts so far; rounding never accumulates
  for (std::size_t i = from; i < to; ++i) {
    const double samples_per_count = reading.local[i] / SHORT_HALF_CYCLE;
    const double end = counts + reading.runs[i].length / samples_per_count;
    const auto count = static_cast<std::uint64_t>(std::llround(end) - std::llround(counts));
    words.add(reading.runs[i].level ^ (invert ? 1 : 0), count, reading.runs[i].start,
              samples_per_count);
    counts = end;
  }
  out.image = words.take();
}

std::vector<double> lengths_of(const std::vector<Run>& runs) {
  std::vector<double> lengths(runs.size());
  for (std::size_t i = 0; i < runs.size(); ++i) lengths[i] = runs[i].length;
  return lengths;
}

// The first run that starts at or after `sample`.
std::size_t run_at(const std::vector<Run>& runs, double sample) {
  return static_cast<std::size_t>(
      std::lower_bound(runs.begin(), runs.end(), sample,
                       [](const Run& run, double at) { return run.start < at; }) -
      runs.begin());
}

double sample_of_word(const ImportResult& image, std::size_t word) {
  return image.word_sample[std::min(word, image.word_sample.size() - 1)];
}

// A stretch of the recording to read again: from the run `first` up to, not including, `last`.
struct Stretch {
  std::size_t first;
  std::size_t last;
};

std::vector<Stretch> stretches_to_retry(const Reading& reading, const ImportResult& image,
                                        const std::vector<BlockSite>& sites) {
  std::vector<Stretch> stretches;
  double from = 0;
  bool damaged = false;
  // Whether [from, to) is worth reading again; the stretch read is [from, end).
  const auto consider = [&](double to, double end) {
    const std::size_t first = run_at(reading.runs, from);
    const std::size_t last = run_at(reading.runs, to);
    std::size_t long_runs = 0;
    for (std::size_t i = first; i < last; ++i) {
      const double u = reading.local[i];
      long_runs += reading.runs[i].length > 1.5 * u && reading.runs[i].length < OUTLIER_FACTOR * u;
    }
    if (first < last && (damaged || long_runs >= LONG_RUNS_WORTH_A_RETRY))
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

// Good and damaged blocks among the runs.
struct Tally2 {
  int good = 0;
  int damaged = 0;
  bool better_than(const Tally2& other) const {
    return good > other.good || (good == other.good && damaged < other.damaged);
  }
};

// The stretch read with `alternative`: runs lined up with the first reading's at both ends.
Reading read_again(const Recording& recording, const Reading& first, const Stretch& stretch,
                   const Alternative& alternative, double unit) {
  const double pad = STRETCH_PAD * unit;
  const double begin = first.runs[stretch.first].start;
  const double end = stretch.last < first.runs.size()
                         ? first.runs[stretch.last].start
                         : static_cast<double>(recording.samples.size());
  const auto from = static_cast<std::size_t>(std::max(0.0, begin - pad));
  const auto to = std::min(recording.samples.size(), static_cast<std::size_t>(end + pad));
  SlicerSettings settings;
  settings.hysteresis = alternative.hysteresis;
  settings.release = alternative.release * unit;
  settings.smoothing = static_cast<std::size_t>(alternative.smoothing * unit);
  std::vector<Run> runs = slice_levels(std::span(recording.samples).subspan(from, to - from),
                                       recording.sample_rate, settings);
  // Line up: the first run of the same level as the first reading's at each end.
  Reading again;
  // The run of the given level that starts nearest `sample`, within a short half-cycle.
  const auto match = [&](std::size_t index, double sample, int level) {
    std::size_t best = runs.size();
    for (; index < runs.size(); ++index) {
      const double at = runs[index].start + static_cast<double>(from);
      if (at > sample + unit) break;
      if (runs[index].level != level || std::abs(at - sample) > unit) continue;
      if (best == runs.size() ||
          std::abs(at - sample) < std::abs(runs[best].start + static_cast<double>(from) - sample))
        best = index;
    }
    return best;
  };
  const std::size_t a = match(0, begin, first.runs[stretch.first].level);
  const std::size_t b = stretch.last < first.runs.size()
                            ? match(a, end, first.runs[stretch.last].level)
                            : runs.size();
  if (a >= b || (b == runs.size() && stretch.last < first.runs.size())) return again;
  for (std::size_t i = a; i < b; ++i) {
    Run run = runs[i];
    run.start += static_cast<double>(from);
    again.runs.push_back(run);
  }
  again.runs.front().length += again.runs.front().start - begin;
  again.runs.front().start = begin;
  again.runs.back().length = end - again.runs.back().start;
  const float u = first.local[stretch.first];
  again.local = track_short_half_cycle(lengths_of(again.runs), u);
  if (alternative.snap) {
    for (std::size_t i = 0; i < again.runs.size(); ++i) {
      double& length = again.runs[i].length;
      const double local = again.local[i];
      if (length < OUTLIER_FACTOR * local) length = length < 1.5 * local ? local : 2 * local;
    }
  }
  return again;
}

Tally2 tally_reading(const Reading& reading, bool invert) {
  ImportResult scratch;
  write_words(reading, 0, reading.runs.size(), invert, scratch);
  Tally2 t;
  for (const BlockSite& site : survey_blocks(scratch.image, PHASE_NORMAL))
    (site.damaged ? t.damaged : t.good)++;
  return t;
}

// A lead-in: at least this many short half-cycles in a row (data holds at most 40: bytes of
// 0xFF framed back to back), then the long half-cycles of data within the runs that follow.
constexpr std::size_t LEAD_IN_RUNS = 48;
constexpr std::size_t DATA_LOOKAHEAD_RUNS = 200;
constexpr std::size_t DATA_LONG_RUNS = 16;

// Lead-ins with data after them whose sync mark began no block.
std::vector<double> find_lost_blocks(const Reading& reading, const std::vector<BlockRead>& blocks) {
  std::vector<double> lost;
  const auto near = [&](double length, double u) { return std::abs(length - u) < 0.25 * u; };
  std::size_t streak = 0;
  for (std::size_t i = 0; i < reading.runs.size(); ++i) {
    const double u = reading.local[i];
    const double length = reading.runs[i].length;
    if (near(length, u)) {
      ++streak;
      continue;
    }
    bool lead_in_ends = streak >= LEAD_IN_RUNS && near(length, 2 * u);
    // Hiss smoothed to the tape's band crosses zero at about the same rate, but far less
    // regularly than a lead-in: its last runs must keep within a tenth of their mean.
    if (lead_in_ends) {
      double spread = 0;
      for (std::size_t j = i - LEAD_IN_RUNS; j < i; ++j)
        spread += std::abs(reading.runs[j].length - reading.local[j]);
      lead_in_ends = spread < 0.1 * u * LEAD_IN_RUNS;
    }
    streak = 0;
    if (!lead_in_ends) continue;
    const double at = reading.runs[i].start;
    // Data: long half-cycles among them, and nearly all runs in one cluster or the other (hiss
    // in a pause after a file's last bytes is not).
    std::size_t long_runs = 0;
    std::size_t in_clusters = 0;
    const std::size_t end = std::min(reading.runs.size(), i + DATA_LOOKAHEAD_RUNS);
    for (std::size_t j = i; j < end; ++j) {
      const bool is_long = near(reading.runs[j].length, 2 * reading.local[j]);
      long_runs += is_long;
      in_clusters += is_long || near(reading.runs[j].length, reading.local[j]);
    }
    if (long_runs < DATA_LONG_RUNS || in_clusters * 10 < (end - i) * 9) continue;
    const bool read = std::any_of(blocks.begin(), blocks.end(), [&](const BlockRead& block) {
      return std::abs(block.sample - at) < 8 * u;
    });
    if (!read) lost.push_back(at);
  }
  return lost;
}

// Where the level falls far below its usual height: 20 ms windows whose RMS lies more than
// LEVEL_DROP_DB below the median of the windows with signal, neighbours merged.
constexpr double LEVEL_WINDOW_SECONDS = 0.02;
constexpr double LEVEL_DROP_DB = 10;
constexpr std::size_t MAX_TIMES_SAID = 5;

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", seconds);
  return text;
}

void describe_trouble(const Recording& recording, const Reading& reading, double unit,
                      ImportResult& result) {
  const auto window = std::max<std::size_t>(
      1, static_cast<std::size_t>(LEVEL_WINDOW_SECONDS * recording.sample_rate));
  std::vector<double> db;
  for (std::size_t at = 0; at + window <= recording.samples.size(); at += window) {
    double power = 0;
    for (std::size_t i = at; i < at + window; ++i)
      power += static_cast<double>(recording.samples[i]) * recording.samples[i];
    db.push_back(10 * std::log10(power / static_cast<double>(window) + 1e-12));
  }
  std::vector<double> loud;
  for (double d : db)
    if (d > -80) loud.push_back(d);
  if (!loud.empty()) {
    std::nth_element(loud.begin(), loud.begin() + loud.size() / 2, loud.end());
    const double median = loud[loud.size() / 2];
    std::string times;
    double deepest = 0;
    std::size_t said = 0;
    for (std::size_t w = 0; w < db.size(); ++w) {
      if (!(db[w] < median - LEVEL_DROP_DB) || db[w] <= -80) continue;
      double depth = median - db[w];
      const std::size_t start = w;
      while (w + 1 < db.size() && db[w + 1] < median - LEVEL_DROP_DB)
        depth = std::max(depth, median - db[++w]);
      deepest = std::max(deepest, depth);
      if (said++ < MAX_TIMES_SAID)
        times += (times.empty() ? "" : ", ") +
                 seconds_text(static_cast<double>(start * window) / recording.sample_rate);
    }
    if (said > 0) {
      char text[96];
      std::snprintf(text, sizeof text, "the level drops by up to %.0f dB %zu time%s, at ", deepest,
                    said, said == 1 ? "" : "s");
      result.findings.push_back(text + times + (said > MAX_TIMES_SAID ? ", ..." : ""));
    }
  }
  std::size_t in_clusters = 0;
  std::size_t between = 0;
  float slowest = static_cast<float>(unit), fastest = static_cast<float>(unit);
  for (std::size_t i = 0; i < reading.runs.size(); ++i) {
    const double u = reading.local[i];
    const double length = reading.runs[i].length;
    if (length >= OUTLIER_FACTOR * u) continue;
    ++in_clusters;
    between += length > 1.3 * u && length < 1.7 * u;
    slowest = std::max(slowest, reading.local[i]);
    fastest = std::min(fastest, reading.local[i]);
  }
  if (in_clusters > 0 && between * 20 > in_clusters) {
    result.findings.push_back(
        "the short and long half-cycles overlap: " + std::to_string(between * 100 / in_clusters) +
        " % of them lie between the two clusters");
  }
  if (slowest > 1.1 * fastest) {
    char text[96];
    std::snprintf(text, sizeof text, "the speed estimate is unsteady, from %.0f to %.0f baud",
                  recording.sample_rate / (4 * slowest), recording.sample_rate / (4 * fastest));
    result.findings.push_back(text);
  }
  if (result.good_blocks == 0 && result.damaged_blocks == 0)
    result.findings.push_back("half-cycles of a tape signal, but no block's sync mark among them");
}

}  // namespace

std::string import_recording(const Recording& recording, const ImportSettings& settings,
                             ImportResult& result, const ProgressFn& progress) {
  result = ImportResult{};
  result.sample_rate = recording.sample_rate;
  const auto part = [&](double from, double to) -> ProgressFn {
    if (!progress) return {};
    return [=](double share) { progress(from + (to - from) * share); };
  };
  Reading reading;
  reading.runs =
      slice_levels(recording.samples, recording.sample_rate, settings.slicer, part(0, 0.4));
  std::vector<double> lengths = lengths_of(reading.runs);
  double unit = find_short_half_cycle(lengths);
  // Knowing the speed, slice again through a moving average about half a short half-cycle long:
  // it passes the tape's cycles and their first harmonics and takes out most of the hiss above.
  // The envelope now falls within a short half-cycle, so that the thresholds follow a dropout or
  // a recorder's gain control down within a cycle or two instead of losing the bits under them.
  if (const auto half = static_cast<std::size_t>(unit / 4); half >= 1) {
    SlicerSettings smoothed = settings.slicer;
    smoothed.smoothing = half;
    smoothed.release = unit;
    reading.runs = slice_levels(recording.samples, recording.sample_rate, smoothed, part(0.4, 0.8));
    lengths = lengths_of(reading.runs);
    unit = find_short_half_cycle(lengths);
  }
  // A tape signal has hundreds of cycles in each block's lead-in alone.
  std::size_t in_clusters = 0;
  for (double length : lengths) in_clusters += length < OUTLIER_FACTOR * unit;
  if (unit <= 0 || in_clusters < 64) return "no tape signal found in the recording";
  result.short_half_cycle = unit;
  reading.local = track_short_half_cycle(lengths, unit);
  if (progress) progress(0.85);

  bool invert = settings.polarity == Polarity::INVERTED;
  write_words(reading, 0, reading.runs.size(), invert, result);
  if (settings.polarity == Polarity::AUTO) {
    // The rule every command chooses a phase by: more complete files, then more good blocks.
    // Stored inverted, so that the image reads with the normal phase.
    if (choose_phase(result.image) == PHASE_REVERSE) {
      invert = true;
      write_words(reading, 0, reading.runs.size(), invert, result);
    }
  }
  result.inverted = invert;
  if (progress) progress(0.9);

  // Stretches that read badly, read again; from the last, so that the runs before a stretch
  // keep their places while it is replaced.
  struct Replaced {
    double from, to;
    const char* how;
  };
  std::vector<Replaced> replaced;
  const std::vector<Stretch> stretches =
      stretches_to_retry(reading, result, survey_blocks(result.image, PHASE_NORMAL));
  // A reading that reads its stretch better must also leave the block after the seam readable:
  // the stretch and what follows it, up to the longest block, are tallied again before it is
  // kept. Memory and time go with the stretch, not the recording.
  const auto slice_of = [](const Reading& from, std::size_t first, std::size_t last) {
    Reading part;
    part.runs.assign(from.runs.begin() + static_cast<std::ptrdiff_t>(first),
                     from.runs.begin() + static_cast<std::ptrdiff_t>(last));
    part.local.assign(from.local.begin() + static_cast<std::ptrdiff_t>(first),
                      from.local.begin() + static_cast<std::ptrdiff_t>(last));
    return part;
  };
  // The image's counts are rounded from the time since the recording began; a stretch read
  // again is made to span the same counts up to a whole one, so that every word after the seam
  // is rounded as before.
  const auto counts_in = [](const Reading& r) {
    double counts = 0;
    for (std::size_t i = 0; i < r.runs.size(); ++i)
      counts += r.runs[i].length * SHORT_HALF_CYCLE / r.local[i];
    return counts;
  };
  for (auto s = stretches.rbegin(); s != stretches.rend(); ++s) {
    const Reading stretch_first = slice_of(reading, s->first, s->last);
    const Tally2 first = tally_reading(stretch_first, invert);
    struct Candidate {
      Tally2 tally;
      Reading reading;
      const char* how;
    };
    std::vector<Candidate> candidates;
    for (const Alternative& alternative : ALTERNATIVES) {
      Reading again = read_again(recording, reading, *s, alternative, unit);
      if (again.runs.empty()) continue;
      const Tally2 t = tally_reading(again, invert);
      if (t.better_than(first)) candidates.push_back({t, std::move(again), alternative.name});
    }
    if (candidates.empty()) continue;
    std::stable_sort(
        candidates.begin(), candidates.end(),
        [](const Candidate& a, const Candidate& b) { return a.tally.better_than(b.tally); });
    const std::size_t window_end = std::min(reading.runs.size(), s->last + RUNS_AFTER_SEAM);
    const Tally2 before = tally_reading(slice_of(reading, s->first, window_end), invert);
    // The decoder pairs the short cycles of a lead-in into 1 bits from the last 0 bit on, so a
    // reading with one cycle more or less before the seam pairs the rest of the lead-in the
    // other way and misses the next sync mark. The seam lies within a lead-in: a cycle of it
    // is dropped or repeated after the seam where that reads better.
    bool kept = false;
    for (Candidate& candidate : candidates) {
      for (const int shift : {0, -1, 1}) {
        const std::size_t drop = shift < 0 ? 2 : 0;
        if (s->last + 2 > window_end) break;
        Reading section = candidate.reading;
        const std::size_t last_own = section.runs.size() - 1;
        if (shift > 0) {
          const Reading cycle = slice_of(reading, s->last, s->last + 2);
          section.runs.insert(section.runs.end(), cycle.runs.begin(), cycle.runs.end());
          section.local.insert(section.local.end(), cycle.local.begin(), cycle.local.end());
        }
        const double drift =
            counts_in(slice_of(reading, s->first, s->last + drop)) - counts_in(section);
        section.runs[last_own].length +=
            (drift - std::round(drift)) * section.local[last_own] / SHORT_HALF_CYCLE;
        Reading window = section;
        const Reading after = slice_of(reading, s->last + drop, window_end);
        window.runs.insert(window.runs.end(), after.runs.begin(), after.runs.end());
        window.local.insert(window.local.end(), after.local.begin(), after.local.end());
        if (!tally_reading(window, invert).better_than(before)) continue;
        replaced.push_back(
            {reading.runs[s->first].start, section.runs[last_own].start, candidate.how});
        const auto at = static_cast<std::ptrdiff_t>(s->first);
        const auto to = static_cast<std::ptrdiff_t>(s->last + drop);
        reading.runs.erase(reading.runs.begin() + at, reading.runs.begin() + to);
        reading.runs.insert(reading.runs.begin() + at, section.runs.begin(), section.runs.end());
        reading.local.erase(reading.local.begin() + at, reading.local.begin() + to);
        reading.local.insert(reading.local.begin() + at, section.local.begin(),
                             section.local.end());
        kept = true;
        break;
      }
      if (kept) break;
    }
  }
  if (!replaced.empty()) {
    write_words(reading, 0, reading.runs.size(), invert, result);
  }

  for (const BlockSite& site : survey_blocks(result.image, PHASE_NORMAL)) {
    BlockRead block{sample_of_word(result, word_index(site.offset)),
                    sample_of_word(result, word_index(site.end_offset)), site.type, site.damaged,
                    FIRST_PASS};
    for (const Replaced& r : replaced) {
      if (block.sample >= r.from && block.sample < r.to) block.how = r.how;
    }
    (site.damaged ? result.damaged_blocks : result.good_blocks)++;
    if (!site.damaged && block.how != FIRST_PASS) ++result.recovered_blocks;
    result.blocks.push_back(std::move(block));
  }
  result.lost_blocks = find_lost_blocks(reading, result.blocks);
  // The speed along the tape, taken where blocks were read: in a pause, noise slices into runs
  // of any length, and the estimate there says nothing about the tape. With no block at all,
  // from everywhere.
  const double speed_step = recording.sample_rate / SPEED_POINTS_PER_SECOND;
  double next_point = 0;
  std::size_t block = 0;
  for (std::size_t i = 0; i < reading.runs.size(); ++i) {
    const double at = reading.runs[i].start;
    while (block < result.blocks.size() && result.blocks[block].end_sample < at) ++block;
    const bool in_block = block < result.blocks.size() && result.blocks[block].sample <= at;
    if (at < next_point || (!result.blocks.empty() && !in_block)) continue;
    result.speed.push_back(SpeedPoint{at, reading.local[i]});
    next_point = at + speed_step;
  }
  if (result.damaged_blocks > 0 || result.good_blocks == 0 || !result.lost_blocks.empty())
    describe_trouble(recording, reading, unit, result);
  if (progress) progress(1);
  return {};
}

}  // namespace r38::audio

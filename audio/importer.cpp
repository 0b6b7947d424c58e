#include "audio/importer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "audio/block_survey.h"
#include "audio/speed.h"
#include "decode/decision_margins.h"
#include "encode/tape_encoder.h"
#include "extract/phase_choice.h"

namespace r38::audio {
namespace {

constexpr double SPEED_POINTS_PER_SECOND = 4;
constexpr char FIRST_PASS[] = "first pass";
constexpr char EMPHASISED_PASS[] = "first pass, emphasised";
constexpr char SNAPPED_PASS[] = "first pass, snapped";
// The whole recording is read again with other settings where at least one block in this many
// is damaged or lost.
constexpr std::size_t WHOLE_READING_SHARE = 20;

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
  int emphasis = 0;  // times the short half-cycles are doubled against the long ones
};
constexpr Alternative ALTERNATIVES[] = {
    {"low thresholds", 0.1, 1, 0.25},
    {"slow envelope", 0.3, 0, 0.25},
    {"heavy smoothing", 0.3, 1, 0.5},
    {"bare zero crossings", MIN_HYSTERESIS, 1, 0},
    {"low thresholds, snapped", 0.1, 1, 0.25, true},
    {"bare zero crossings, snapped", MIN_HYSTERESIS, 1, 0, true},
    {"emphasised", 0.1, 1, 0.25, false, 1},
    {"strongly emphasised", 0.1, 1, 0.25, false, 2},
    {"emphasised thrice", 0.1, 1, 0.25, false, 3},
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

// The whole count nearest `counts`, which is never negative.
inline long long round_count(double counts) {
  return static_cast<long long>(counts + 0.5);
}

// The counts of a run from `counts` to `end` counts into the recording: rounded from the
// recording's start, so that rounding never accumulates. A run spliced in where two readings
// meet may come out shorter than nothing: it gets none, as a glitch does.
inline std::uint64_t counts_between(double counts, double end) {
  return static_cast<std::uint64_t>(std::max(0LL, round_count(end) - round_count(counts)));
}

// Counts a block among the good or the damaged ones, and among those only a later pass read.
void count_block(const BlockRead& block, ImportResult& result) {
  (block.damaged     ? result.damaged_blocks
   : block.uncertain ? result.uncertain_blocks
                     : result.good_blocks)++;
  if (recovered(block)) ++result.recovered_blocks;
}

// Writes runs as image words, merging neighbours of the same level and splitting counts too
// large for one word. Words are numbered from the encoder's first one, 0. A window's image keeps,
// for each word, the sample it begins at and the run it came from.
class WordWriter {
 public:
  // `words` is how many words to make room for, where their places are kept.
  explicit WordWriter(bool keep_places, std::size_t words = 0) : keep_places_(keep_places) {
    if (keep_places_) {
      word_sample.reserve(words + 1);
      word_run.reserve(words + 1);
      word_sample.push_back(0);  // the encoder's first word
      word_run.push_back(0);
    }
  }
  // Adds a run of `count` counts; returns the number of the word its counts begin in.
  std::uint64_t add(int level, std::uint64_t count, double sample, double samples_per_count,
                    std::size_t run) {
    if (count == 0) return words_;  // a glitch shorter than half a count: its neighbours join up
    if (level == word_.level) {
      word_.count += count;
      return words_;
    }
    flush();
    word_.level = level;
    word_.count = count;
    word_.sample = sample;
    word_.samples_per_count = samples_per_count;
    word_.run = run;
    return words_;
  }
  // Writes the word being gathered; a count too large for one word is split over several of
  // the same level.
  void flush() {
    if (word_.count == 0) return;
    for (; word_.count > COUNT_MASK; word_.count -= COUNT_MASK) {
      put(COUNT_MASK);
      word_.sample += COUNT_MASK * word_.samples_per_count;
    }
    put(static_cast<unsigned>(word_.count));
    word_.count = 0;
  }
  // The level of the word being gathered, or of the last one (-1 before any).
  int level() const { return word_.level; }
  // The number of the word being gathered.
  std::uint64_t words() const { return words_; }
  // Takes `bytes`, whole words another writer wrote from where this one has nothing gathered;
  // with `flip`, their levels are turned over. Nothing is gathered afterwards.
  void take_words(std::span<const std::uint8_t> bytes, bool flip) {
    if (flip) {
      std::vector<std::uint8_t> flipped(bytes.begin(), bytes.end());
      for (std::size_t i = 0; i < flipped.size(); i += 2) flipped[i] ^= LEVEL_BIT >> 8;
      encoder_.raw_bytes(flipped);
    } else {
      encoder_.raw_bytes(bytes);
    }
    words_ += bytes.size() / 2;
    word_ = {};
  }
  // The bytes written since the last take; the word being gathered is not among them yet.
  std::vector<std::uint8_t> take() { return encoder_.take(); }
  std::vector<std::uint8_t> finish() {
    flush();
    return take();
  }

  std::vector<double> word_sample;
  std::vector<std::size_t> word_run;

 private:
  // One word of `count` counts, no more than one word holds, at the gathered word's level.
  void put(unsigned count) {
    encoder_.word(word_.level, count);
    ++words_;
    if (keep_places_) {
      word_sample.push_back(word_.sample);
      word_run.push_back(word_.run);
    }
  }

  // The word being gathered: its level (-1 before any), its counts, its first sample, the run
  // it came from and that run's samples per count. Its first sample and its scale lie apart:
  // side by side, the compiler moved them as one pair from two separate stores, which stalled
  // every run.
  struct Gathering {
    int level = -1;
    std::uint64_t count = 0;
    double sample = 0;
    std::size_t run = 0;
    double samples_per_count = 0;
  };

  bool keep_places_;
  TapeEncoder encoder_;
  std::uint64_t words_ = 1;  // the encoder's first word is word 0
  Gathering word_;
};

// Runs with the short half-cycle in force at each.
struct Reading {
  std::vector<Run> runs;
  std::vector<float> local;
};

// A window's image: the words of its runs, with where each begins; for each run, the counts
// into the recording at its end and the word its counts begin in.
struct WindowImage {
  std::vector<std::uint8_t> image;
  std::vector<double> word_sample;
  std::vector<std::size_t> word_run;
  std::vector<double> run_end;
  std::vector<std::size_t> run_word;
};

// The runs from `from` to `to` as image words, `counts` counts into the recording: counts are
// rounded from the recording's start, so rounding never accumulates, and a window's image rounds
// each word as the whole image does.
WindowImage write_words(const Reading& reading, std::size_t from, std::size_t to, bool invert,
                        double counts = 0) {
  WordWriter words(true, to - from);
  WindowImage out;
  out.run_end.reserve(to - from);
  out.run_word.reserve(to - from);
  for (std::size_t i = from; i < to; ++i) {
    const double samples_per_count = reading.local[i] / SHORT_HALF_CYCLE;
    const double end = counts + reading.runs[i].length / samples_per_count;
    out.run_word.push_back(words.add(reading.runs[i].level ^ (invert ? 1 : 0),
                                     counts_between(counts, end), reading.runs[i].start,
                                     samples_per_count, i));
    out.run_end.push_back(end);
    counts = end;
  }
  out.image = words.finish();
  out.word_sample = std::move(words.word_sample);
  out.word_run = std::move(words.word_run);
  return out;
}

std::vector<double> lengths_of(const std::vector<Run>& runs) {
  std::vector<double> lengths;
  lengths.reserve(runs.size());
  for (const Run& run : runs) lengths.push_back(run.length);
  return lengths;
}

// The first run that starts at or after `sample`.
std::size_t run_at(const std::vector<Run>& runs, double sample) {
  return static_cast<std::size_t>(
      std::lower_bound(runs.begin(), runs.end(), sample,
                       [](const Run& run, double at) { return run.start < at; }) -
      runs.begin());
}

double sample_of_word(const WindowImage& image, std::size_t word) {
  return image.word_sample[std::min(word, image.word_sample.size() - 1)];
}

// The samples of the recording in memory: a window of it, from its sample `first` on.
struct Window {
  std::span<const float> samples;
  std::uint64_t first;
  double sample_rate;
  double end() const { return static_cast<double>(first + samples.size()); }
};

// The runs of the window from sample `from` to `to` (the window's own positions), placed in the
// recording.
std::vector<Run> slice(const Window& window, std::size_t from, std::size_t to,
                       const SlicerSettings& settings, const ProgressFn& progress = {}) {
  std::vector<Run> runs =
      slice_levels(window.samples.subspan(from, to - from), window.sample_rate, settings, progress);
  const double offset = static_cast<double>(window.first + from);
  for (Run& run : runs) run.start += offset;
  return runs;
}

// A stretch of the recording to read again: from the run `first` up to, not including, `last`.
struct Stretch {
  std::size_t first;
  std::size_t last;
};

std::vector<Stretch> stretches_to_retry(const Reading& reading, const WindowImage& image,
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

// Each half-cycle made exactly a short or a long one, split at 1.5 short half-cycles: where a
// dull or distorted signal moves edges by more than the bit decision allows, the class of a
// half-cycle is still plain.
void snap(Reading& reading) {
  for (std::size_t i = 0; i < reading.runs.size(); ++i) {
    Run& run = reading.runs[i];
    const double local = reading.local[i];
    if (run.length >= OUTLIER_FACTOR * local) continue;
    run.snap_margin = static_cast<float>(std::abs(run.length / local - 1.5) * SHORT_HALF_CYCLE);
    run.length = run.length < 1.5 * local ? local : 2 * local;
  }
}

// The slicer's settings for `alternative`, where a short half-cycle lasts `unit` samples.
SlicerSettings alternative_settings(const Alternative& alternative, double unit) {
  SlicerSettings settings;
  settings.hysteresis = alternative.hysteresis;
  settings.release = alternative.release * unit;
  settings.smoothing = static_cast<std::size_t>(alternative.smoothing * unit);
  settings.emphasis = alternative.emphasis;
  settings.emphasis_spacing = static_cast<std::size_t>(std::lround(unit));
  return settings;
}

// The first pass's settings with the short half-cycles lifted, for reading a whole window again.
SlicerSettings emphasised_settings(const SlicerSettings& first, double unit) {
  SlicerSettings lifted = first;
  lifted.smoothing = static_cast<std::size_t>(unit / 4);
  lifted.release = unit;
  lifted.emphasis = 1;
  lifted.emphasis_spacing = static_cast<std::size_t>(std::lround(unit));
  return lifted;
}

// The stretch read with `alternative`: runs lined up with the first reading's at both ends.
Reading read_again(const Window& window, double window_end, const Reading& first,
                   const Stretch& stretch, const Alternative& alternative, double unit) {
  const double pad = STRETCH_PAD * unit;
  const double begin = first.runs[stretch.first].start;
  const double end = stretch.last < first.runs.size() ? first.runs[stretch.last].start : window_end;
  const auto first_sample = static_cast<double>(window.first);
  const auto from = static_cast<std::size_t>(std::max(first_sample, begin - pad) - first_sample);
  const auto to = static_cast<std::size_t>(std::min(window_end, end + pad) - first_sample);
  std::vector<Run> runs = slice(window, from, to, alternative_settings(alternative, unit));
  // Line up: the first run of the same level as the first reading's at each end.
  Reading again;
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
  if (a >= b || (b == runs.size() && stretch.last < first.runs.size())) return again;
  again.runs.assign(runs.begin() + static_cast<std::ptrdiff_t>(a),
                    runs.begin() + static_cast<std::ptrdiff_t>(b));
  again.runs.front().length += again.runs.front().start - begin;
  again.runs.front().start = begin;
  again.runs.back().length = end - again.runs.back().start;
  const float u = first.local[stretch.first];
  again.local = track_short_half_cycle(lengths_of(again.runs), u);
  if (alternative.snap) snap(again);
  return again;
}

Tally2 tally_reading(const Reading& reading, bool invert) {
  const WindowImage scratch = write_words(reading, 0, reading.runs.size(), invert);
  Tally2 t;
  for (const BlockSite& site : survey_blocks(scratch.image, PHASE_NORMAL))
    (site.damaged ? t.damaged : t.good)++;
  return t;
}

// Where each word of a window's image begins in counts before rounding, and where the last
// ends: the runs' own times.
std::vector<double> word_counts(const WindowImage& image, double counts = 0) {
  std::vector<double> at(image.word_run.size() + 1);
  // Word 0 is the encoder's own first word, before the runs.
  for (std::size_t w = 1; w < image.word_run.size(); ++w) {
    const std::size_t run = image.word_run[w];
    at[w] = run == 0 ? counts : image.run_end[run - 1];
    // A word split off a run too long for one word begins a whole word's counts later.
    if (w > 1 && image.word_run[w - 1] == run) at[w] = at[w - 1] + COUNT_MASK;
  }
  at[0] = at.size() > 1 ? at[1] : counts;
  at.back() = image.run_end.empty() ? counts : image.run_end.back();
  return at;
}

// What a good block of the window's image rests on beyond its checksum: the margin of each bit
// decision, narrowed where a half-cycle it was timed by was made short or long on a close call.
BlockEvidence evidence_of(const Reading& reading, const WindowImage& image,
                          std::span<const Decision> decisions, const BlockSite& site) {
  const auto last_word = image.word_run.size() - 1;
  BlockEvidence evidence =
      block_evidence(decisions, static_cast<std::uint32_t>(word_index(site.offset)),
                     static_cast<std::uint32_t>(std::min(word_index(site.end_offset), last_word)));
  for (std::size_t d = 0; d < evidence.margins.size(); ++d) {
    const std::size_t first = image.word_run[std::min<std::size_t>(evidence.edges[d], last_word)];
    const std::size_t end =
        d + 1 < evidence.edges.size()
            ? image.word_run[std::min<std::size_t>(evidence.edges[d + 1], last_word)]
            : first + 1;
    for (std::size_t i = first; i < end && i < reading.runs.size(); ++i) {
      if (reading.runs[i].snap_margin >= 0)
        evidence.margins[d] = std::min(evidence.margins[d], reading.runs[i].snap_margin);
    }
  }
  return evidence;
}

// Whether a reading of a block is trusted on its own: every byte framed by its stop bits, and at
// most one decision a close call. One wrong decision alone never passes: a bit read the other
// way changes the sum, and a short cycle's edge read late pairs the cycles after it the other
// way up to the next 0 bit, which turns a 1 into a 0 and that 0 into a 1 within the byte (the sum
// changes) or a stop bit (the frame breaks). It takes two wrong decisions that cancel.
bool trusted(const BlockEvidence& evidence) {
  if (!evidence.framed || evidence.margins.empty()) return false;
  return std::count_if(evidence.margins.begin(), evidence.margins.end(),
                       [](float m) { return m < TRUSTED_MARGIN; }) <= 1;
}

// Runs before a block's sync mark read again with it when it is checked: enough of its lead-in
// for the decoder to settle into its bytes.
constexpr std::size_t CHECK_LEAD_RUNS = 96;

// Whether a good block read on a close call is confirmed by a reading of its own stretch with
// other settings: one that reads it with the same bytes and every decision clear. A reading with
// clear decisions and other bytes says the block is wrong; then it stays unconfirmed whatever
// the others say.
bool confirmed(const Window& window, double window_end, const Reading& reading,
               const BlockRead& block, const BlockContent& content, BlockEvidence evidence,
               bool invert, double unit, double hysteresis) {
  const std::size_t sync = run_at(reading.runs, block.sample);
  const std::size_t last =
      std::min(reading.runs.size(), run_at(reading.runs, block.end_sample) + 8);
  if (sync < CHECK_LEAD_RUNS + 2 || sync >= last) return false;
  // The readings that decide most unlike the decoder come first: snapped to short or long, each
  // half-cycle is judged on its own length, where the decoder judges a whole cycle.
  std::vector<Alternative> settings;
  for (const bool snapped : {true, false}) {
    if (!snapped) settings.push_back({"", hysteresis, 1, 0.25});
    for (const Alternative& alternative : ALTERNATIVES)
      if (alternative.snap == snapped) settings.push_back(alternative);
  }
  for (const Alternative& alternative : settings) {
    // The decoder pairs a lead-in's short cycles into 1 bits from where it starts, and a pairing
    // one cycle off misses the sync mark: the stretch begins at two places a cycle apart.
    for (const std::size_t lead : {CHECK_LEAD_RUNS, CHECK_LEAD_RUNS + 2}) {
      const Reading again =
          read_again(window, window_end, reading, Stretch{sync - lead, last}, alternative, unit);
      if (again.runs.empty()) continue;
      const WindowImage words = write_words(again, 0, again.runs.size(), invert);
      std::vector<Decision> decisions;
      bool found = false;
      for (const BlockContent& other : read_blocks(words.image, PHASE_NORMAL)) {
        const double at = sample_of_word(words, word_index(other.site.offset));
        if (other.site.damaged || std::abs(at - block.sample) > 8 * unit) continue;
        found = true;
        if (decisions.empty())
          decisions = bit_decisions(words.image, PHASE_NORMAL, word_counts(words));
        const BlockEvidence seen = evidence_of(again, words, decisions, other.site);
        const bool same = other.site.type == content.site.type && other.data == content.data;
        // A clear reading of other bytes says this one is wrong.
        if (!same && trusted(seen)) return false;
        // Agreeing readings make each decision as sure as the surest of them: where noise made a
        // decision a close call in one reading, it seldom does so at the same bit in another.
        if (same && seen.framed && seen.margins.size() == evidence.margins.size()) {
          for (std::size_t d = 0; d < seen.margins.size(); ++d)
            evidence.margins[d] = std::max(evidence.margins[d], seen.margins[d]);
          // Enough: a clear reading of other bytes among the rest could only be one that, at
          // some decision, is surer of the other way than this evidence is of this one.
          if (trusted(evidence)) return true;
        }
      }
      if (found) break;
    }
  }
  return trusted(evidence);
}

// A lead-in: at least this many short half-cycles in a row (data holds at most 40: bytes of
// 0xFF framed back to back), then the long half-cycles of data within the runs that follow.
constexpr std::size_t LEAD_IN_RUNS = 48;
constexpr std::size_t DATA_LOOKAHEAD_RUNS = 200;
constexpr std::size_t DATA_LONG_RUNS = 16;

// Whether a run lies within a quarter of the half-cycle `u` (or of 2u, passed as such).
inline bool near_cluster(double length, double u) {
  return std::abs(length - u) < 0.25 * u;
}

// Whether the runs [first, end) are data: long half-cycles among them, DATA_LONG_RUNS at least,
// and nearly all runs in one cluster or the other. Hiss in a pause is not that regular.
bool data_in(const Reading& reading, std::size_t first, std::size_t end) {
  std::size_t long_runs = 0;
  std::size_t in_clusters = 0;
  for (std::size_t j = first; j < end; ++j) {
    const bool is_long = near_cluster(reading.runs[j].length, 2 * reading.local[j]);
    long_runs += is_long;
    in_clusters += is_long || near_cluster(reading.runs[j].length, reading.local[j]);
  }
  return long_runs >= DATA_LONG_RUNS && in_clusters * 10 >= (end - first) * 9;
}

// Where data-like signal begins among runs from which no block was read at all, even without a
// lead-in heard before it.
std::optional<double> data_without_block(const Reading& reading, std::size_t to) {
  for (std::size_t i = 0; i + DATA_LOOKAHEAD_RUNS <= to; i += DATA_LOOKAHEAD_RUNS / 4) {
    if (data_in(reading, i, i + DATA_LOOKAHEAD_RUNS)) return reading.runs[i].start;
  }
  return std::nullopt;
}

// Lead-ins with data after them whose sync mark began no block.
std::vector<double> find_lost_blocks(const Reading& reading, const std::vector<BlockRead>& blocks) {
  std::vector<double> lost;
  std::size_t streak = 0;
  for (std::size_t i = 0; i < reading.runs.size(); ++i) {
    const double u = reading.local[i];
    const double length = reading.runs[i].length;
    // Whether a run is short is as good as random in data: the streak is counted without a
    // branch, and only its rare end after a long one is looked at.
    const bool short_one = near_cluster(length, u);
    const std::size_t before = streak;
    streak = short_one ? streak + 1 : 0;
    const bool streak_ends = !short_one & (before >= LEAD_IN_RUNS);
    if (!streak_ends) continue;
    bool lead_in_ends = near_cluster(length, 2 * u);
    // Hiss smoothed to the tape's band crosses zero at about the same rate, but far less
    // regularly than a lead-in: its last runs must keep within a tenth of their mean.
    if (lead_in_ends) {
      double spread = 0;
      for (std::size_t j = i - LEAD_IN_RUNS; j < i; ++j)
        spread += std::abs(reading.runs[j].length - reading.local[j]);
      lead_in_ends = spread < 0.1 * u * LEAD_IN_RUNS;
    }
    if (!lead_in_ends) continue;
    const double at = reading.runs[i].start;
    // Data after it (hiss in a pause after a file's last bytes is not).
    if (!data_in(reading, i, std::min(reading.runs.size(), i + DATA_LOOKAHEAD_RUNS))) continue;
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

// The first reading only finds the speed, for the settings of the reading that counts: over a
// long recording, a second out of every four tells it as well as the whole, at a quarter of the
// cost.
constexpr double SPEED_PART_SECONDS = 1;
constexpr double SPEED_PART_EVERY_SECONDS = 4;
constexpr double SPEED_WHOLE_UP_TO_SECONDS = 16;

// The short half-cycle of lengths known to lie near `unit`: the mean of those within a quarter
// of it or of twice it (the long ones counting half), and again within an eighth. 0 when none
// does.
double short_half_cycle_near(std::span<const double> lengths, double unit) {
  for (const double tolerance : {0.25, 0.125}) {
    // Without branches: whether a run is short, long or neither is as good as random, and a
    // run of neither adds +0 (its length times 0), which leaves a sum as it was. Summed in two
    // lanes, which need not wait for each other.
    const double short_from = unit - tolerance * unit, short_to = unit + tolerance * unit;
    const double long_from = 2 * unit - 2 * tolerance * unit;
    const double long_to = 2 * unit + 2 * tolerance * unit;
    const auto weigh = [&](double length, double& total) {
      const bool short_one = (length >= short_from) & (length <= short_to);
      const bool long_one = !short_one & (length >= long_from) & (length <= long_to);
      total += length * static_cast<double>(short_one | long_one);
      return std::uint64_t{short_one} + 2 * std::uint64_t{long_one};
    };
    double even = 0, odd = 0;
    std::uint64_t weight = 0;
    std::size_t i = 0;
    for (; i + 2 <= lengths.size(); i += 2)
      weight += weigh(lengths[i], even) + weigh(lengths[i + 1], odd);
    if (i < lengths.size()) weight += weigh(lengths[i], even);
    if (weight == 0) return 0;
    unit = (even + odd) / static_cast<double>(weight);
  }
  return unit;
}

// No more runs than a window's are looked at.
std::vector<double> first_lengths(const Window& window, std::size_t from, SlicerSettings settings,
                                  std::size_t max_runs) {
  const std::size_t n = window.samples.size();
  settings.max_runs = max_runs;
  if (static_cast<double>(n - from) <= SPEED_WHOLE_UP_TO_SECONDS * window.sample_rate)
    return lengths_of(slice(window, from, n, settings));
  const auto part = static_cast<std::size_t>(SPEED_PART_SECONDS * window.sample_rate);
  const auto every = static_cast<std::size_t>(SPEED_PART_EVERY_SECONDS * window.sample_rate);
  std::vector<double> lengths;
  for (std::size_t at = from; at < n && lengths.size() < max_runs; at += every) {
    settings.max_runs = max_runs - lengths.size() + 2;
    const std::vector<Run> runs = slice(window, at, at + std::min(part, n - at), settings);
    // The first run begins where the slicer first made up its mind, the last ends with the part.
    for (std::size_t i = 1; i + 1 < runs.size(); ++i) lengths.push_back(runs[i].length);
  }
  return lengths;
}

// Where the level falls far below its usual height: 20 ms cells whose RMS lies more than
// LEVEL_DROP_DB below the median of the cells with signal around them, neighbours merged. The
// median is taken over each window of the import, so that the cells need not all be kept.
class LevelDrops {
 public:
  explicit LevelDrops(double sample_rate)
      : sample_rate_(sample_rate),
        cell_(std::max<std::size_t>(
            1, static_cast<std::size_t>(LEVEL_WINDOW_SECONDS * sample_rate))) {}

  // The next samples of the recording, in order.
  void add(std::span<const float> samples) {
    std::vector<double> db;
    const std::uint64_t first_cell = cells_;
    while (!samples.empty()) {
      // A cell at a time, its power summed in lanes that do not wait for each other.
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
      if (d > -80) loud.push_back(d);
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
      in_drop_ = low && db[w] > -80;
      if (!in_drop_) continue;
      deepest_ = std::max(deepest_, median - db[w]);
      if (said_++ < MAX_TIMES_SAID) {
        times_ += (times_.empty() ? "" : ", ") +
                  seconds_text(static_cast<double>((first_cell + w) * cell_) / sample_rate_);
      }
    }
  }

  // What was found, or an empty string.
  std::string finding() const {
    if (said_ == 0) return {};
    char text[96];
    std::snprintf(text, sizeof text, "the level drops by up to %.0f dB %zu time%s, at ", deepest_,
                  said_, said_ == 1 ? "" : "s");
    return text + times_ + (said_ > MAX_TIMES_SAID ? ", ..." : "");
  }

 private:
  double sample_rate_;
  std::size_t cell_;
  double power_ = 0;
  std::size_t in_cell_ = 0;
  std::uint64_t cells_ = 0;  // cells finished
  bool in_drop_ = false;
  double deepest_ = 0;
  std::size_t said_ = 0;
  std::string times_;
};

// How the half-cycles lay against the clusters and how the speed wandered, over the runs
// written.
struct ClusterFindings {
  std::uint64_t in_clusters = 0;
  std::uint64_t between = 0;
  float slowest = 0, fastest = 0;

  void add(const Reading& reading, std::size_t from, std::size_t to) {
    // Counted in locals: kept in the members, every run would wait for the last one's store.
    std::uint64_t in = 0, mid = 0;
    float slow = slowest, fast = fastest;
    for (std::size_t i = from; i < to; ++i) {
      const float u = reading.local[i];
      const double length = reading.runs[i].length;
      if (length >= OUTLIER_FACTOR * u) continue;
      ++in;
      mid += (length > 1.3 * u) & (length < 1.7 * u);
      slow = std::max(slow, u);
      fast = std::min(fast, u);
    }
    in_clusters += in;
    between += mid;
    slowest = slow;
    fastest = fast;
  }
  void say(double sample_rate, std::vector<std::string>& findings) const {
    if (in_clusters > 0 && between * 20 > in_clusters) {
      findings.push_back(
          "the short and long half-cycles overlap: " + std::to_string(between * 100 / in_clusters) +
          " % of them lie between the two clusters");
    }
    if (slowest > 1.1 * fastest) {
      char text[96];
      std::snprintf(text, sizeof text, "the speed estimate is unsteady, from %.0f to %.0f baud",
                    sample_rate / (4 * slowest), sample_rate / (4 * fastest));
      findings.push_back(text);
    }
  }
};

// Bytes of the image kept in memory while its polarity is undecided; beyond, in a temporary file.
constexpr std::size_t HELD_IN_MEMORY = std::size_t{1} << 22;

// The image as it is written: runs become words, and words go to the sink. Until the polarity
// is decided (where the first block is heard) the words are held, and then passed on with their
// levels flipped if need be; until a tape signal gives the time scale, the runs are held.
class ImageOutput {
 public:
  explicit ImageOutput(const ImageSink& sink) : sink_(sink) {}
  ImageOutput(const ImageOutput&) = delete;
  ImageOutput& operator=(const ImageOutput&) = delete;
  ~ImageOutput() {
    if (spool_ != nullptr) std::fclose(spool_);
  }

  // Adds a run whose short half-cycle is `local` samples long.
  void add(const Run& run, float local) {
    const double samples_per_count = local / SHORT_HALF_CYCLE;
    add_until(run, counts_ + run.length / samples_per_count, samples_per_count);
  }
  // The same for a run whose counts are already known to end `end` counts into the recording.
  // Returns the number of the word its counts begin in.
  std::uint64_t add_until(const Run& run, double end, double samples_per_count) {
    const std::uint64_t count = counts_between(counts_, end);
    counts_ = end;
    return words_.add(run.level, count, run.start, samples_per_count, 0);
  }
  // Takes whole words that a window's image wrote on from the word being gathered here, with
  // their levels turned over if the window's were; `counts` is where their counts end.
  void take_words(std::span<const std::uint8_t> bytes, bool flip, double counts) {
    words_.take_words(bytes, flip);
    counts_ = counts;
  }
  // The counts written so far, the level of the word being gathered or of the last one, and
  // the word's number.
  double counts() const { return counts_; }
  int level() const { return words_.level(); }
  std::uint64_t words() const { return words_.words(); }
  // Writes the word being gathered.
  void flush() { words_.flush(); }

  // Passes on what was written since the last call.
  void pass() { pass(words_.take()); }

  bool decided() const { return decided_; }
  // Decides the polarity: from now on, and for everything held, levels are stored inverted or
  // not.
  void decide(bool invert) {
    decided_ = true;
    invert_ = invert;
    if (spool_ != nullptr) {
      std::rewind(spool_);
      std::vector<std::uint8_t> chunk(1 << 16);
      std::uint64_t at = 0;
      while (error_.empty()) {
        const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), spool_);
        if (n == 0) break;
        chunk.resize(n);
        send(chunk, at);
        at += n;
        chunk.resize(1 << 16);
      }
      if (std::ferror(spool_) && error_.empty()) error_ = "cannot read back the image held";
      std::fclose(spool_);
      spool_ = nullptr;
    }
    send(held_, held_from_);
    held_ = {};
  }
  // Writes what is left, the polarity decided normal if it was not yet. Returns an empty string
  // or why the image could not be written.
  std::string finish() {
    pass(words_.finish());
    if (!decided_) decide(false);
    return error_;
  }
  const std::string& error() const { return error_; }

 private:
  void pass(std::vector<std::uint8_t> bytes) {
    if (bytes.empty()) return;
    if (decided_) {
      send(bytes, written_);
    } else {
      hold(bytes);
    }
    written_ += bytes.size();
  }
  void hold(const std::vector<std::uint8_t>& bytes) {
    if (held_.size() + bytes.size() > HELD_IN_MEMORY && error_.empty()) {
      if (spool_ == nullptr) spool_ = std::tmpfile();
      if (spool_ == nullptr || std::fwrite(held_.data(), 1, held_.size(), spool_) != held_.size()) {
        error_ = std::string("cannot hold the image in a temporary file: ") + std::strerror(errno);
      }
      held_from_ += held_.size();
      held_.clear();
    }
    held_.insert(held_.end(), bytes.begin(), bytes.end());
  }
  // Sends bytes that begin `at` bytes into the image.
  void send(std::vector<std::uint8_t>& bytes, std::uint64_t at) {
    if (!error_.empty() || bytes.empty()) return;
    if (invert_) {
      // A word's level is the top bit of its first byte; the magic and the first word, which
      // every image begins with, stay as they are.
      constexpr std::uint64_t FIRST_RUN = IMAGE_DATA_OFFSET + 2;
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (at + i >= FIRST_RUN && (at + i) % 2 == 0) bytes[i] ^= LEVEL_BIT >> 8;
      }
    }
    error_ = sink_(bytes);
  }

  const ImageSink& sink_;
  WordWriter words_{false};
  double counts_ = 0;
  std::uint64_t written_ = 0;  // bytes passed on or held
  bool decided_ = false;
  bool invert_ = false;
  std::vector<std::uint8_t> held_;
  std::uint64_t held_from_ = 0;  // where the bytes held in memory begin
  std::FILE* spool_ = nullptr;
  std::string error_;
};

// The smallest share of a window written before the next one begins, and the least part of it
// left to the next: more than the longest block, so that a block cut by the window's end is read
// again whole.
constexpr double LEAST_ADVANCE = 0.25;
// Samples read before a window's own part, so that the slicer has settled there.
constexpr double PRE_ROLL_SECONDS = 0.1;
// The most runs a window holds: a signal that changes level at every sample ends its windows
// early rather than fill memory.
constexpr std::size_t MAX_WINDOW_RUNS = std::size_t{1} << 17;
// Speed points are thinned to every other one when there are this many.
constexpr std::size_t MAX_SPEED_POINTS = std::size_t{1} << 16;

constexpr char CLOSE_CALL[] = "it rests on a close call that no other reading confirmed";

// Print-through copies a block onto the turns of tape next to it, a second or two away and far
// weaker, and a reader can read the copy as a block with a good checksum. Of two good blocks with
// the same bytes this close together, the one whose signal is clearly weaker is the echo: it
// is not trusted. Blocks saved twice on purpose lie further apart, or are as loud.
constexpr double ECHO_SECONDS = 3;
constexpr double ECHO_WEAKER_DB = 3;
// Two blocks of the same bytes last as long as each other, to within a few samples.
constexpr double LIKE_LENGTH = 0.02;

class Echoes {
 public:
  // A good block of the window, its bytes, and its number among all blocks of the import;
  // `window_blocks` are the window's own (numbered on from `written`'s), `written` those before.
  void hear(const Window& window, BlockRead& block, const BlockContent& content, std::size_t number,
            std::vector<BlockRead>& window_blocks, std::vector<BlockRead>& written) {
    const double reach = ECHO_SECONDS * window.sample_rate;
    std::erase_if(heard_, [&](const Heard& h) { return h.sample < block.sample - reach; });
    const double level = level_of(window, block);
    const double length = block.end_sample - block.sample;
    const std::size_t first = written.size();
    for (const Heard& h : heard_) {
      // A copy whose block failed there: of the same type and as long as a block of the same
      // bytes would be.
      if (h.damaged && block.damaged) continue;
      const bool like =
          h.type == content.site.type &&
          (h.damaged || block.damaged ? std::abs(h.length - length) <= LIKE_LENGTH * h.length
                                      : h.data == content.data);
      // Where one of the two failed, only the good one can be the echo.
      const bool block_weaker = level < h.level;
      if (!like || (h.damaged && !block_weaker) || (block.damaged && block_weaker)) continue;
      BlockRead& other = h.number >= first ? window_blocks[h.number - first] : written[h.number];
      const double apart =
          20 * std::log10((std::max(level, h.level) + 1e-12) / (std::min(level, h.level) + 1e-12));
      if (apart < ECHO_WEAKER_DB) {
        // No file holds two like headers or end blocks in a row, nothing between them but
        // echoes: one of them is an echo, and their levels do not tell which (the echo may lie
        // on a lead-in).
        const bool framing = content.site.type == BLOCK_HEADER || content.site.type == BLOCK_END;
        bool in_a_row = true;
        for (std::size_t n = h.number + 1; n < number && in_a_row; ++n) {
          const std::string& doubt = n >= first ? window_blocks[n - first].doubt : written[n].doubt;
          in_a_row = !doubt.empty() && doubt != CLOSE_CALL;
        }
        if (framing && !h.damaged && !block.damaged && in_a_row) {
          for (BlockRead* twin : {&block, &other}) {
            twin->doubt = "it is one of two like blocks in a row, one of them an echo";
            if (twin == &other && h.number < first) twin->uncertain = true;
          }
        }
        continue;
      }
      BlockRead& echo = block_weaker ? block : other;
      const BlockRead& loud = block_weaker ? other : block;
      char text[112];
      std::snprintf(text, sizeof text, "it is a weaker copy of the %sblock at %.3f s, an echo",
                    loud.damaged ? "damaged " : "", loud.sample / window.sample_rate);
      echo.doubt = text;
      if (&echo == &other && h.number < first) {
        echo.uncertain = true;
      }
    }
    heard_.push_back({block.sample, level, content.site.type,
                      block.damaged ? std::vector<std::uint8_t>{} : content.data, number, length,
                      block.damaged});
  }

  // Every block of the import in order, good or damaged. Where print-through's copy of a block
  // is read and the block itself is not, the copy has no twin to be weighed against; it lies in
  // a pause, weaker than the blocks on either side of it. A good block clearly weaker than both
  // its neighbours is not trusted.
  void weigh(const Window& window, const BlockRead& block, std::size_t number,
             std::vector<BlockRead>& window_blocks, std::vector<BlockRead>& written) {
    const double level = level_of(window, block);
    const std::size_t first = written.size();
    const auto at = [&](std::size_t n) -> BlockRead& {
      return n >= first ? window_blocks[n - first] : written[n];
    };
    if (middle_) {
      judge(at(middle_->number), level);
      // A block already known for an echo is no neighbour to weigh the next one against.
      const std::string& doubt = at(middle_->number).doubt;
      if (doubt.empty() || doubt == CLOSE_CALL) before_ = middle_;
    }
    middle_ = Weighed{number, level, !block.damaged};
  }
  // After the last block: it has a neighbour on one side only.
  void weigh_last(std::vector<BlockRead>& written) {
    if (middle_ && middle_->number < written.size()) judge(written[middle_->number], INFINITY);
    middle_.reset();
  }

 private:
  struct Weighed {
    std::size_t number;
    double level;
    bool good;
  };
  // Marks `block`, the one between before_ and a block of level `after`, when it is clearly
  // weaker than both (a missing neighbour after it counts as loud).
  void judge(BlockRead& block, double after) {
    const double weaker = std::pow(10.0, ECHO_WEAKER_DB / 20);
    if (!before_ || !middle_->good || !(middle_->level * weaker < before_->level) ||
        !(middle_->level * weaker < after))
      return;
    if (block.doubt.empty()) {
      block.doubt =
          "it is much weaker than the blocks on either side: an echo of a block nearby, or a "
          "block read through a fault";
    }
    block.uncertain = true;
  }
  std::optional<Weighed> before_, middle_;

  struct Heard {
    double sample;
    double level;
    int type;
    std::vector<std::uint8_t> data;
    std::size_t number;
    double length = 0;     // in samples
    bool damaged = false;  // then `data` is empty
  };
  // The RMS of the block's samples in the window.
  static double level_of(const Window& window, const BlockRead& block) {
    const auto first = static_cast<double>(window.first);
    const auto from = static_cast<std::size_t>(
        std::clamp(block.sample - first, 0.0, static_cast<double>(window.samples.size())));
    const auto to =
        static_cast<std::size_t>(std::clamp(block.end_sample - first, static_cast<double>(from),
                                            static_cast<double>(window.samples.size())));
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += double{window.samples[i]} * window.samples[i];
    return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0;
  }

  std::vector<Heard> heard_;
};

class Importer {
 public:
  Importer(double sample_rate, const ImportSettings& settings, const ImageSink& sink,
           ImportResult& result)
      : settings_(settings),
        result_(result),
        output_(sink),
        drops_(sample_rate),
        level_(sample_rate),
        speed_step_(sample_rate / SPEED_POINTS_PER_SECOND) {
    result_ = ImportResult{};
    result_.sample_rate = sample_rate;
    if (settings.polarity != Polarity::AUTO) {
      result_.inverted = settings.polarity == Polarity::INVERTED;
      output_.decide(result_.inverted);
    }
  }

  // Reads `window` from where the last one stopped writing; `last` when it ends with the
  // recording. Returns the first sample the next window needs.
  std::uint64_t read(const Window& window, bool last);
  // Ends the image at the recording's end, `total` samples. Returns an empty string or why no
  // image could be made.
  std::string finish(std::uint64_t total);
  // Whether the last window read reached the recording's end.
  bool finished() const { return finished_; }

 private:
  // The runs of `runs` from where this window's own part begins, lined up with what was written.
  void line_up(std::vector<Run>& runs) const;
  // Writes the runs before `to` to the image, and takes in the blocks among them; `words` is the
  // window's image of `reading`, its levels inverted with `invert`, and `block_runs` holds each
  // block's sync and checksum runs.
  void write(const Reading& reading, const WindowImage& words, bool invert, std::size_t to,
             const std::vector<BlockRead>& blocks,
             const std::vector<std::pair<std::size_t, std::size_t>>& block_runs);
  void feed_samples(const Window& window, double to);

  const ImportSettings& settings_;
  ImportResult& result_;
  ImageOutput output_;
  LevelDrops drops_;
  LevelTrack level_;
  ClusterFindings clusters_;
  double unit_ = 0;       // the tape's short half-cycle, once a block was found
  bool scaled_ = false;   // whether any window has shown a time scale
  double last_unit_ = 0;  // the last window's
  // The short half-cycle's sum and weight over the windows with a tape signal, from the first
  // that holds a block on and, for a recording without any, before.
  std::pair<double, double> tape_unit_{0, 0}, noise_unit_{0, 0};
  // Runs read before any tape signal gave the time scale.
  std::vector<Run> unscaled_;
  // Where the written runs end, the level of the run that comes next there (-1: none written
  // yet), and where the next window's own runs begin (later than `written_to_` after silence).
  double written_to_ = 0;
  int next_level_ = -1;
  double next_from_ = 0;
  std::uint64_t samples_fed_ = 0;  // samples the level measures have seen
  double speed_step_;
  double next_speed_point_ = 0;
  bool any_run_ = false;
  bool finished_ = false;
  Echoes echoes_;
};

void Importer::line_up(std::vector<Run>& runs) const {
  if (next_level_ < 0 && !any_run_) {
    // Nothing written yet: the image begins where the slicer first made up its mind.
    runs.erase(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(run_at(runs, next_from_)));
    return;
  }
  // The run that the last window left for this one: of the same level, and within a short
  // half-cycle of where it began then; otherwise the first run after that place.
  const double near = last_unit_ > 0 ? last_unit_ : 1;
  std::size_t first = run_at(runs, next_from_ - near);
  std::size_t best = runs.size();
  for (std::size_t i = first; i < runs.size() && runs[i].start <= next_from_ + near; ++i) {
    if (runs[i].level != next_level_) continue;
    if (best == runs.size() ||
        std::abs(runs[i].start - next_from_) < std::abs(runs[best].start - next_from_))
      best = i;
  }
  first = best < runs.size() ? best : run_at(runs, next_from_);
  // The run must reach past where the written ones end.
  while (first < runs.size() && runs[first].start + runs[first].length <= written_to_) ++first;
  runs.erase(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(first));
  if (runs.empty()) return;
  // The written runs end at `written_to_`: the first run here begins there.
  runs.front().length += runs.front().start - written_to_;
  runs.front().start = written_to_;
}

void Importer::feed_samples(const Window& window, double to) {
  const auto end = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max(0.0, to)),
                                           window.first + window.samples.size());
  if (end <= samples_fed_) return;
  const auto part = window.samples.subspan(samples_fed_ - window.first, end - samples_fed_);
  drops_.add(part);
  if (settings_.track_level) level_.add(part);
  samples_fed_ = end;
}

std::uint64_t Importer::read(const Window& window, bool last) {
  const std::size_t n = window.samples.size();
  const auto own = static_cast<std::size_t>(
      std::clamp(next_from_ - static_cast<double>(window.first), 0.0, static_cast<double>(n)));
  // The speed, for the settings of the reading that counts: the tape's, once known; otherwise
  // from a first reading of this window.
  double unit = unit_;
  if (unit == 0)
    unit = find_short_half_cycle(first_lengths(window, own, settings_.slicer, MAX_WINDOW_RUNS));
  // Knowing the speed, slice again through a moving average about half a short half-cycle long:
  // it passes the tape's cycles and their first harmonics and takes out most of the hiss above.
  // The envelope now falls within a short half-cycle, so that the thresholds follow a dropout or
  // a recorder's gain control down within a cycle or two instead of losing the bits under them.
  SlicerSettings smoothed = settings_.slicer;
  if (const auto half = static_cast<std::size_t>(unit / 4); half >= 1) {
    smoothed.smoothing = half;
    smoothed.release = unit;
  }
  smoothed.max_runs = MAX_WINDOW_RUNS;
  Reading reading;
  reading.runs = slice(window, 0, n, smoothed);
  // A window that ended its slicing early ends with its last run.
  double window_end = window.end();
  if (reading.runs.size() == MAX_WINDOW_RUNS) {
    window_end = reading.runs.back().start + reading.runs.back().length;
    last = false;
  }
  finished_ = last;
  line_up(reading.runs);
  const std::vector<double> lengths = lengths_of(reading.runs);
  // A tape signal has hundreds of cycles in each block's lead-in alone. Once the tape's speed is
  // known, each window's is looked for near it, so that a window of pause and noise cannot
  // pull it elsewhere.
  unit = unit_ > 0 ? short_half_cycle_near(lengths, unit_) : find_short_half_cycle(lengths);
  std::size_t in_clusters = 0;
  for (double length : lengths) in_clusters += length < OUTLIER_FACTOR * unit;
  const bool signal = unit > 0 && in_clusters >= 64;
  if (!signal) unit = unit_ > 0 ? unit_ : last_unit_;
  const auto write_from = [&](double cut) {
    next_from_ = cut;
    return static_cast<std::uint64_t>(
        std::max(static_cast<double>(window.first), cut - PRE_ROLL_SECONDS * result_.sample_rate));
  };
  if (unit == 0) {
    // No time scale yet: the runs are held until a tape signal gives one.
    const double cut = last ? window_end : window_end - LEAST_ADVANCE * (window_end - next_from_);
    const std::size_t to = last ? reading.runs.size() : run_at(reading.runs, cut);
    unscaled_.insert(unscaled_.end(), reading.runs.begin(),
                     reading.runs.begin() + static_cast<std::ptrdiff_t>(to));
    if (to > 0) {
      any_run_ = true;
      written_to_ = reading.runs[to - 1].start + reading.runs[to - 1].length;
    }
    if (to < reading.runs.size()) {
      next_level_ = reading.runs[to].level;
      written_to_ = reading.runs[to].start;
    }
    feed_samples(window, last ? window_end : cut);
    return write_from(to < reading.runs.size() ? reading.runs[to].start : cut);
  }
  last_unit_ = unit;
  if (!scaled_) {
    scaled_ = true;
    for (const Run& run : unscaled_) output_.add(run, static_cast<float>(unit));
    unscaled_ = {};
    clusters_.slowest = clusters_.fastest = static_cast<float>(unit);
  }
  reading.local = track_short_half_cycle(lengths, unit);

  const double counts = output_.counts();
  bool invert = result_.inverted;
  WindowImage image = write_words(reading, 0, reading.runs.size(), invert, counts);
  if (!output_.decided() && (!survey_blocks(image.image, PHASE_NORMAL).empty() ||
                             !survey_blocks(image.image, PHASE_REVERSE).empty())) {
    // The rule every command chooses a phase by: more complete files, then more good blocks.
    // Stored inverted, so that the image reads with the normal phase. It is taken where the
    // first blocks are heard.
    invert = choose_phase(image.image) == PHASE_REVERSE;
    result_.inverted = invert;
    output_.decide(invert);
    if (invert) image = write_words(reading, 0, reading.runs.size(), invert, counts);
  }
  // Where this window stops writing: where the checksum of its last good block ends, leaving
  // the next window room for a whole block; failing that, where its last damaged block ends, or
  // where the lead-in of its first block begins. A block ends on a bit cell's edge, where a
  // decoder that starts afresh reads what follows as the one that went through the block does,
  // and a lead-in begins after a pause. The rest is read again with the next window. Stretches
  // read again may reach to `limit`, past the good block, as they do everywhere else.
  struct Cut {
    double at;
    double limit;
  };
  const double settled = static_cast<double>(window.first) + PRE_ROLL_SECONDS * result_.sample_rate;
  // Where a stretch is read again, the runs after its seam are tallied too, up to the longest
  // block: `seam_room` keeps that much of the window after the cut. Elsewhere a few cycles do.
  const auto choose_cut = [&](const Reading& from, const WindowImage& words,
                              const std::vector<BlockSite>& sites, bool seam_room) {
    if (last) return Cut{window_end, window_end};
    const double begin =
        std::max(settled, from.runs.empty() ? next_from_ : from.runs.front().start);
    const double room = seam_room ? 1.5 * RUNS_AFTER_SEAM * unit : STRETCH_PAD * unit;
    const double highest = window_end - std::min(LEAST_ADVANCE * (window_end - begin), room);
    std::optional<Cut> good, damaged, lead_in;
    for (const BlockSite& site : sites) {
      const std::size_t end_word = word_index(site.end_offset);
      const double end = sample_of_word(words, end_word);
      if (end <= begin || end > highest) continue;
      if (!site.damaged) {
        good = Cut{end, sample_of_word(words, end_word + AFTER_GOOD_WORDS)};
      } else {
        damaged = Cut{end, end};
      }
    }
    if (good) return *good;
    // No good block ends here: the start of the last lead-in (more short half-cycles in a row
    // than data holds), from which a decoder starting afresh finds the block after it as well.
    std::size_t streak = 0;
    for (std::size_t i = 0; i < from.runs.size() && from.runs[i].start <= highest; ++i) {
      const bool short_one = near_cluster(from.runs[i].length, from.local[i]);
      streak = short_one ? streak + 1 : 0;
      if (streak != LEAD_IN_RUNS) continue;
      const double start = from.runs[i + 1 - LEAD_IN_RUNS].start;
      if (start > begin) lead_in = Cut{start, start};
    }
    return lead_in ? *lead_in : damaged ? *damaged : Cut{highest, highest};
  };
  const std::vector<BlockSite> first_sites = survey_blocks(image.image, PHASE_NORMAL);
  const double cut = choose_cut(reading, image, first_sites, false).at;
  // The tape's speed is taken from the first window that holds a block: before it, pause and
  // leader noise slice into runs whose clusters may lie anywhere.
  if (unit_ == 0 && !first_sites.empty()) unit_ = unit;
  if (signal) {
    auto& [sum, weight] = unit_ > 0 ? tape_unit_ : noise_unit_;
    sum += unit * static_cast<double>(in_clusters);
    weight += static_cast<double>(in_clusters);
  }

  const char* whole_pass = FIRST_PASS;  // the reading of the whole window that was kept
  // A dull recording (worn head, tape played through a low-pass) leaves the short half-cycles
  // after a long one too weak to cross zero, and a block's sync mark is lost without a checksum
  // error. Where blocks are lost or damaged, the whole window is sliced again with the short
  // cycles lifted, and that reading replaces the first where it holds more good blocks.
  // Only what this window writes counts: a block cut by its end is read whole by the next.
  std::vector<BlockRead> first_blocks;
  Tally2 plain;
  for (const BlockSite& site : first_sites) {
    const double at = sample_of_word(image, word_index(site.offset));
    if (at >= cut) break;
    first_blocks.push_back({.sample = at,
                            .end_sample = 0,
                            .offset = 0,
                            .end_offset = 0,
                            .type = site.type,
                            .damaged = site.damaged,
                            .how = FIRST_PASS});
    (site.damaged ? plain.damaged : plain.good)++;
  }
  std::size_t lost = 0;
  const std::vector<double> first_lost = find_lost_blocks(reading, first_blocks);
  for (double at : first_lost) lost += at < cut;
  // A lossy codec moves edges by more than the bit decision allows, while each half-cycle's
  // class stays plain: the first reading with its half-cycles snapped is tried as well.
  // Dullness and a codec's damage lie over the whole tape; where nearly every block read, the
  // trouble is local and the stretches read again below see to it at a fraction of the cost.
  const std::size_t troubled = static_cast<std::size_t>(plain.damaged) + lost;
  std::vector<double> heard_lead_ins;
  // A window of data-like signal (long half-cycles in their cluster) without a single block is
  // troubled as well: the first reading may have missed every lead-in.
  std::size_t long_runs = 0;
  for (std::size_t i = 0; i < reading.runs.size() && plain.good + plain.damaged == 0; ++i) {
    const double u = reading.local[i];
    long_runs += reading.runs[i].length > 1.5 * u && reading.runs[i].length < OUTLIER_FACTOR * u;
  }
  const bool blockless = plain.good + plain.damaged == 0 && long_runs >= LONG_RUNS_WORTH_A_RETRY;
  if ((troubled > 0 && troubled * WHOLE_READING_SHARE >= static_cast<std::size_t>(plain.good)) ||
      blockless) {
    SlicerSettings lifted = emphasised_settings(settings_.slicer, unit);
    lifted.max_runs = MAX_WINDOW_RUNS;
    Reading emphasised_reading;
    emphasised_reading.runs = slice(window, 0, n, lifted);
    line_up(emphasised_reading.runs);
    emphasised_reading.local =
        track_short_half_cycle(lengths_of(emphasised_reading.runs), static_cast<float>(unit));
    Reading snapped = reading;
    snap(snapped);
    // Lead-ins the lifted reading hears, which the first may not: a block after one that no
    // reading kept is lost, and said so.
    heard_lead_ins = find_lost_blocks(emphasised_reading, {});
    Tally2 best = plain;
    for (auto [candidate, how] :
         {std::pair{&emphasised_reading, EMPHASISED_PASS}, std::pair{&snapped, SNAPPED_PASS}}) {
      if (candidate->runs.empty()) continue;
      const Tally2 t = tally_reading(*candidate, invert);
      if (!t.better_than(best)) continue;
      best = t;
      reading = std::move(*candidate);
      whole_pass = how;
    }
    if (whole_pass != FIRST_PASS)
      image = write_words(reading, 0, reading.runs.size(), invert, counts);
  }

  // Stretches that read badly, read again; from the last, so that the runs before a stretch
  // keep their places while it is replaced. Those that reach past the cut are left to the next
  // window.
  struct Replaced {
    double from, to;
    const char* how;
  };
  std::vector<Replaced> replaced;
  const std::vector<BlockSite> sites =
      whole_pass == FIRST_PASS ? first_sites : survey_blocks(image.image, PHASE_NORMAL);
  Cut final_cut = choose_cut(reading, image, sites, false);
  std::vector<Stretch> stretches = stretches_to_retry(reading, image, sites);
  const auto before_limit = [&] {
    const std::size_t limit = run_at(reading.runs, final_cut.limit);
    std::erase_if(stretches, [&](const Stretch& s) { return s.last > limit; });
  };
  if (!last) {
    before_limit();
    // A stretch to read again wants room after its seam: the window then stops earlier.
    if (!stretches.empty()) {
      final_cut = choose_cut(reading, image, sites, true);
      before_limit();
    }
  }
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
    double total = 0;
    for (std::size_t i = 0; i < r.runs.size(); ++i)
      total += r.runs[i].length * SHORT_HALF_CYCLE / r.local[i];
    return total;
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
      Reading again = read_again(window, window_end, reading, *s, alternative, unit);
      if (again.runs.empty()) continue;
      const Tally2 t = tally_reading(again, invert);
      if (t.better_than(first)) candidates.push_back({t, std::move(again), alternative.name});
    }
    if (candidates.empty()) continue;
    std::stable_sort(
        candidates.begin(), candidates.end(),
        [](const Candidate& a, const Candidate& b) { return a.tally.better_than(b.tally); });
    const std::size_t window_runs = std::min(reading.runs.size(), s->last + RUNS_AFTER_SEAM);
    const Tally2 before = tally_reading(slice_of(reading, s->first, window_runs), invert);
    // The decoder pairs the short cycles of a lead-in into 1 bits from the last 0 bit on, so a
    // reading with one cycle more or less before the seam pairs the rest of the lead-in the
    // other way and misses the next sync mark. The seam lies within a lead-in: a cycle of it
    // is dropped or repeated after the seam where that reads better.
    bool kept = false;
    for (Candidate& candidate : candidates) {
      for (const int shift : {0, -1, 1}) {
        const std::size_t drop = shift < 0 ? 2 : 0;
        // A stretch that runs to the recording's end has no seam after it to line up.
        if (s->last == reading.runs.size() ? shift != 0 : s->last + 2 > window_runs) break;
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
        Reading trial = section;
        const Reading after = slice_of(reading, s->last + drop, window_runs);
        trial.runs.insert(trial.runs.end(), after.runs.begin(), after.runs.end());
        trial.local.insert(trial.local.end(), after.local.begin(), after.local.end());
        if (!tally_reading(trial, invert).better_than(before)) continue;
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
  if (!replaced.empty()) image = write_words(reading, 0, reading.runs.size(), invert, counts);

  // The runs written by this window, and its blocks among them.
  const std::size_t to = last ? reading.runs.size() : run_at(reading.runs, final_cut.at);
  const double cut_at = to < reading.runs.size() ? reading.runs[to].start : window_end;
  std::vector<BlockRead> blocks;
  std::vector<std::pair<std::size_t, std::size_t>> block_runs;  // sync and checksum runs
  std::vector<Decision> decisions;           // the bit decisions of the window's image, once needed
  std::vector<std::uint64_t> block_offsets;  // where each block lies in the window's image
  // Good blocks read on close calls.
  struct Doubtful {
    std::size_t block;
    BlockSite site;
    BlockEvidence evidence;
  };
  std::vector<Doubtful> doubtful;
  for (const BlockSite& site :
       replaced.empty() ? sites : survey_blocks(image.image, PHASE_NORMAL)) {
    const std::size_t sync_word = std::min(word_index(site.offset), image.word_run.size() - 1);
    if (image.word_run[sync_word] >= to) break;
    const std::size_t end_word = std::min(word_index(site.end_offset), image.word_run.size() - 1);
    BlockRead block{.sample = sample_of_word(image, sync_word),
                    .end_sample = sample_of_word(image, end_word),
                    .offset = 0,
                    .end_offset = 0,
                    .type = site.type,
                    .damaged = site.damaged,
                    .how = whole_pass};
    for (const Replaced& r : replaced) {
      if (block.sample >= r.from && block.sample < r.to) block.how = r.how;
    }
    if (!block.damaged) {
      if (decisions.empty())
        decisions = bit_decisions(image.image, PHASE_NORMAL, word_counts(image, counts));
      BlockEvidence evidence = evidence_of(reading, image, decisions, site);
      if (!trusted(evidence)) doubtful.push_back({blocks.size(), site, std::move(evidence)});
    }
    blocks.push_back(std::move(block));
    block_offsets.push_back(site.offset);
    block_runs.emplace_back(image.word_run[sync_word],
                            image.word_run[end_word > 0 ? end_word - 1 : 0]);
  }
  const std::vector<BlockContent> contents = read_blocks(image.image, PHASE_NORMAL);
  const auto content_at = [&](std::uint64_t offset) {
    return std::find_if(contents.begin(), contents.end(),
                        [&](const BlockContent& c) { return c.site.offset == offset; });
  };
  for (Doubtful& d : doubtful) {
    const auto content = content_at(d.site.offset);
    if (content == contents.end() ||
        !confirmed(window, window_end, reading, blocks[d.block], *content, std::move(d.evidence),
                   invert, unit, settings_.slicer.hysteresis))
      blocks[d.block].doubt = CLOSE_CALL;
  }
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const auto content = content_at(block_offsets[b]);
    if (content != contents.end())
      echoes_.hear(window, blocks[b], *content, result_.blocks.size() + b, blocks, result_.blocks);
    echoes_.weigh(window, blocks[b], result_.blocks.size() + b, blocks, result_.blocks);
  }
  for (BlockRead& block : blocks) block.uncertain = block.uncertain || !block.doubt.empty();
  write(reading, image, invert, to, blocks, block_runs);
  // A reading left as it was loses the blocks it lost before.
  const bool unchanged = whole_pass == FIRST_PASS && replaced.empty();
  std::vector<double> lost_here = unchanged ? first_lost : find_lost_blocks(reading, blocks);
  for (double at : heard_lead_ins) {
    const auto near = [&](double other) { return std::abs(other - at) < 8 * unit; };
    if (std::none_of(blocks.begin(), blocks.end(),
                     [&](const BlockRead& block) { return near(block.sample); }) &&
        std::none_of(lost_here.begin(), lost_here.end(), near))
      lost_here.push_back(at);
  }
  // Data heard where no reading found a single block, nor a lead-in before it, is a loss too.
  if (blocks.empty() && lost_here.empty()) {
    if (const auto at = data_without_block(reading, to)) lost_here.push_back(*at);
  }
  std::sort(lost_here.begin(), lost_here.end());
  for (double at : lost_here) {
    if (at < cut_at) result_.lost_blocks.push_back(at);
  }
  if (to < reading.runs.size()) next_level_ = reading.runs[to].level;
  written_to_ = cut_at;
  next_from_ = cut_at;
  feed_samples(window, last ? window_end : cut_at);
  return write_from(cut_at);
}

void Importer::write(const Reading& reading, const WindowImage& words, bool invert, std::size_t to,
                     const std::vector<BlockRead>& blocks,
                     const std::vector<std::pair<std::size_t, std::size_t>>& block_runs) {
  // Each block's place in the image: the words its sync mark and its checksum's end fall in.
  std::vector<std::pair<std::size_t, std::uint64_t*>> marks;  // run, where its word goes
  const std::size_t first_block = result_.blocks.size();
  result_.blocks.insert(result_.blocks.end(), blocks.begin(), blocks.end());
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    BlockRead& block = result_.blocks[first_block + b];
    marks.emplace_back(block_runs[b].first, &block.offset);
    marks.emplace_back(block_runs[b].second, &block.end_offset);
  }
  // The window's image began with its first run, where the image goes on from the word it is
  // gathering. Where that word and the window's first are of other levels, the image writes
  // the one it gathers and then the window's words as they are, up to the one the last run
  // written is gathered into: those are taken whole, and only the runs of that last word are
  // added again, so that the next window goes on from it. Otherwise every run is added.
  const std::size_t last = to > 0 ? words.run_word[to - 1] : 0;
  std::size_t from = 0;
  if (last > 1 && reading.runs[words.word_run[1]].level != output_.level()) {
    output_.flush();
    const std::uint64_t first_word = output_.words();  // where the window's word 1 goes
    for (const auto& [run, offset] : marks)
      *offset = IMAGE_DATA_OFFSET + 2 * (first_word + words.run_word[run] - 1);
    marks.clear();
    from = words.word_run[last];
    const auto bytes = std::span(words.image).subspan(IMAGE_DATA_OFFSET + 2, 2 * (last - 1));
    output_.take_words(bytes, invert, from > 0 ? words.run_end[from - 1] : output_.counts());
  }
  std::sort(marks.begin(), marks.end());
  std::size_t mark = 0;
  for (std::size_t i = from; i < to; ++i) {
    const std::uint64_t word =
        output_.add_until(reading.runs[i], words.run_end[i], reading.local[i] / SHORT_HALF_CYCLE);
    for (; mark < marks.size() && marks[mark].first == i; ++mark)
      *marks[mark].second = IMAGE_DATA_OFFSET + 2 * word;
  }
  for (std::size_t b = first_block; b < result_.blocks.size(); ++b) {
    BlockRead& block = result_.blocks[b];
    block.end_offset += 2;  // just past the checksum's word
    count_block(block, result_);
  }
  output_.pass();
  if (to > 0) any_run_ = true;
  clusters_.add(reading, 0, to);
  // The speed along the tape, taken where blocks were read: in a pause, noise slices into runs
  // of any length, and the estimate there says nothing about the tape. Until a block is read,
  // from everywhere.
  std::size_t block = 0;
  for (std::size_t i = 0; i < to; ++i) {
    const double at = reading.runs[i].start;
    while (block < blocks.size() && blocks[block].end_sample < at) ++block;
    const bool in_block = block < blocks.size() && blocks[block].sample <= at;
    if (at < next_speed_point_ || (!result_.blocks.empty() && !in_block)) continue;
    result_.speed.push_back(SpeedPoint{at, reading.local[i]});
    next_speed_point_ = at + speed_step_;
    if (result_.speed.size() == MAX_SPEED_POINTS) {
      // However long the recording, the points stay few: every other one goes, and the rest
      // are twice as far apart.
      for (std::size_t p = 0; p < MAX_SPEED_POINTS / 2; ++p)
        result_.speed[p] = result_.speed[2 * p];
      result_.speed.resize(MAX_SPEED_POINTS / 2);
      speed_step_ *= 2;
    }
  }
}

std::string Importer::finish(std::uint64_t total) {
  result_.samples = total;
  echoes_.weigh_last(result_.blocks);
  if (!scaled_) return NO_TAPE_SIGNAL_IN_RECORDING;
  const auto& [sum, weight] = tape_unit_.second > 0 ? tape_unit_ : noise_unit_;
  result_.short_half_cycle = weight > 0 ? sum / weight : unit_;
  if (std::string why = output_.finish(); !why.empty()) return why;
  if (settings_.track_level) result_.level = level_.points();
  if (result_.damaged_blocks > 0 || result_.good_blocks == 0 || !result_.lost_blocks.empty()) {
    if (std::string drop = drops_.finding(); !drop.empty()) result_.findings.push_back(drop);
    clusters_.say(result_.sample_rate, result_.findings);
    if (result_.good_blocks == 0 && result_.damaged_blocks == 0)
      result_.findings.push_back(
          "half-cycles of a tape signal, but no block's sync mark among them");
  }
  return {};
}

// Blocks of a file follow one another at a steady spacing: every bit lasts as long as any other,
// so each full data block takes the same time, and a lead-in of the same length comes before
// each. Where the next block begins one or more spacings later than it should, to within a fifth
// of one, blocks were there that no reading found: a stretch too worn to show a lead-in in, or a
// damaged block that swallowed the next one's sync mark (it reads on into that block, so the next
// block is expected a spacing after where the damaged one begins, not after where it ends). Each
// counts as lost, less those already found lost there.
constexpr double SPACING_FIT = 0.2;

void count_blocks_between(ImportResult& result) {
  const auto& blocks = result.blocks;
  // Whether two neighbours can be blocks of one file: nothing but an end block closes a file
  // and nothing but a header opens one (a damaged block may be anything).
  const auto one_file = [](const BlockRead& a, const BlockRead& b) {
    return (a.damaged || a.type != BLOCK_END) && (b.damaged || b.type != BLOCK_HEADER);
  };
  const auto data = [](const BlockRead& b) { return !b.damaged && b.type == BLOCK_DATA; };
  double spacing = INFINITY;  // from one full data block's start to the next one's
  double lead = INFINITY;     // from a block's end to the next one's start
  for (std::size_t i = 0; i + 1 < blocks.size(); ++i) {
    if (!one_file(blocks[i], blocks[i + 1])) continue;
    lead = std::min(lead, blocks[i + 1].sample - blocks[i].end_sample);
    if (data(blocks[i]) && data(blocks[i + 1]))
      spacing = std::min(spacing, blocks[i + 1].sample - blocks[i].sample);
  }
  if (!std::isfinite(spacing) || !std::isfinite(lead) || !(spacing > 0)) return;
  lead = std::max(lead, 0.0);
  std::vector<double> found;
  for (std::size_t i = 0; i + 1 < blocks.size(); ++i) {
    if (!one_file(blocks[i], blocks[i + 1])) continue;
    const double next =
        blocks[i].damaged ? blocks[i].sample + spacing : blocks[i].end_sample + lead;
    const double to = blocks[i + 1].sample;
    const double room = (to - next) / spacing;
    const double whole = std::round(room);
    if (whole < 1 || std::abs(room - whole) > SPACING_FIT) continue;
    const double from = blocks[i].sample;
    const auto known = std::count_if(result.lost_blocks.begin(), result.lost_blocks.end(),
                                     [&](double at) { return at > from && at < to; });
    for (auto k = static_cast<long>(known); k < static_cast<long>(whole); ++k)
      found.push_back(next + static_cast<double>(k) * spacing);
  }
  result.lost_blocks.insert(result.lost_blocks.end(), found.begin(), found.end());
}

}  // namespace

bool recovered(const BlockRead& block) {
  return !block.damaged && !block.uncertain && block.how != FIRST_PASS &&
         block.how != EMPHASISED_PASS && block.how != SNAPPED_PASS;
}

SlicerSettings reading_settings(const std::string& how, const SlicerSettings& first, double unit,
                                bool& snapped) {
  snapped = how == SNAPPED_PASS;
  if (how == EMPHASISED_PASS) return emphasised_settings(first, unit);
  for (const Alternative& alternative : ALTERNATIVES) {
    if (how == alternative.name) {
      snapped = alternative.snap;
      return alternative_settings(alternative, unit);
    }
  }
  return first;
}

double ImportResult::sample_at(std::uint64_t offset) const {
  // The blocks are in image order: the last place known at or before the offset.
  double sample = 0;
  for (const BlockRead& block : blocks) {
    if (block.offset > offset) break;
    sample = block.end_offset <= offset ? block.end_sample : block.sample;
  }
  return sample;
}

std::string import_stream(const SampleSource& source, double sample_rate, std::uint64_t total,
                          const ImportSettings& settings, const ImageSink& sink,
                          ImportResult& result, const ProgressFn& progress) {
  if (!(sample_rate > 0)) return "the recording gives no sample rate";
  Importer importer(sample_rate, settings, sink, result);
  const std::size_t capacity = std::max<std::size_t>(
      1024, settings.window_samples > 0 ? settings.window_samples : IMPORT_WINDOW_SAMPLES);
  // Filled by the source before it is read: no need to clear it first.
  const std::unique_ptr<float[]> buffer(new float[capacity]);
  std::size_t held = 0;
  std::uint64_t first = 0;
  bool at_end = false;
  for (;;) {
    while (!at_end && held < capacity) {
      std::string why;
      const std::size_t n = source(std::span(buffer.get() + held, capacity - held), why);
      if (!why.empty()) return why;
      held += n;
      at_end = n == 0;
    }
    if (first == 0 && held == 0) return "the recording holds no samples";
    const std::span<const float> samples(buffer.get(), held);
    const std::uint64_t keep = importer.read(Window{samples, first, sample_rate}, at_end);
    if (at_end && importer.finished()) break;
    if (progress && total > 0) progress(std::min(1.0, static_cast<double>(keep) / total));
    // A window that wrote nothing would be read again as it is. Only a signal that changes
    // level more often than a window's runs can hold, for longer than the slicer needs to
    // settle, does that.
    const std::size_t drop = static_cast<std::size_t>(std::min<std::uint64_t>(keep - first, held));
    if (drop == 0) return "the recording changes level too often to be read";
    std::memmove(buffer.get(), buffer.get() + drop, (held - drop) * sizeof(float));
    held -= drop;
    first += drop;
  }
  const std::string why = importer.finish(first + held);
  if (progress) progress(1);
  return why;
}

void reconcile_blocks(ImportResult& result, ImageReader& image) {
  std::vector<BlockRead> kept;
  std::size_t next = 0;  // the import's next block
  const auto lose_until = [&](std::uint64_t offset) {
    for (; next < result.blocks.size() && result.blocks[next].offset < offset; ++next)
      result.lost_blocks.push_back(result.blocks[next].sample);
  };
  survey_blocks(image, PHASE_NORMAL, [&](const BlockSite& site) {
    lose_until(site.offset);
    BlockRead block;
    if (next < result.blocks.size() && result.blocks[next].offset == site.offset) {
      block = std::move(result.blocks[next++]);
    } else {
      const double sample = result.sample_at(site.offset);
      // A block the import did not account for was never weighed: its checksum is all it has.
      block = BlockRead{
          .sample = sample,
          .end_sample = sample,
          .offset = site.offset,
          .end_offset = site.end_offset,
          .type = 0,
          .damaged = false,
          .how = FIRST_PASS,
          .uncertain = !site.damaged,
          .doubt = site.damaged ? "" : "it was read only where two windows met, and never weighed"};
    }
    block.end_offset = site.end_offset;
    block.type = site.type;
    block.damaged = site.damaged;
    kept.push_back(std::move(block));
  });
  lose_until(UINT64_MAX);
  result.blocks = std::move(kept);
  count_blocks_between(result);
  std::sort(result.lost_blocks.begin(), result.lost_blocks.end());
  result.good_blocks = result.damaged_blocks = result.uncertain_blocks = result.recovered_blocks =
      0;
  for (const BlockRead& block : result.blocks) count_block(block, result);
}

std::string import_recording(const Recording& recording, const ImportSettings& settings,
                             ImportResult& result, const ProgressFn& progress) {
  std::size_t at = 0;
  const SampleSource source = [&](std::span<float> out, std::string&) {
    const std::size_t n = std::min(out.size(), recording.samples.size() - at);
    std::copy_n(recording.samples.begin() + static_cast<std::ptrdiff_t>(at), n, out.begin());
    at += n;
    return n;
  };
  std::vector<std::uint8_t> image;
  const ImageSink sink = [&](std::span<const std::uint8_t> bytes) {
    image.insert(image.end(), bytes.begin(), bytes.end());
    return std::string();
  };
  std::string why = import_stream(source, recording.sample_rate, recording.samples.size(), settings,
                                  sink, result, progress);
  if (why.empty()) {
    result.image = std::move(image);
    ImageReader reader(result.image.data(), result.image.size());
    reconcile_blocks(result, reader);
  }
  return why;
}

}  // namespace r38::audio

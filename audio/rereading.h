// Re-reading: where the first reading of a window read badly, the window or a stretch of it is
// sliced again with other settings, and a reading that yields more good blocks takes its place.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "audio/block_survey.h"
#include "audio/import_reading.h"
#include "audio/import_words.h"
#include "audio/speed.h"

namespace r38::audio::importing {

// Which reading read a block (BlockRead::read_by): the first, the whole window read again, or
// one of ALTERNATIVES over a stretch.
inline constexpr char FIRST_PASS[] = "first pass";
inline constexpr char EMPHASISED_PASS[] = "first pass, emphasised";
inline constexpr char SNAPPED_PASS[] = "first pass, snapped";
inline constexpr char TIMED_PASS[] = "first pass, timed by lead-ins";

// Each reading of a window or a stretch is tried twice: its short half-cycle followed through
// every run, and through the lead-ins alone (see Tracking::LEAD_INS). Hiss under a band limit
// spreads the half-cycles between the clusters, and an estimate that follows every run strays
// with them. A reading timed so is named as the reading with this after it.
inline constexpr char TIMED_BY_LEAD_INS[] = ", timed by lead-ins";
// The name of reading `name` timed by its lead-ins alone (TIMED_PASS for FIRST_PASS), for the
// first pass, WHOLE_READINGS and ALTERNATIVES: it lasts as long as the program, as
// BlockRead::read_by needs; for any other name, just "timed by lead-ins".
const char* timed_name(std::string_view name);
// The name of the reading that `name` times by its lead-ins, or `name` itself.
std::string_view untimed_name(std::string_view name);

// An emphasis spaced at a short half-cycle lifts the short cycles twice as much as the long
// ones. Spaced closer, it lifts them about three times as much (and the hiss above them more):
// what a recording that lost its highs to a worn head or a deck's band limit needs. Applied
// twice that close, it would lift a clean long cycle's third harmonic above the cycle itself and
// split it; twice at 0.85 it does not. In short half-cycles.
inline constexpr double NARROW_SPACING = 0.7;
inline constexpr double NARROW_SPACING_TWICE = 0.85;

// Settings for reading a stretch again; lengths in short half-cycles.
struct Alternative {
  const char* name;
  double hysteresis;
  double release;    // 0: the slicer's slow default
  double smoothing;  // half-width of the moving average
  // Each half-cycle written as exactly a short or a long one (see snap()).
  bool snap = false;
  int emphasis = 0;  // times the short half-cycles are doubled against the long ones
  // The emphasis's spacing (see SlicerSettings::emphasis_spacing).
  double spacing = 1;
};
// The settings tried, in order.
inline constexpr Alternative ALTERNATIVES[] = {
    {"low thresholds", 0.1, 1, 0.25},
    {"slow envelope", 0.3, 0, 0.25},
    {"heavy smoothing", 0.3, 1, 0.5},
    {"bare zero crossings", MIN_HYSTERESIS, 1, 0},
    {"low thresholds, snapped", 0.1, 1, 0.25, true},
    {"bare zero crossings, snapped", MIN_HYSTERESIS, 1, 0, true},
    {"emphasised", 0.1, 1, 0.25, false, 1},
    {"strongly emphasised", 0.1, 1, 0.25, false, 2},
    {"emphasised thrice", 0.1, 1, 0.25, false, 3},
    {"emphasised, narrow", 0.1, 1, 0.25, false, 1, NARROW_SPACING},
    {"strongly emphasised, narrow", 0.1, 1, 0.25, false, 2, NARROW_SPACING_TWICE},
};

// Runs kept on either side of a stretch read again, so that the slicer has settled when the
// stretch begins; in short half-cycles.
inline constexpr double STRETCH_PAD = 64;
// A stretch begins this many image words after a good block's checksum; what lies within as many
// words and more before the next good block's sync mark is judged by its signal. A window that
// stops after a good block lets stretches read again reach as far.
inline constexpr std::size_t AFTER_GOOD_WORDS = 40;
inline constexpr std::size_t BEFORE_SYNC_WORDS = 64;

// A stretch of a reading: from the run `first` up to, not including, `last`.
struct Stretch {
  std::size_t first;
  std::size_t last;
};

// Good and damaged blocks among the runs of a reading.
struct BlockTally {
  int good = 0;
  int damaged = 0;
  bool better_than(const BlockTally& other) const {
    return good > other.good || (good == other.good && damaged < other.damaged);
  }
};
BlockTally tally_reading(const Reading& reading, bool inverted);

// A run's length in short half-cycles counts as long past SHORT_LONG_SPLIT: the number of long
// half-cycles among the runs [first, last).
std::size_t long_runs(const Reading& reading, std::size_t first, std::size_t last);
// Long half-cycles in a stretch without a good block that make it worth reading again: lead-ins
// hold none.
inline constexpr std::size_t LONG_RUNS_WORTH_A_RETRY = 16;

// The stretches of a window's reading worth reading again: between two good blocks (`sites`, of
// `image`), those that hold a damaged block or LONG_RUNS_WORTH_A_RETRY long half-cycles.
std::vector<Stretch> stretches_to_retry(const Reading& reading, const WindowImage& image,
                                        const std::vector<BlockSite>& sites);

// Each half-cycle made exactly a short or a long one, split at SHORT_LONG_SPLIT: where a dull or
// distorted signal moves edges by more than the bit decision allows, the class of a half-cycle
// is still plain.
void snap(Reading& reading);
// Each whole cycle, two half-cycles in a row, made exactly two short or two long half-cycles:
// long where half the cycle is SHORT_LONG_SPLIT short half-cycles or more. A codec or an echo
// may stretch one half of a cycle and shrink the other until the half-cycles' classes blur,
// while the cycle keeps its length. A cycle's halves are of one kind, so the runs are paired
// the way that makes more pairs of like halves (as the tape was recorded, which need not be the
// way up it is read); a half-cycle that snap() made short or long is taken as it was measured.
// Runs that make no pair (an outlier among them) keep their lengths. Where more than one cycle
// in UNLIKE_CYCLES has halves of unlike kinds even so, the half-cycles' classes are not plain
// (an echo as loud as the tape blurs the cycles themselves): the runs are left as they are, and
// the result is false.
inline constexpr std::size_t UNLIKE_CYCLES = 100;
bool snap_cycles(Reading& reading);

// The slicer's settings for `alternative`, where a short half-cycle lasts `unit` samples.
SlicerSettings alternative_settings(const Alternative& alternative, double unit);

// The stretch of `first` read with `alternative`, from the window's samples up to `window_end`:
// runs lined up with the first reading's at both ends, their short half-cycle followed as
// `tracking` says. Empty where they cannot be.
Reading read_again(const Window& window, double window_end, const Reading& first,
                   const Stretch& stretch, const Alternative& alternative, double unit,
                   Tracking tracking = Tracking::ALL_RUNS);
// The same, sliced once and timed both ways: under Tracking::ALL_RUNS, then Tracking::LEAD_INS.
std::array<Reading, 2> read_again_both_ways(const Window& window, double window_end,
                                            const Reading& first, const Stretch& stretch,
                                            const Alternative& alternative, double unit);

// The whole window is read again with other settings where at least one block in this many is
// damaged or lost.
inline constexpr std::size_t WHOLE_READING_SHARE = 20;

// Whether a window whose first reading read `plain` with `lost` blocks lost, and holds
// `long_half_cycles`, is worth reading whole again.
bool worth_reading_whole_again(const BlockTally& plain, std::size_t lost,
                               std::size_t long_half_cycles);

// The readings of a whole window tried besides the first where it read badly: its short
// half-cycles lifted, with the emphasis spaced at a short half-cycle and closer. The closer one
// lifts the hiss as well, and may lose a damaged block's lead-in in it: it is kept only where it
// reads more good blocks, not merely fewer damaged ones.
//
// Hiss under a deck's band limit buries the short cycles, which the band limit weakened, deeper
// than the long ones: at 1300 Hz and 10 dB the lifts above leave every other block damaged. The
// short cycles lifted four times against the long ones (each time twice, the emphasis spaced at a
// short half-cycle) stand above the hiss again; it too is kept only where it reads more good
// blocks, since it lifts a clean recording's hiss sixteenfold.
//
// Print-through as loud as -8 dB leaves a block or two damaged under every lift; the window
// smoothed over half a short half-cycle either side, unlifted, reads them all (in
// bench/worn_families.py, 26 blocks of 26 where the lifts read 25). Kept only for more good blocks
// too.
struct WholeReading {
  const char* name;
  double spacing;  // see Alternative::spacing
  bool only_for_more_good = false;
  int emphasis = 1;         // see Alternative::emphasis
  double smoothing = 0.25;  // see Alternative::smoothing
};
inline constexpr WholeReading WHOLE_READINGS[] = {
    {EMPHASISED_PASS, 1},
    {"first pass, emphasised, narrow", NARROW_SPACING, true},
    {"first pass, emphasised four times", 1, true, 4},
    {"first pass, smoothed", 1, true, 0, 0.5},
};

// The first pass's settings as `whole` changes them, where a short half-cycle lasts `unit`
// samples: its smoothing, the envelope's release within a short half-cycle, and its emphasis.
SlicerSettings whole_reading_settings(const SlicerSettings& first, double unit,
                                      const WholeReading& whole);

// The best of a window's whole readings, chosen as they are made: of the first reading (which
// read `plain`), the readings weighed (each also timed by its lead-ins alone, see
// Tracking::LEAD_INS; `unit` is the window's short half-cycle), then the first reading timed so
// and the first reading with its half-cycles snapped. A later one is kept only where it reads
// better than every one before. Only the first reading, the best so far and the one weighed are
// held at once: a window's reading may hold a hundred thousand runs.
class WholeReadingChoice {
 public:
  WholeReadingChoice(const Reading& first, const BlockTally& plain, bool inverted, double unit)
      : first_(first), best_(plain), inverted_(inverted), unit_(unit) {}
  // `only_for_more_good`: kept only where it reads more good blocks, not merely fewer damaged.
  void weigh(Reading reading, const char* how, bool only_for_more_good = false);
  // The best reading, moved into `reading` where it is not the first; returns which pass it is.
  const char* finish(Reading& reading);

 private:
  void consider(Reading& reading, const char* how, bool only_for_more_good);
  Reading by_lead_ins(const Reading& reading) const;

  const Reading& first_;
  BlockTally best_;
  bool inverted_;
  double unit_;
  std::optional<Reading> kept_;
  const char* how_ = FIRST_PASS;
};

// Runs after a stretch that are read again with it before a new reading is kept: more than the
// longest block holds (255 bytes of 1 bits, framed, with its lead-in).
inline constexpr std::size_t RUNS_AFTER_SEAM = 12800;

// A stretch of the reading replaced by another, from sample `from` to `to`, and by which.
struct Replaced {
  double from, to;
  const char* how;
};

// Reads each stretch again with every alternative, and puts the one that reads best, of those
// that read better and leave the block after the seam readable, in place of the first reading's.
// The stretches are in order and taken from the last, so that the runs before a stretch keep
// their places while it is replaced.
std::vector<Replaced> reread_stretches(const Window& window, double window_end, Reading& reading,
                                       const std::vector<Stretch>& stretches, bool inverted,
                                       double unit);

}  // namespace r38::audio::importing

// Re-reading, below the command line: which stretches of a reading are read again, when the
// whole window is, and how a stretch read again lines up with the first reading.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/import_words.h"
#include "audio/importer.h"
#include "audio/rereading.h"
#include "audio/speed.h"
#include "support/audio_fixtures.h"
#include "support/import_readings.h"
#include "support/tape_builder.h"

namespace r38 {
namespace {

using namespace audio;
using namespace audio::importing;
using test::reading_of;
using test::TapeBuilder;

constexpr double UNIT = 9;  // samples a short half-cycle

TEST(Rereading, StretchesBetweenGoodBlocksAreReadAgainWhereTheyHoldTrouble) {
  // Bytes without a sync mark's first among them, where a decoder could begin a block.
  const std::vector<std::uint8_t> data(50, 0xA5);
  enum class Middle { GOOD_BLOCK, DAMAGED_BLOCK, DATA_WITHOUT_SYNC, LEAD_IN_THEN_SILENCE };
  struct Case {
    std::string name;
    Middle middle;  // what lies between the first good block and the last
    bool retried;
  };
  const std::vector<Case> cases = {
      {"good blocks alone", Middle::GOOD_BLOCK, false},
      {"a damaged block", Middle::DAMAGED_BLOCK, true},
      {"data from which no block was read", Middle::DATA_WITHOUT_SYNC, true},
      {"a lead-in and a pause", Middle::LEAD_IN_THEN_SILENCE, false},
  };
  for (const Case& c : cases) {
    TapeBuilder tape;
    tape.good_block(BLOCK_DATA, data);
    switch (c.middle) {
      case Middle::GOOD_BLOCK:
        tape.good_block(BLOCK_DATA, data);
        break;
      case Middle::DAMAGED_BLOCK:
        tape.block_with_checksum(BLOCK_DATA, data, 0x55);
        break;
      case Middle::DATA_WITHOUT_SYNC:
        tape.idle_bits(BLOCK_LEAD_IN_BITS).frames({SYNC_MARK_FIRST, 0x7C, BLOCK_DATA, 50});
        for (std::uint8_t b : data) tape.frame(b);
        break;
      case Middle::LEAD_IN_THEN_SILENCE:
        tape.idle_bits(BLOCK_LEAD_IN_BITS).word(0, 3000);
        break;
    }
    tape.good_block(BLOCK_DATA, data).idle_bits(64);
    const Reading reading = reading_of(tape.bytes(), UNIT);
    const WindowImage image = write_words(reading, false);
    const std::vector<BlockSite> sites = survey_blocks(image.image, PHASE_NORMAL);
    const std::vector<Stretch> stretches = stretches_to_retry(reading, image, sites);
    ASSERT_EQ(stretches.size(), c.retried ? 1u : 0u) << c.name;
    if (!c.retried) continue;
    // From after the first block's checksum to after the last one's: seams where no block is cut.
    const auto sample = [&](std::uint64_t offset) {
      return sample_of_word(image, word_index(offset));
    };
    const Stretch& s = stretches[0];
    ASSERT_LT(s.last, reading.runs.size() + 1) << c.name;
    EXPECT_GT(reading.runs[s.first].start, sample(sites.front().end_offset)) << c.name;
    EXPECT_LT(reading.runs[s.first].start, sample(sites.back().offset)) << c.name;
    const double end = s.last < reading.runs.size() ? reading.runs[s.last].start : INFINITY;
    EXPECT_GT(end, sample(sites.back().end_offset)) << c.name;
  }
}

TEST(Rereading, TheWholeWindowIsReadAgainWhereOneBlockInTwentyIsLostOrDamaged) {
  struct Case {
    std::string name;
    BlockTally plain;
    std::size_t lost;
    std::size_t long_half_cycles;  // counted only where no block was read
    bool expected;
  };
  const std::vector<Case> cases = {
      {"every block good", {30, 0}, 0, 0, false},
      {"one damaged in twenty", {20, 1}, 0, 0, true},
      {"one lost in twenty", {20, 0}, 1, 0, true},
      {"one damaged in twenty-one", {21, 1}, 0, 0, false},
      {"no block, but data", {0, 0}, 0, LONG_RUNS_WORTH_A_RETRY, true},
      {"no block, and hardly a long half-cycle", {0, 0}, 0, LONG_RUNS_WORTH_A_RETRY - 1, false},
      {"nothing but damage", {0, 2}, 0, 0, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(worth_reading_whole_again(c.plain, c.lost, c.long_half_cycles), c.expected) << c.name;
}

TEST(Rereading, SnappingMakesEachHalfCycleShortOrLongAndKeepsHowCloseTheCallWas) {
  struct Case {
    double length;
    double snapped;
    float margin;  // in counts; -1 where the run keeps its length
  };
  const std::vector<Case> cases = {
      {12, 10, 4.2f},  // 1.2 short half-cycles: short, 0.3 from the split
      {16, 20, 1.4f},  // long, 0.1 from the split
      {15, 20, 0},     // on the split: long, on no margin at all
      {10, 10, 7},     // a clean short one
      {31, 31, -1},    // an outlier keeps its length
  };
  Reading reading;
  for (const Case& c : cases) {
    reading.runs.push_back({0, c.length, 1});
    reading.short_half_cycle.push_back(10);
  }
  snap(reading);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(reading.runs[i].length, cases[i].snapped) << cases[i].length;
    EXPECT_NEAR(reading.runs[i].snap_margin, cases[i].margin, 1e-4) << cases[i].length;
  }
}

// Snapped by whole cycles, two half-cycles take the class of their sum, wherever the edge between
// them lies. The runs are paired the way that makes more pairs of like halves, which a recording
// read the other way up needs; a snapped half-cycle counts as measured. Where more than one cycle
// in a hundred has unlike halves even so, nothing is snapped.
TEST(Rereading, SnappingCyclesMakesEachCycleShortOrLongWhereverItsMiddleEdgeLies) {
  struct Case {
    const char* name;
    std::vector<double> lengths;  // the runs, a short half-cycle being 10
    std::vector<double> snapped;
    std::vector<float> margins;            // in counts; -1 where the run keeps its length
    std::vector<float> snap_margins = {};  // as an earlier snap() left them, where it did
    std::size_t short_cycles_after = 0;    // clean short cycles that follow
    bool snaps = true;
  };
  const std::vector<Case> cases = {
      {"a long cycle whose middle edge came early", {16, 24}, {20, 20}, {7, 7}},
      {"a short cycle whose middle edge came late", {14, 6}, {10, 10}, {7, 7}},
      {"a cycle on the split", {15, 15}, {20, 20}, {0, 0}},
      {"close to the split", {14, 14}, {10, 10}, {1.4f, 1.4f}},
      {"like halves pair from the second run",
       {20, 9, 11, 21, 19, 10},
       {20, 10, 10, 20, 20, 10},
       {-1, 7, 7, 7, 7, -1}},
      {"an outlier makes no cycle", {10, 31, 10, 10}, {10, 31, 10, 10}, {-1, -1, 7, 7}},
      // Snapped from 14 and 12 (0.1 and 0.3 below the split): a short cycle, 0.2 below it.
      {"snapped half-cycles as they were measured", {10, 10}, {10, 10}, {2.8f, 2.8f}, {1.4f, 4.2f}},
      {"one cycle in a hundred with unlike halves", {13, 27}, {20, 20}, {7, 7}, {}, 99},
      {"two in a hundred", {13, 27, 13, 27}, {13, 27, 13, 27}, {-1, -1, -1, -1}, {}, 98, false},
  };
  for (const Case& c : cases) {
    Reading reading;
    int level = 1;
    for (std::size_t i = 0; i < c.lengths.size() + 2 * c.short_cycles_after; ++i) {
      reading.runs.push_back({0, i < c.lengths.size() ? c.lengths[i] : 10, level});
      if (!c.snap_margins.empty()) reading.runs.back().snap_margin = c.snap_margins[i];
      reading.short_half_cycle.push_back(10);
      level ^= 1;
    }
    EXPECT_EQ(snap_cycles(reading), c.snaps) << c.name;
    for (std::size_t i = 0; i < c.lengths.size(); ++i) {
      EXPECT_EQ(reading.runs[i].length, c.snapped[i]) << c.name << ", run " << i;
      EXPECT_NEAR(reading.runs[i].snap_margin, c.margins[i], 1e-4) << c.name << ", run " << i;
    }
  }
}

// A stretch read again replaces the first reading's runs from its first to its last: it must
// begin where that first run began, at its level, and end where the run after it begins, with a
// short half-cycle for every run.
// Every reading is tried timed by its lead-ins too. The name says so, a panel of `scope` slices
// such a block as the reading did, and a block read so by a whole window's reading is no block
// "read only by a later pass".
TEST(Rereading, AReadingTimedByItsLeadInsIsNamedSoAndSlicedAsTheReadingItTimes) {
  struct Case {
    const char* name;
    bool whole_window;
  };
  std::vector<Case> cases = {{FIRST_PASS, true}};
  for (const WholeReading& whole : WHOLE_READINGS) cases.push_back({whole.name, true});
  for (const Alternative& alternative : ALTERNATIVES) cases.push_back({alternative.name, false});
  const SlicerSettings first;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char* timed = timed_name(c.name);
    EXPECT_EQ(std::string(timed), std::string(c.name) + TIMED_BY_LEAD_INS);
    EXPECT_EQ(timed, timed_name(c.name));  // the same lasting name every time
    bool snapped = false, timed_snapped = false;
    const SlicerSettings plain = reading_settings(c.name, first, UNIT, snapped);
    const SlicerSettings again = reading_settings(timed, first, UNIT, timed_snapped);
    EXPECT_EQ(again.hysteresis, plain.hysteresis);
    EXPECT_EQ(again.smoothing, plain.smoothing);
    EXPECT_EQ(again.release, plain.release);
    EXPECT_EQ(again.emphasis, plain.emphasis);
    EXPECT_EQ(again.emphasis_spacing, plain.emphasis_spacing);
    EXPECT_EQ(timed_snapped, snapped);
    BlockRead block;
    block.read_by = timed;
    EXPECT_EQ(recovered(block), !c.whole_window);
  }
  EXPECT_STREQ(timed_name(FIRST_PASS), TIMED_PASS);
  // The strongest lift is a setting of its own, not the first pass's.
  bool snapped = false;
  EXPECT_EQ(reading_settings("first pass, emphasised four times", first, UNIT, snapped).emphasis,
            4);
}

TEST(Rereading, AStretchReadAgainLinesUpWithTheFirstReadingAtBothEnds) {
  TapeBuilder tape;
  for (int b = 0; b < 3; ++b) tape.good_block(BLOCK_DATA, test::pattern_bytes(40, b + 1));
  const std::vector<float> samples = test::render(tape.bytes(), {});
  const Window window{samples, 0, 44100};
  Reading first;
  first.runs = slice(window, 0, samples.size(), {});
  const std::vector<double> lengths = lengths_of(first.runs);
  const double unit = audio::find_short_half_cycle(lengths);
  first.short_half_cycle = audio::track_short_half_cycle(lengths, unit);
  const Stretch stretch{first.runs.size() / 3, 2 * first.runs.size() / 3};
  for (const Alternative& alternative : ALTERNATIVES) {
    const Reading again = read_again(window, window.end(), first, stretch, alternative, unit);
    ASSERT_FALSE(again.runs.empty()) << alternative.name;
    EXPECT_EQ(again.runs.size(), again.short_half_cycle.size()) << alternative.name;
    EXPECT_EQ(again.runs.front().start, first.runs[stretch.first].start) << alternative.name;
    EXPECT_EQ(again.runs.front().level, first.runs[stretch.first].level) << alternative.name;
    // Snapped runs end within a short half-cycle: the seam is lined up to the count where the
    // stretch is put in place.
    EXPECT_NEAR(again.runs.back().start + again.runs.back().length, first.runs[stretch.last].start,
                alternative.snap ? unit : 1e-6)
        << alternative.name;
    EXPECT_NE(again.runs.back().level, first.runs[stretch.last].level) << alternative.name;
    // A clean signal reads alike with every setting: as many runs as the first reading's.
    EXPECT_EQ(again.runs.size(), stretch.last - stretch.first) << alternative.name;
  }
}

}  // namespace
}  // namespace r38

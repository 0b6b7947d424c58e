// Lead-ins and lost blocks, below the command line: readings made from hand-built images, and
// block accounts made by hand.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "audio/block_survey.h"
#include "audio/import_words.h"
#include "audio/lost_blocks.h"
#include "support/import_readings.h"
#include "support/tape_builder.h"

namespace r38 {
namespace {

using namespace audio;
using namespace audio::importing;
using test::reading_of;
using test::TapeBuilder;

constexpr double UNIT = 9;  // samples a short half-cycle

// A block whose sync mark is wrong: its lead-in and its data are heard, but no block is read.
TapeBuilder& block_without_sync(TapeBuilder& tape, const std::vector<std::uint8_t>& data) {
  tape.idle_bits(BLOCK_LEAD_IN_BITS);
  tape.frames(
      {SYNC_MARK_FIRST, SYNC_MARK_SECOND ^ 0x40, BLOCK_DATA, static_cast<int>(data.size())});
  for (std::uint8_t b : data) tape.frame(b);
  return tape.frame(0);
}

// Where each block of the reading's image begins, as the import places a block it read.
std::vector<BlockRead> blocks_read(const Reading& reading) {
  const WindowImage image = write_words(reading, false);
  std::vector<BlockRead> blocks;
  for (const BlockSite& site : survey_blocks(image.image, PHASE_NORMAL))
    blocks.push_back({.sample = sample_of_word(image, word_index(site.offset))});
  return blocks;
}

TEST(LostBlocks, ALeadInWithDataAfterItAndNoBlockReadIsLost) {
  // Bytes without a sync mark's first among them, where a decoder could begin a block.
  const std::vector<std::uint8_t> data(50, 0xA5);
  enum class Middle { GOOD_BLOCK, NO_SYNC_MARK, LEAD_IN_THEN_SILENCE };
  struct Case {
    std::string name;
    Middle middle;  // what lies between two good blocks
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {"every block read", Middle::GOOD_BLOCK, 0},
      {"a sync mark lost", Middle::NO_SYNC_MARK, 1},
      {"a lead-in with nothing after it", Middle::LEAD_IN_THEN_SILENCE, 0},
  };
  for (const Case& c : cases) {
    TapeBuilder tape;
    tape.good_block(BLOCK_DATA, data);
    if (c.middle == Middle::GOOD_BLOCK) tape.good_block(BLOCK_DATA, data);
    if (c.middle == Middle::NO_SYNC_MARK) block_without_sync(tape, data);
    if (c.middle == Middle::LEAD_IN_THEN_SILENCE) tape.idle_bits(BLOCK_LEAD_IN_BITS).word(0, 3000);
    tape.good_block(BLOCK_DATA, data);
    const Reading reading = reading_of(tape.bytes(), UNIT);
    std::vector<BlockRead> blocks = blocks_read(reading);
    const std::vector<double> lost = find_lost_blocks(reading, blocks);
    ASSERT_EQ(lost.size(), c.expected) << c.name;
    if (lost.empty()) continue;
    EXPECT_GT(lost[0], blocks.front().sample) << c.name;
    EXPECT_LT(lost[0], blocks.back().sample) << c.name;
    // A block read there, by whichever reading, leaves nothing lost.
    blocks.push_back({.sample = lost[0] + 7 * UNIT});
    EXPECT_TRUE(find_lost_blocks(reading, blocks).empty()) << c.name;
  }
}

TEST(LostBlocks, AWindowCutsAtTheStartOfItsLastLeadInAfterWhereItBegins) {
  TapeBuilder tape;
  tape.good_block(BLOCK_DATA, test::pattern_bytes(30, 1))
      .good_block(BLOCK_DATA, test::pattern_bytes(30, 2));
  const Reading reading = reading_of(tape.bytes(), UNIT);
  // The lead-ins begin at the first run and after the first block's checksum.
  std::vector<double> starts;
  std::size_t streak = 0;
  for (std::size_t i = 0; i < reading.runs.size(); ++i) {
    streak = reading.runs[i].length < 1.5 * UNIT ? streak + 1 : 0;
    if (streak == LEAD_IN_RUNS) starts.push_back(reading.runs[i + 1 - LEAD_IN_RUNS].start);
  }
  ASSERT_EQ(starts.size(), 2u);
  const double end = reading.runs.back().start;
  struct Case {
    std::string name;
    double begin, highest;
    std::optional<double> expected;
  };
  const std::vector<Case> cases = {
      {"the last of two", -1, end, starts[1]},
      {"one that begins before the window does not count", starts[1], end, std::nullopt},
      {"the first, where the second is out of reach", -1, starts[1], starts[0]},
      {"none begun before the highest cut", -1, starts[0], std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(last_lead_in_start(reading, c.begin, c.highest), c.expected) << c.name;
}

// Blocks of one file at a steady spacing: data blocks 100 samples long, 50 apart.
BlockRead block_at(double sample, int type = BLOCK_DATA, bool damaged = false) {
  return {.sample = sample, .end_sample = sample + 100, .type = type, .damaged = damaged};
}

TEST(LostBlocks, AGapInAFileWithRoomForWholeBlocksCountsThemLost) {
  struct Case {
    std::string name;
    std::vector<BlockRead> blocks;
    std::vector<double> known_lost;
    std::vector<double> expected;  // all lost blocks afterwards, in the order given
  };
  const std::vector<Case> cases = {
      {"no gap", {block_at(0), block_at(150), block_at(300)}, {}, {}},
      {"one block missing", {block_at(0), block_at(150), block_at(450)}, {}, {300}},
      {"two blocks missing", {block_at(0), block_at(150), block_at(600)}, {}, {300, 450}},
      {"a gap that is no whole number of blocks",
       {block_at(0), block_at(150), block_at(375)},
       {},
       {}},
      {"a loss already known there", {block_at(0), block_at(150), block_at(450)}, {310}, {310}},
      {"an end block, then a header: two files",
       {block_at(0), block_at(150), block_at(300, BLOCK_END), block_at(900, BLOCK_HEADER),
        block_at(1050)},
       {},
       {}},
      // A damaged block reads on into the next and swallows its sync mark: the next is expected a
      // spacing after where the damaged one begins.
      {"a block swallowed by a damaged one",
       {block_at(0), block_at(150), block_at(300, BLOCK_DATA, true), block_at(600)},
       {},
       {450}},
  };
  for (const Case& c : cases) {
    audio::ImportResult result;
    for (const BlockRead& block : c.blocks) result.blocks.push_back(block);
    result.lost_blocks = c.known_lost;
    count_blocks_between(result);
    EXPECT_EQ(result.lost_blocks, c.expected) << c.name;
  }
}

TEST(LostBlocks, LeadInsAnotherReadingHeardAreLostOnlyWhereNothingLiesNear) {
  TapeBuilder tape;
  tape.good_block(BLOCK_DATA, test::pattern_bytes(60, 3));
  const Reading reading = reading_of(tape.bytes(), UNIT);
  const std::size_t runs = reading.runs.size();
  struct Case {
    std::string name;
    std::vector<BlockRead> blocks;
    std::vector<double> found, heard;
    std::vector<double> expected;
  };
  const std::vector<Case> cases = {
      {"heard where a block was read", {block_at(1000)}, {}, {1000 + 7 * UNIT}, {}},
      {"heard where a loss was found", {block_at(0)}, {5000}, {5000 - 7 * UNIT}, {5000}},
      {"heard elsewhere, in order", {block_at(0)}, {5000}, {3000}, {3000, 5000}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(lost_in_window(reading, c.blocks, c.found, c.heard, runs, UNIT), c.expected)
        << c.name;
  // Without a block or a lead-in, data heard is a loss, within the block's signal.
  const std::vector<double> data = lost_in_window(reading, {}, {}, {}, runs, UNIT);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_LT(data[0], reading.runs.back().start);
  EXPECT_TRUE(lost_in_window(reading, {}, {}, {}, 150, UNIT).empty()) << "too few runs to tell";
}

}  // namespace
}  // namespace r38

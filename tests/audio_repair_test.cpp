// Repair below the command line: which damaged blocks one or two turned decisions make whole,
// and when the checksum cannot tell the turns apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "audio/block_survey.h"
#include "audio/import_words.h"
#include "audio/repair.h"
#include "support/import_readings.h"
#include "support/tape_builder.h"

namespace r38 {
namespace {

using namespace audio;
using namespace audio::importing;
using test::reading_of;
using test::TapeBuilder;

constexpr double UNIT = 14;  // samples a short half-cycle: a sample a count

// A framed byte whose bit 4 is decided low on a close call: its long cycle's high half ends one
// and a half counts before the decision point.
void low_on_a_close_call(TapeBuilder& tape, int value) {
  tape.bit(0);
  for (int i = 0; i < 8; ++i) {
    if (i == 4) {
      tape.word(1, 33).word(0, 23);
    } else {
      tape.bit((value >> i) & 1);
    }
  }
  tape.bit(1).bit(1);
}

TEST(Repair, TurnsTheFewCloseCallsThatMakeABlockWholeWhereNoOtherTurnsPass) {
  struct Case {
    std::string name;
    std::vector<std::size_t> close;  // bytes whose bit 4 is read low on a close call
    std::vector<std::size_t> set;    // those whose bit 4 the tape's sum counts as set
    int changed;                     // decisions a repair turns; 0: none is kept
  };
  const std::vector<Case> cases = {
      {"one wrong close call", {40}, {40}, 1},
      {"two wrong close calls", {40, 41}, {40, 41}, 2},
      {"either of two turns passes", {40, 41}, {40}, 0},
      {"three wrong close calls: beyond the budget", {40, 41, 42}, {40, 41, 42}, 0},
      {"a wrong sum, every decision clear", {}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> data = test::pattern_bytes(100, 7);
    for (std::uint8_t& b : data) b &= ~0x10;
    std::vector<std::uint8_t> truth = data;
    for (std::size_t i : c.set) truth[i] |= 0x10;
    TapeBuilder tape;
    tape.idle_bits(200).frames({SYNC_MARK_FIRST, SYNC_MARK_SECOND, BLOCK_DATA, 100});
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (std::find(c.close.begin(), c.close.end(), i) != c.close.end()) {
        low_on_a_close_call(tape, data[i]);
      } else {
        tape.frame(data[i]);
      }
    }
    // Without a close call, the sum itself is wrong.
    tape.frame((block_checksum(BLOCK_DATA, truth) + (c.close.empty() ? 1 : 0)) & 0xFF);
    tape.idle_bits(64);

    Reading reading = reading_of(tape.bytes(), UNIT);
    const WindowImage image = write_words(reading, false);
    const std::vector<BlockSite> sites = survey_blocks(image.image, PHASE_NORMAL);
    ASSERT_EQ(sites.size(), 1u);
    ASSERT_TRUE(sites[0].damaged);
    const std::vector<Decision> decisions =
        bit_decisions(image.image, PHASE_NORMAL, word_counts(image));
    const auto repair = repair_block(reading, image, 0, decisions, sites[0], false, UNIT);
    ASSERT_EQ(repair.has_value(), c.changed > 0);
    if (!repair) continue;
    EXPECT_EQ(repair->changed, c.changed);
    apply(reading, *repair);
    const std::vector<BlockContent> blocks =
        read_blocks(write_words(reading, false).image, PHASE_NORMAL);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_FALSE(blocks[0].site.damaged);
    EXPECT_EQ(blocks[0].data, truth);
  }
}

}  // namespace
}  // namespace r38

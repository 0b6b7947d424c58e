// Whether a block that passed its checksum is trusted: the evidence of its bit decisions, other
// readings that confirm a close call, and the echo rules that tell print-through's weaker copy of
// a block from the block.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/block_survey.h"
#include "audio/import_reading.h"
#include "audio/import_words.h"
#include "audio/importer.h"
#include "decode/decision_margins.h"

namespace r38::audio::importing {

// Runs before a block's sync mark read again with it when it is checked or repaired: enough of
// its lead-in for the decoder to settle into its bytes. The decoder pairs a lead-in's short
// cycles into bits from where it starts, and a pairing one cycle off misses the sync mark: a
// stretch that does not find the block from CHECK_LEAD_RUNS before it begins two runs earlier.
inline constexpr std::size_t CHECK_LEAD_RUNS = 96;
// The leads a block is checked from, the one that finds it far more often first: counted over
// the trust benchmark's first 200 recordings, a check from CHECK_LEAD_RUNS + 2 found the block
// in 39 % of the readings and one from CHECK_LEAD_RUNS in 1 %, and where both found it they said
// the same. A check ends with the first lead that finds the block, so the order saves a reading.
inline constexpr std::size_t CHECK_LEADS[] = {CHECK_LEAD_RUNS + 2, CHECK_LEAD_RUNS};

// Why a good block read on a close call is uncertain.
inline constexpr char CLOSE_CALL[] = "it rests on a close call that no other reading confirmed";

// What a good block of the window's image rests on beyond its checksum: the margin of each bit
// decision, narrowed where a half-cycle it was timed by was made short or long on a close call.
BlockEvidence evidence_of(const Reading& reading, const WindowImage& image,
                          std::span<const Decision> decisions, const BlockSite& site);

// Whether a reading of a block is trusted on its own: every byte framed by its stop bits, and at
// most one decision a close call. One wrong decision alone never passes: a bit read the other
// way changes the sum, and a short cycle's edge read late pairs the cycles after it the other
// way up to the next 0 bit, which turns a 1 into a 0 and that 0 into a 1 within the byte (the sum
// changes) or a stop bit (the frame breaks). It takes two wrong decisions that cancel.
bool trusted(const BlockEvidence& evidence);

// Whether a good block read on a close call is confirmed by a reading of its own stretch with
// other settings (or of its own runs with every whole cycle snapped, see snap_cycles()): one
// that reads it with the same bytes and every decision clear. A reading with clear decisions
// and other bytes says the block is wrong; then it stays unconfirmed whatever the others say.
// `hysteresis` is the import's own; levels are stored inverted with `inverted`.
bool confirmed(const Window& window, double window_end, const Reading& reading,
               const BlockRead& block, const BlockContent& content, BlockEvidence evidence,
               bool inverted, double unit, double hysteresis);

// Print-through copies a block onto the turns of tape next to it, a second or two away and far
// weaker, and a reader can read the copy as a block with a good checksum. Of two good blocks with
// the same bytes this close together, the one whose signal is clearly weaker is the echo: it
// is not trusted. Blocks saved twice on purpose lie further apart, or are as loud.
inline constexpr double ECHO_SECONDS = 3;
inline constexpr double ECHO_WEAKER_DB = 3;
// How much weaker than the nearest clean blocks on both sides a block must be to be doubted on
// its level alone.
inline constexpr double ALONE_WEAKER_DB = 6;
// Two blocks of the same bytes last as long as each other, to within a few samples.
inline constexpr double LIKE_LENGTH = 0.02;

class Echoes {
 public:
  explicit Echoes(double sample_rate) : sample_rate_(sample_rate) {}

  // The RMS of the block's samples in the window: the `level` hear() and weigh() are given.
  static double level_of(const Window& window, const BlockRead& block);

  // A good block of the window, its level, its bytes, and its number among all blocks of the
  // import; `window_blocks` are the window's own (numbered on from `written`'s), `written` those
  // before.
  void hear(BlockRead& block, double level, const BlockContent& content, std::size_t number,
            std::vector<BlockRead>& window_blocks, BlockList& written);

  // Every block of the import in order, good or damaged. Where print-through's copy of a block
  // is read and the block itself is not, the copy has no twin to be weighed against; it lies in
  // a pause, weaker than the blocks on either side of it. A good block clearly weaker than both
  // its neighbours is not trusted.
  void weigh(const BlockRead& block, double level, std::size_t number,
             std::vector<BlockRead>& window_blocks, BlockList& written);
  // After the last block: it has a neighbour on one side only.
  void weigh_last(BlockList& written);
  // The number of the first block that hearing or weighing a later one may still change: every
  // block before it is settled.
  std::size_t earliest_open(std::size_t next) const;

 private:
  struct Weighed {
    std::size_t number;
    double level;
    bool good;
  };
  // Marks `block`, the one between before_ and a block of level `after`, when it is clearly
  // weaker than both (a missing neighbour after it counts as loud).
  void judge(BlockRead& block, double after);
  static void mark(BlockRead& block);
  std::optional<Weighed> before_, middle_;

  // The neighbours above may themselves be echoes or damaged blocks, as weak as the copy: an
  // echo of a header read on its own file's lead-in, with the header itself lost, sits among
  // the echoes of its file's other blocks. So a clean good block is also weighed against the
  // nearest clean good blocks on either side, whatever lies between: far weaker than both, it
  // is not trusted. Two or more weak clean blocks in a row are a quieter stretch of tape (a
  // file saved at a lower level), and they set the level from there on.
  void weigh_alone(double level, std::size_t number, const BlockRead& block,
                   const std::function<BlockRead&(std::size_t)>& at);
  std::optional<double> clean_level_;
  std::vector<Weighed> alone_;

  struct Heard {
    double sample;
    double level;
    int type;
    std::vector<std::uint8_t> data;
    std::size_t number;
    double length = 0;     // in samples
    bool damaged = false;  // then `data` is empty
  };
  std::vector<Heard> heard_;
  double sample_rate_;
};

}  // namespace r38::audio::importing

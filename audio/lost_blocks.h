// Lead-ins and lost blocks: where the signal shows a block that no reading found, from a lead-in
// with data after it, or from the steady spacing of a file's blocks.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "audio/import_reading.h"
#include "audio/importer.h"

namespace r38::audio::importing {

// A lead-in: at least this many short half-cycles in a row (data holds at most 40: bytes of
// 0xFF framed back to back), then the long half-cycles of data within the runs that follow.
inline constexpr std::size_t LEAD_IN_RUNS = 48;
// A lead-in heard up to this many short half-cycles before a block that was read is that block's:
// a lost block after it would first run on for its sync mark, type, length and checksum (five
// framed bytes, 110 short half-cycles and more), and a block read after that needs a lead-in of
// its own. (A reading whose speed estimate lagged behind a slowing tape can end a lead-in early,
// on a short half-cycle it took for a long one.)
inline constexpr double LEAD_IN_BEFORE_BLOCK = 96;
inline constexpr std::size_t DATA_LOOKAHEAD_RUNS = 200;
// Whether a lead-in heard ending at `at` is that of the block read at `block`, the short
// half-cycle lasting `u` there: within eight short half-cycles after it, or LEAD_IN_BEFORE_BLOCK
// before.
inline bool lead_in_of(double block, double at, double u) {
  return block > at - 8 * u && block < at + LEAD_IN_BEFORE_BLOCK * u;
}
// Whether a lead-in heard ending at `at` belongs to a block read: it is the block's own (see
// lead_in_of()), or it ends among the bytes of a good block that is trusted. Those are all
// there, so no other block begins among them: what sounded like a lead-in there is the block's
// own data disturbed (an echo laid over it). A damaged block is no such proof (it may have
// swallowed the next one's sync mark), nor is one in doubt (it may be an echo itself).
bool accounted_for(const std::vector<BlockRead>& blocks, double at, double u);
inline constexpr std::size_t DATA_LONG_RUNS = 16;

// Whether the runs [first, end) are data: long half-cycles among them, DATA_LONG_RUNS at least,
// and nearly all runs in one cluster or the other. Hiss in a pause is not that regular.
bool data_in(const Reading& reading, std::size_t first, std::size_t end);

// Where data-like signal begins among the runs before `to` from which no block was read at all,
// even without a lead-in heard before it.
std::optional<double> data_without_block(const Reading& reading, std::size_t to);

// Where each lead-in with data after it ends whose sync mark began none of `blocks` (within 8
// short half-cycles), in samples.
std::vector<double> find_lost_blocks(const Reading& reading, const std::vector<BlockRead>& blocks);

// Where the last lead-in that starts after `begin` begins (from the runs that start by
// `highest`): a decoder starting afresh there finds the block after it.
std::optional<double> last_lead_in_start(const Reading& reading, double begin, double highest);

// The blocks lost in a window whose reading holds `blocks`: `found` by find_lost_blocks() on it,
// `heard` (lead-ins another reading heard) where no block and no loss lies near, and where
// neither finds one in a window without a block, data heard before run `to`. In order.
std::vector<double> lost_in_window(const Reading& reading, const std::vector<BlockRead>& blocks,
                                   std::vector<double> found, const std::vector<double>& heard,
                                   std::size_t to, double unit);

// Counts a block among the good, the uncertain or the damaged ones, and among the good ones only
// a later pass read. reconcile_blocks() (importer.h), which holds the import's account to the
// image it wrote, lives here too.
void count_block(const BlockRead& block, ImportResult& result);

// Blocks of a file follow one another at a steady spacing: lost blocks counted where a gap
// between two blocks of one file holds room for whole blocks (see lost_blocks.cpp).
void count_blocks_between(ImportResult& result);

}  // namespace r38::audio::importing

#include "audio/lost_blocks.h"

#include <algorithm>
#include <cmath>

#include "audio/block_survey.h"
#include "audio/import_words.h"
#include "audio/rereading.h"
#include "audio/speed.h"

namespace r38::audio::importing {

bool data_in(const Reading& reading, std::size_t first, std::size_t end) {
  std::size_t long_runs = 0;
  std::size_t in_clusters = 0;
  for (std::size_t j = first; j < end; ++j) {
    const bool is_long = near_cluster(reading.runs[j].length, 2 * reading.short_half_cycle[j]);
    long_runs += is_long;
    in_clusters += is_long || near_cluster(reading.runs[j].length, reading.short_half_cycle[j]);
  }
  return long_runs >= DATA_LONG_RUNS && in_clusters * 10 >= (end - first) * 9;
}

std::optional<double> data_without_block(const Reading& reading, std::size_t to) {
  for (std::size_t i = 0; i + DATA_LOOKAHEAD_RUNS <= to; i += DATA_LOOKAHEAD_RUNS / 4) {
    if (data_in(reading, i, i + DATA_LOOKAHEAD_RUNS)) return reading.runs[i].start;
  }
  return std::nullopt;
}

bool accounted_for(const std::vector<BlockRead>& blocks, double at, double u) {
  return std::any_of(blocks.begin(), blocks.end(), [&](const BlockRead& block) {
    return lead_in_of(block.sample, at, u) ||
           (!block.damaged && !block.uncertain && at > block.sample && at < block.end_sample);
  });
}

std::vector<double> find_lost_blocks(const Reading& reading, const std::vector<BlockRead>& blocks) {
  std::vector<double> lost;
  std::size_t streak = 0;
  for (std::size_t i = 0; i < reading.runs.size(); ++i) {
    const double u = reading.short_half_cycle[i];
    const double length = reading.runs[i].length;
    // Whether a run is short is as good as random in data: the streak is counted without a
    // branch, and only its rare end after a long one is looked at. Shaped for the compiler's
    // output: re-measure after an upgrade.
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
        spread += std::abs(reading.runs[j].length - reading.short_half_cycle[j]);
      lead_in_ends = spread < 0.1 * u * LEAD_IN_RUNS;
    }
    if (!lead_in_ends) continue;
    const double at = reading.runs[i].start;
    // Data after it (hiss in a pause after a file's last bytes is not).
    if (!data_in(reading, i, std::min(reading.runs.size(), i + DATA_LOOKAHEAD_RUNS))) continue;
    if (!accounted_for(blocks, at, u)) lost.push_back(at);
  }
  return lost;
}

std::optional<double> last_lead_in_start(const Reading& reading, double begin, double highest) {
  std::optional<double> start;
  std::size_t streak = 0;
  for (std::size_t i = 0; i < reading.runs.size() && reading.runs[i].start <= highest; ++i) {
    const bool short_one = near_cluster(reading.runs[i].length, reading.short_half_cycle[i]);
    streak = short_one ? streak + 1 : 0;
    if (streak != LEAD_IN_RUNS) continue;
    const double at = reading.runs[i + 1 - LEAD_IN_RUNS].start;
    if (at > begin) start = at;
  }
  return start;
}

std::vector<double> lost_in_window(const Reading& reading, const std::vector<BlockRead>& blocks,
                                   std::vector<double> found, const std::vector<double>& heard,
                                   std::size_t to, double unit) {
  for (double at : heard) {
    // As the tape runs there (it may have slowed since the window began).
    const std::size_t run = std::min(run_at(reading.runs, at), reading.runs.size() - 1);
    const double u =
        reading.runs.empty() ? unit : std::max(unit, double{reading.short_half_cycle[run]});
    const auto near = [&](double other) { return std::abs(other - at) < 8 * u; };
    if (!accounted_for(blocks, at, u) && std::none_of(found.begin(), found.end(), near))
      found.push_back(at);
  }
  // Data heard where no reading found a single block, nor a lead-in before it, is a loss too.
  if (blocks.empty() && found.empty()) {
    if (const auto at = data_without_block(reading, to)) found.push_back(*at);
  }
  std::sort(found.begin(), found.end());
  return found;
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

void count_block(const BlockRead& block, ImportResult& result) {
  (block.damaged     ? result.damaged_blocks
   : block.uncertain ? result.uncertain_blocks
                     : result.good_blocks)++;
  if (recovered(block)) ++result.recovered_blocks;
  if (!block.damaged && block.changed > 0) ++result.repaired_blocks;
}

}  // namespace r38::audio::importing

namespace r38::audio {

using namespace importing;

void reconcile_blocks(ImportResult& result, ImageReader& image) {
  const BlockList& blocks = result.blocks;
  BlockList kept(blocks.limit());
  std::size_t next = 0;  // the import's next block
  const auto lose_until = [&](std::uint64_t offset) {
    for (BlockRead block; next < blocks.size() && (block = blocks.get(next)).offset < offset;
         ++next)
      result.lost_blocks.push_back(block.sample);
  };
  survey_blocks(image, PHASE_NORMAL, [&](const BlockSite& site) {
    lose_until(site.offset);
    BlockRead block;
    if (next < blocks.size() && blocks.get(next).offset == site.offset) {
      block = blocks.get(next++);
    } else {
      const double sample = result.sample_at(site.offset);
      // A block the import did not account for was never weighed: its checksum is all it has.
      block = BlockRead{.sample = sample,
                        .end_sample = sample,
                        .offset = site.offset,
                        .end_offset = site.end_offset,
                        .type = 0,
                        .damaged = false,
                        .read_by = FIRST_PASS,
                        .uncertain = !site.damaged,
                        .doubt = site.damaged ? Doubt::NONE : Doubt::AT_SEAM};
    }
    block.end_offset = site.end_offset;
    block.type = site.type;
    block.damaged = site.damaged;
    kept.push_back(block);
    kept.settle(kept.size());
  });
  lose_until(UINT64_MAX);
  result.blocks = std::move(kept);
  count_blocks_between(result);
  std::sort(result.lost_blocks.begin(), result.lost_blocks.end());
  result.good_blocks = result.damaged_blocks = result.uncertain_blocks = result.recovered_blocks =
      result.repaired_blocks = 0;
  for (const BlockRead& block : result.blocks) count_block(block, result);
}

}  // namespace r38::audio

// How sure the decoder's bit decisions were: for each bit, how far its sampled tick lay from the
// nearest level change. A signal read from a worn recording can pass a block's 8-bit checksum
// with wrong bits (two errors that cancel, or one random reading in 256); a wrong bit is sampled
// next to an edge that moved across the decision point, so a block read only with wide margins
// is trusted, and one with a close call is not on its checksum alone.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "decode/tape_format.h"

namespace r38 {

// One bit decision: the image word its tick was sampled in (counting the first word after the
// magic as 0), the bit, and its margin in counts (a short half-cycle being 14): the distance from
// the sampled tick to the nearer end of its word. A clean cell gives about 6.7 counts.
// The least margin, in counts, of every decision of a block read from a recording that is
// trusted on its checksum; a decision with less is a close call.
inline constexpr float TRUSTED_MARGIN = 2.5f;

struct Decision {
  std::uint32_t edge;  // the word of the rising edge the decision was timed from
  std::uint32_t word;
  std::uint8_t bit;
  float margin;
};

// Every bit decision a decoder reading the whole image (magic included) with `phase` makes, in
// order: the decoder reads bits one after another, so these are exactly its decisions.
//
// An image made from a measured signal holds its times rounded to whole counts. Given where each
// word begins before rounding (`word_counts[w]`, in counts from any fixed point, for every word
// and one past the last), margins are measured on those times instead, and a decision that
// rounding put on the other side of the sampled tick than the measured times has no margin.
std::vector<Decision> bit_decisions(std::span<const std::uint8_t> image, Phase phase,
                                    std::span<const double> word_counts = {});

// What the decisions say of one block whose sync mark's start bit was sampled in word
// `first_word` and whose checksum ends before word `end_word`: the margin of each of its
// decisions, from that start bit to the checksum's last stop bit, and whether every byte between
// had both stop bits.
struct BlockEvidence {
  std::vector<float> margins;
  std::vector<std::uint32_t> edges;  // the word of each decision's rising edge
  bool framed = false;
  void add(const Decision& decision) {
    margins.push_back(decision.margin);
    edges.push_back(decision.edge);
  }
  float least() const;  // the smallest margin, 0 when there is none
};
BlockEvidence block_evidence(std::span<const Decision> decisions, std::uint32_t first_word,
                             std::uint32_t end_word);

}  // namespace r38

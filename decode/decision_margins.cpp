#include "decode/decision_margins.h"

#include <algorithm>

namespace r38 {

std::vector<Decision> bit_decisions(std::span<const std::uint8_t> image, Phase phase,
                                    std::span<const double> word_counts) {
  std::vector<Decision> decisions;
  if (image.size() < IMAGE_DATA_OFFSET + 2) return decisions;
  const std::size_t words = (image.size() - IMAGE_DATA_OFFSET) / 2;
  const auto word_at = [&](std::size_t i) {
    return unsigned{image[IMAGE_DATA_OFFSET + 2 * i]} << 8 | image[IMAGE_DATA_OFFSET + 2 * i + 1];
  };
  const unsigned flip = phase == PHASE_NORMAL ? 0 : 1;
  // The walk is the decoder's own bit machine (word_bit in tape_decoder.cpp), kept apart so that
  // the hot path carries no margins; BitDecisions.AreTheDecodersOwnDecisions holds the two
  // together. Where the sampled tick lies after the edge, in counts:
  constexpr double SAMPLE_AT = static_cast<double>(SAMPLE_DELAY) / TICKS_PER_COUNT;
  // The state between bits, as the decoder keeps it: ticks left in the current word, its level.
  std::int64_t ticks = 0;
  unsigned level = 0;
  std::size_t next = 0;
  for (;;) {
    unsigned w = 0;
    // Wait for a low tick; one left in the current word will do.
    if (!(ticks > 0 && (level ^ flip) == 0)) {
      do {
        if (next == words) return decisions;
        w = word_at(next++);
        level = w >> 15;
      } while ((w & COUNT_MASK) == 0 || ((w >> 15) ^ flip) != 0);
    }
    // Wait for the rising edge.
    do {
      if (next == words) return decisions;
      w = word_at(next++);
      level = w >> 15;
    } while ((w & COUNT_MASK) == 0 || ((w >> 15) ^ flip) != 1);
    const auto edge = static_cast<std::uint32_t>(next - 1);
    unsigned counts = w & COUNT_MASK;
    unsigned before = 0;
    while (counts < SAMPLE_COUNT) {
      if (next == words) return decisions;
      w = word_at(next++);
      before = counts;
      counts += w & COUNT_MASK;
      level = w >> 15;
    }
    ticks = static_cast<std::int64_t>(TICKS_PER_COUNT) * counts - (SAMPLE_DELAY + 1);
    double margin = std::min(SAMPLE_AT - before, counts - SAMPLE_AT);
    if (next < word_counts.size()) {
      const double edge_at = word_counts[edge];
      margin = std::max(0.0, std::min(SAMPLE_AT - (word_counts[next - 1] - edge_at),
                                      word_counts[next] - edge_at - SAMPLE_AT));
    }
    decisions.push_back(Decision{edge, static_cast<std::uint32_t>(next - 1),
                                 static_cast<std::uint8_t>(level ^ flip),
                                 static_cast<float>(margin)});
  }
}

float BlockEvidence::least() const {
  return margins.empty() ? 0 : *std::min_element(margins.begin(), margins.end());
}

BlockEvidence block_evidence(std::span<const Decision> decisions, std::uint32_t first_word,
                             std::uint32_t end_word) {
  BlockEvidence evidence;
  auto it = std::lower_bound(decisions.begin(), decisions.end(), first_word,
                             [](const Decision& d, std::uint32_t word) { return d.word < word; });
  // The sync mark's start bit: the first 0 sampled from its word on.
  while (it != decisions.end() && it->word < end_word && it->bit != 0) ++it;
  const auto in_block = [&] { return it != decisions.end() && it->word < end_word; };
  if (!in_block()) return evidence;
  evidence.framed = true;
  // Bytes as the decoder frames them: idle 1 bits, a start bit, eight data bits, two stop bits.
  while (in_block()) {
    for (; in_block() && it->bit == 1; ++it) evidence.add(*it);
    for (int bit = 0; bit < 11 && in_block(); ++bit, ++it) {
      evidence.add(*it);
      if (bit >= 9 && it->bit != 1) evidence.framed = false;
    }
  }
  return evidence;
}

}  // namespace r38

// Repairing a block that failed in every reading, on request: where its reading rests on close
// calls, one or two of them decided the other way may give the block its checksum back.
//
// A decision is the level the decoder samples a fixed time after a rising edge. A close call is
// one whose nearest level change lay just before or after that point; deciding it the other way
// moves that change across the point, a count past it, and everything after is decoded again as
// the decoder would (a cycle paired the other way shifts the bits after it). The least certain
// decisions of the block (close calls, within TRUSTED_MARGIN of the point) are tried alone and in
// pairs. A repair is kept only when exactly one set of bytes comes out of all of them with its
// checksum passing, every byte framed by its stop bits, and no close call left in it but the
// decisions changed. (Measured on the worn-tape benchmark: turning decisions up to twice as
// sure, or leaving one more close call, repaired about twice as many blocks, but a few of them
// wrong.) An 8-bit sum passes one random reading
// in 256, so two candidates passing with other bytes say the checksum cannot tell: nothing is
// repaired. A repaired block is never trusted: it stays uncertain until another read confirms it.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "audio/block_survey.h"
#include "audio/import_reading.h"
#include "audio/import_words.h"
#include "audio/importer.h"
#include "decode/decision_margins.h"

namespace r38::audio::importing {

// The most decisions one repair changes.
inline constexpr int MOST_CHANGED = MOST_DECISIONS_TURNED;
// The least certain decisions of a block that repairs choose from, and the margin, in counts,
// below which a decision is uncertain enough to be tried: a close call (a clean cell gives
// about 6.7).
inline constexpr std::size_t REPAIR_CHOICES = 12;
inline constexpr float REPAIR_MARGIN = TRUSTED_MARGIN;

// A level change moved: the run `run` begins `shift` samples later (earlier where negative), the
// run before it lasting that much longer.
struct RunShift {
  std::size_t run;
  double shift;
};

struct Repair {
  double sample = 0;  // where the block's sync mark begins
  int changed = 0;    // decisions changed
  std::array<RunShift, MOST_CHANGED> shifts{};
  std::array<double, MOST_CHANGED> at{};  // where each moved level change lay, in samples
};

// A repair of the damaged block at `site` of the window's image `image` (of `reading`, written
// from `counts` counts on, stored inverted with `inverted`), whose bit decisions are
// `decisions`; nothing when no repair within the budget is unique.
std::optional<Repair> repair_block(const Reading& reading, const WindowImage& image, double counts,
                                   std::span<const Decision> decisions, const BlockSite& site,
                                   bool inverted, double unit);

// Moves the level changes a repair names.
void apply(Reading& reading, const Repair& repair);

}  // namespace r38::audio::importing

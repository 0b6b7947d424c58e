// A close look at stretches of a recording where it read badly: the signal as the slicer saw it,
// the thresholds it used, every half-cycle it made, and the bits and bytes the decoder's rule
// makes of them. The recording is read once, and only the stretches asked for are held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/importer.h"
#include "audio/level_slicer.h"

namespace r38::audio {

// Why a stretch is looked at.
enum class PanelKind { DAMAGED, LOST, UNCERTAIN, REPAIRED, ASKED };

// The longest stretch looked at, in seconds: a whole block of 255 bytes at a slow speed.
inline constexpr double PANEL_MOST_SECONDS = 3.5;
// Signal shown on either side of the block, in seconds.
inline constexpr double PANEL_MARGIN_SECONDS = 0.03;
// The thresholds are kept for every this many samples; they follow the envelope, which moves
// slowly.
inline constexpr std::size_t PANEL_THRESHOLD_STEP = 8;

// A half-cycle as the slicer made it, in samples from the panel's first.
struct PanelHalfCycle {
  float start;
  float length;
  float counts;        // its length at the speed measured there, a short half-cycle being 14
  std::uint8_t level;  // 1 above the mean
  char kind;           // 's' short, 'l' long, 'x' neither (beyond three short half-cycles)
};

// A bit as the decoder's rule decides it: the level where the signal is sampled, a fixed time
// after a rising edge.
struct PanelBit {
  float at;      // the sampled point, in samples from the panel's first
  float margin;  // counts from the sampled point to the nearer edge; a clean cell gives 6.7
  std::uint8_t bit;
};

// A framed byte: a start bit, eight data bits least significant first, two stop bits.
struct PanelByte {
  float start;  // its start bit's rising edge, in samples from the panel's first
  float end;    // past its last stop bit
  int value;
  bool framed;  // both stop bits were 1
};

struct ScopePanel {
  PanelKind kind = PanelKind::ASKED;
  std::string title;                    // "damaged block 2", "at 0:01:02.500"
  std::string note;                     // why the block is uncertain, which reading mended it, ...
  std::string how;                      // the reading whose settings sliced it; "": the first
  double block_from = 0, block_to = 0;  // the block, in samples of the recording
  std::uint64_t from = 0;               // the panel's first sample in the recording
  double short_half_cycle = 0;          // in samples, where the block lies
  // The signal as the slicer saw it (its offset removed), 127 standing for `scale`, and the
  // threshold on either side of the mean every PANEL_THRESHOLD_STEP samples, in the same unit.
  float scale = 1;
  std::vector<std::int8_t> signal;
  std::vector<std::int8_t> threshold;
  std::vector<PanelHalfCycle> half_cycles;
  std::vector<PanelBit> bits;
  std::vector<PanelByte> bytes;
  // The first byte within the block whose stop bits were not both 1: where it first went wrong,
  // when the framing shows it; -1 otherwise.
  int first_wrong_byte = -1;
  int block_first_byte = 0;  // the block's first byte, its sync mark's first
  bool truncated = false;    // the block was longer than PANEL_MOST_SECONDS; its start is shown
};

// What to look at: the block (or, for a time asked for, the moment) in samples.
struct PanelRequest {
  PanelKind kind;
  std::string title;
  std::string note;
  double block_from;
  double block_to;
  std::string how{};  // the reading whose settings slice it (see BlockRead::read_by); "": the first
};

// What a recording's import knew of it that a close look needs.
struct PanelContext {
  double sample_rate = 0;
  SlicerSettings slicer;          // the first pass's
  bool inverted = false;          // its levels were stored upside down
  double short_half_cycle = 0;    // over the whole recording, in samples
  std::vector<SpeedPoint> speed;  // along it
};

// Reads the recording from `source` to the end of the last stretch, holding only the stretches,
// and fills one panel for each request, in the order given. The slicer is told what the source
// knows of its samples. Returns an empty string or why the
// recording could not be read.
std::string look_closer(const SampleSource& source, const PanelContext& context,
                        const std::vector<PanelRequest>& requests, std::vector<ScopePanel>& panels);

// The panel of one stretch of samples, `from` being the first one's place in the recording and
// `settle` how many samples at the start only steady the slicer and are not shown.
ScopePanel panel_of(std::vector<float> samples, std::uint64_t from, std::size_t settle,
                    const PanelContext& context, const PanelRequest& request);

}  // namespace r38::audio

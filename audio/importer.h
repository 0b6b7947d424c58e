// A recording to a tape image: levels from the slicer, the time scale from the signal's own
// half-cycles, polarity from which reading yields more complete files, then more good blocks.
#pragma once

#include <algorithm>
#include <array>
#include <cassert>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/level_slicer.h"
#include "audio/level_track.h"
#include "audio/recording.h"
#include "decode/image_reader.h"

namespace r38::audio {

enum class Polarity { NORMAL, INVERTED, AUTO };

struct ImportSettings {
  SlicerSettings slicer;
  Polarity polarity = Polarity::AUTO;
  // The most samples held at once (0: IMPORT_WINDOW_SAMPLES). Only tests lower it.
  std::size_t window_samples = 0;
  // The most runs a reading of a window holds (0: 131,072); a reading that slices into more
  // stops there, and the window with it. Only tests lower it.
  std::size_t window_runs = 0;
  // Whether ImportResult::level is filled.
  bool track_level = false;
  // The most settled blocks ImportResult::blocks holds in memory; beyond, they wait in a
  // temporary file (see BlockList). Commands that walk the blocks once or twice set it;
  // UNLIMITED keeps them all in memory.
  std::size_t settled_in_memory = std::numeric_limits<std::size_t>::max();
  // Whether a block that failed in every reading is repaired where one or two of its least
  // certain decisions, turned, make it whole and nothing else does (see audio/repair.h). A
  // repaired block is uncertain, never good.
  bool repair = false;
};

// What the commands that read an import's blocks in order keep in memory of them.
inline constexpr std::size_t SETTLED_BLOCKS_IN_MEMORY = 4096;

// A recording is read in windows of at most this many samples, each read on by the next from
// where its last good block ends, so that memory does not grow with the recording's length:
// 8 MiB of samples, 47 seconds at 44,100 Hz.
inline constexpr std::size_t IMPORT_WINDOW_SAMPLES = std::size_t{1} << 21;

// The speed of the tape at one point of the recording.
struct SpeedPoint {
  double sample;            // position in the recording
  double short_half_cycle;  // in samples
};

// Why a block that passed its checksum is not trusted (BlockRead::doubt); doubt_text() words it.
enum class Doubt : std::uint8_t {
  NONE,
  // A decision in it was a close call that no other reading confirmed.
  CLOSE_CALL,
  // It was read only where two windows met, and never weighed.
  AT_SEAM,
  // It is one of two like blocks, one of them an echo: in a row (headers or end blocks), or
  // close together with other blocks between them (data blocks).
  TWIN_IN_A_ROW,
  TWIN_CLOSE,
  // It is a weaker copy of the block at BlockRead::copy_of, which is good or damaged.
  COPY_OF_GOOD,
  COPY_OF_DAMAGED,
  // It is much weaker than the blocks on either side.
  MUCH_WEAKER,
  // It failed in every reading and was repaired (BlockRead::changed).
  REPAIRED,
};

// The most decisions a repair turns.
inline constexpr int MOST_DECISIONS_TURNED = 2;

// A block as the import read it, and how. Small and trivially copyable: an import may read
// millions of them.
struct BlockRead {
  double sample = 0;      // where its sync mark begins in the recording
  double end_sample = 0;  // where its checksum ends
  // Where it lies in the image: the offset of the word in which its sync mark begins, and the
  // offset just past the word in which its checksum ends.
  std::uint64_t offset = 0;
  std::uint64_t end_offset = 0;
  int type = 0;          // the type byte as read
  bool damaged = false;  // its checksum failed in every pass
  // Which pass read it: "first pass", or the name of the other settings that read it when the
  // first pass could not. Always one of the import's own names, which live as long as the
  // program.
  const char* read_by = "";
  // Its checksum passed, but the reading behind it is not trusted: a decision in it was a close
  // call that no other reading confirmed, or it is a weaker copy of a block next to it (an echo).
  // Its bytes are kept in the image as read; it counts neither among the good blocks nor the
  // damaged ones.
  bool uncertain = false;
  // Why it is uncertain; NONE when it is not.
  Doubt doubt = Doubt::NONE;
  // Of a copy (COPY_OF_GOOD, COPY_OF_DAMAGED): where the louder block it copies begins, in
  // samples.
  double copy_of = 0;
  // Of a repaired block: how many decisions were turned, and where the level change each one
  // moved lay, in samples after `sample`.
  std::uint8_t changed = 0;
  std::array<float, MOST_DECISIONS_TURNED> changed_at{};
};

// The blocks of an import, in order. Those no later reading can change any more (settled) may
// wait in an unnamed temporary file in $TMPDIR once more than a batch of them is held, so that a
// recording of millions of blocks holds no more of them than a batch or two; the rest, still
// open, stay in memory. A list that was never told to spool keeps every block in memory and is
// a plain sequence.
class BlockList {
 public:
  static constexpr std::size_t UNLIMITED = std::numeric_limits<std::size_t>::max();

  // Keeps up to `in_memory` settled blocks in memory before they go to the temporary file;
  // UNLIMITED keeps them all.
  BlockList() = default;
  explicit BlockList(std::size_t in_memory) : limit_(in_memory) {}
  BlockList(BlockList&&) noexcept = default;
  BlockList& operator=(BlockList&&) noexcept = default;

  // A list of the same blocks as `blocks`, all in memory.
  BlockList(std::initializer_list<BlockRead> blocks) : limit_(UNLIMITED), memory_(blocks) {}

  std::size_t size() const { return spilled_ + memory_.size(); }
  bool empty() const { return size() == 0; }
  std::size_t limit() const { return limit_; }

  void push_back(const BlockRead& block) { memory_.push_back(block); }

  // Block `n` as read, wherever it waits. A block that could not be read back from the
  // temporary file reads as a default one, and read_failed() says so.
  BlockRead get(std::size_t n) const;
  BlockRead operator[](std::size_t n) const { return get(n); }
  // Block `n`, to be changed: one held in memory (not settled into the file).
  BlockRead& operator[](std::size_t n) {
    assert(held(n));
    return memory_[n - spilled_];
  }
  // Whether block `n` is held in memory and so may still be changed.
  bool held(std::size_t n) const { return n >= spilled_ && n < size(); }

  // The number of the first block for which `pred` (true of a first part of the list, false of
  // the rest) is false; like std::partition_point, but reading no more than a batch back.
  template <typename Pred>
  std::size_t partition_point(Pred pred) const {
    std::size_t low = 0, high = size();
    if (!firsts_.empty()) {
      // The first block of every batch in the file narrows it to a batch, or the memory.
      const auto batch = static_cast<std::size_t>(
          std::partition_point(firsts_.begin(), firsts_.end(), pred) - firsts_.begin());
      if (batch > 0) low = (batch - 1) * BATCH;
      if (batch < firsts_.size()) high = batch * BATCH;
    }
    while (low < high) {
      const std::size_t middle = low + (high - low) / 2;
      if (pred(get(middle))) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    return low;
  }

  // The blocks before block `n` will not change any more: they may go to the temporary file.
  void settle(std::size_t n);

  // Whether a block could not be written to or read back from the temporary file.
  bool read_failed() const { return failed_; }

  // Reads the blocks in order; each is a value, not a reference into the list.
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = BlockRead;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = BlockRead;

    const_iterator() = default;
    const_iterator(const BlockList* list, std::size_t n) : list_(list), n_(n) {}
    BlockRead operator*() const { return list_->get(n_); }
    BlockRead operator[](difference_type d) const { return list_->get(at(d)); }
    const_iterator& operator++() { return ++n_, *this; }
    const_iterator operator++(int) { return {list_, n_++}; }
    const_iterator& operator--() { return --n_, *this; }
    const_iterator operator--(int) { return {list_, n_--}; }
    const_iterator& operator+=(difference_type d) { return n_ = at(d), *this; }
    const_iterator& operator-=(difference_type d) { return n_ = at(-d), *this; }
    const_iterator operator+(difference_type d) const { return {list_, at(d)}; }
    const_iterator operator-(difference_type d) const { return {list_, at(-d)}; }
    friend const_iterator operator+(difference_type d, const const_iterator& i) { return i + d; }
    difference_type operator-(const const_iterator& other) const {
      return static_cast<difference_type>(n_) - static_cast<difference_type>(other.n_);
    }
    auto operator<=>(const const_iterator& other) const { return n_ <=> other.n_; }
    bool operator==(const const_iterator& other) const { return n_ == other.n_; }
    // The block's number in the list.
    std::size_t index() const { return n_; }

   private:
    std::size_t at(difference_type d) const {
      return static_cast<std::size_t>(static_cast<difference_type>(n_) + d);
    }
    const BlockList* list_ = nullptr;
    std::size_t n_ = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

 private:
  static constexpr std::size_t BATCH = 4096;  // blocks read back from the file at once
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };

  std::size_t limit_ = UNLIMITED;
  std::size_t spilled_ = 0;        // blocks in the file, which come before those in memory
  std::vector<BlockRead> memory_;  // the blocks from spilled_ on
  std::vector<BlockRead> firsts_;  // the first block of each batch in the file
  std::unique_ptr<std::FILE, Closer> file_;
  mutable bool failed_ = false;
  // The batch of the file read last, from block cache_first_ on.
  mutable std::vector<BlockRead> cache_;
  mutable std::size_t cache_first_ = 0;
};

// Why `block` is uncertain, in words (empty when it is not), for a recording of `sample_rate`.
std::string doubt_text(const BlockRead& block, double sample_rate);

// Something the signal showed where it read badly, as measured; the command line words it.
struct ImportFinding {
  enum class Kind {
    // The level fell far below its usual height `count` times, by up to `depth_db`; the first
    // few of them begin at `seconds`.
    LEVEL_DROPS,
    // `between` of the `in_clusters` half-cycles written lay between the short and the long
    // cluster.
    OVERLAPPING_CLUSTERS,
    // The speed estimate wandered from `slowest_baud` to `fastest_baud`.
    UNSTEADY_SPEED,
    // Half-cycles of a tape signal, but no block's sync mark among them.
    NO_SYNC_MARK,
  };
  Kind kind;
  std::size_t count = 0;
  double depth_db = 0;
  std::vector<double> seconds{};
  std::uint64_t between = 0;
  std::uint64_t in_clusters = 0;
  double slowest_baud = 0;
  double fastest_baud = 0;
};

// Whether a good block was read only by a later reading with other settings, the first one
// having failed there.
bool recovered(const BlockRead& block);

// The slicer's settings of the reading named `read_by` (see BlockRead::read_by) where a short
// half-cycle lasts `unit` samples, `first` being the first pass's; `snapped` is told whether that
// reading also made every half-cycle exactly a short or a long one.
SlicerSettings reading_settings(std::string_view read_by, const SlicerSettings& first, double unit,
                                bool& snapped);

struct ImportResult {
  // The image, when imported with import_recording(); import_stream() hands it to its sink.
  std::vector<std::uint8_t> image;
  double sample_rate = 0;
  std::uint64_t samples = 0;      // the recording's length
  double short_half_cycle = 0;    // over the whole recording, in samples
  std::vector<SpeedPoint> speed;  // along the recording, a few points a second
  bool inverted = false;          // levels were stored inverted
  int good_blocks = 0;
  int damaged_blocks = 0;
  int uncertain_blocks = 0;  // passed their checksum on too little evidence (see BlockRead)
  BlockList blocks;          // every block of the image, in order
  int recovered_blocks = 0;  // good blocks that only a later pass read
  int repaired_blocks = 0;   // uncertain blocks repaired (ImportSettings::repair)
  // Lead-ins followed by data-like signal where no block's sync mark was read: blocks lost
  // without even a checksum error (a damaged block can swallow the next one's sync mark).
  std::vector<double> lost_blocks;  // where each lead-in ends, in samples
  // What the signal showed where it read badly: level drops, overlapping clusters, an unsteady
  // speed. Empty when every block read well.
  std::vector<ImportFinding> findings;
  // The recording's level along its length, when ImportSettings::track_level asks for it.
  std::vector<LevelPoint> level;
  // The recording was read, but no tape signal was found in it: no image was made (see
  // NO_TAPE_SIGNAL_IN_RECORDING).
  bool no_tape_signal = false;

  // The recording's sample at which the image word at `offset` begins, as far as the blocks
  // tell: exact for the first word of a block and the word after its checksum, otherwise that
  // of the nearest such word before it.
  double sample_at(std::uint64_t offset) const;
};

// Why a command's report of an import is not to be trusted: its blocks could not be read back.
inline constexpr char BLOCKS_NOT_READ_BACK[] =
    "cannot read back the import's blocks from their temporary file";

// Why import_stream() made no image of a recording it could read.
inline constexpr char NO_TAPE_SIGNAL_IN_RECORDING[] = "no tape signal found in the recording";

// Takes the image's next bytes, in order. Returns an empty string, or why they could not be
// written.
using ImageSink = std::function<std::string(std::span<const std::uint8_t> bytes)>;

// The short half-cycle is written as 14 counts and the long one as 28, so the image reads with
// the standard bit decision. Where a stretch between two good blocks holds a damaged block or
// signal that no block was read from, it is read again with other slicer settings (lower
// thresholds, a slower envelope, more smoothing, bare zero crossings), and the reading that
// yields the most good blocks there replaces the first.
//
// The recording is read from `source` once, in windows (see IMPORT_WINDOW_SAMPLES), and the image
// is written to `sink` as it is made; `total` is the recording's length in samples when known
// (0 otherwise), for the progress shown. Returns an empty string, or why no image could be made;
// the sink is given nothing when no tape signal is found.
std::string import_stream(const SampleSource& source, double sample_rate, std::uint64_t total,
                          const ImportSettings& settings, const ImageSink& sink,
                          ImportResult& result, const ProgressFn& progress = {});

// The same for a recording held in memory; the image goes to result.image.
std::string import_recording(const Recording& recording, const ImportSettings& settings,
                             ImportResult& result, const ProgressFn& progress = {});

// Holds the import's account of its blocks against the image it wrote, read from its first
// byte: a block is as the image holds it. A block that a window read but the image does not hold
// (where one window meets the next) counts as lost, so that no block goes missing unreported.
// import_recording() does this itself; a caller of import_stream() does it with the image the
// sink was given.
void reconcile_blocks(ImportResult& result, ImageReader& image);

}  // namespace r38::audio

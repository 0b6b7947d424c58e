// The import from the top: each window of the recording is read, read again where it read badly,
// its blocks weighed, and what it holds up to where it stops written to the image. The rooms it
// calls on: import_reading.h (windows and readings), import_words.h (runs to words),
// rereading.h, block_trust.h, lost_blocks.h, import_findings.h, image_output.h, and speed.h for
// the time scale.
#include "audio/importer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <tuple>

#include "audio/block_survey.h"
#include "audio/block_trust.h"
#include "audio/image_output.h"
#include "audio/import_findings.h"
#include "audio/import_reading.h"
#include "audio/import_words.h"
#include "audio/lost_blocks.h"
#include "audio/repair.h"
#include "audio/rereading.h"
#include "audio/speed.h"
#include "decode/decision_margins.h"
#include "extract/phase_choice.h"

namespace r38::audio {
namespace {

using namespace importing;

constexpr double SPEED_POINTS_PER_SECOND = 4;
// The smallest share of a window written before the next one begins, and the least part of it
// left to the next: more than the longest block, so that a block cut by the window's end is read
// again whole.
constexpr double LEAST_ADVANCE = 0.25;
// Samples read before a window's own part, so that the slicer has settled there.
constexpr double PRE_ROLL_SECONDS = 0.1;
// The most runs a window holds: a signal that changes level at every sample ends its windows
// early rather than fill memory.
constexpr std::size_t MAX_WINDOW_RUNS = std::size_t{1} << 17;
// Speed points are thinned to every other one when there are this many.
constexpr std::size_t MAX_SPEED_POINTS = std::size_t{1} << 16;
// Runs in their clusters that make a window's reading a tape signal.
constexpr std::size_t SIGNAL_RUNS = 64;

// Where a window stops writing, and how far stretches read again may reach past it.
struct Cut {
  double at;
  double limit;
};

// What the steps of reading one window share.
struct WindowRead {
  const Window& window;
  bool last;              // the window ends with the recording
  double window_end = 0;  // where its runs end
  double unit = 0;        // the short half-cycle in force, in samples
  bool signal = false;    // the window holds a tape signal
  std::size_t in_clusters = 0;
  Reading reading{};
  bool inverted = false;                 // the stored orientation: ImportResult::inverted
  double counts = 0;                     // where the image written so far ends, in counts
  WindowImage image{};                   // of `reading`, from `counts` on, stored orientation
  std::vector<BlockSite> sites{};        // of `image`
  const char* whole_pass = FIRST_PASS;   // the reading of the whole window that was kept
  std::vector<double> first_lost{};      // lost blocks of the first reading
  std::vector<double> heard_lead_ins{};  // lead-ins the whole window read again hears
  std::vector<Replaced> replaced{};      // stretches read again
  std::vector<Repair> repairs{};         // blocks repaired, in order
  Cut cut{0, 0};
  std::size_t to = 0;  // the runs written
  double cut_at = 0;   // where the next window's own part begins
};

// A window's blocks as it writes them, with the runs of each one's sync mark and checksum end.
struct WindowBlocks {
  std::vector<BlockRead> blocks;
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  std::vector<BlockSite> sites;  // each as the window's image holds it
};

class Importer {
 public:
  Importer(double sample_rate, const ImportSettings& settings, const ImageSink& sink,
           ImportResult& result)
      : settings_(settings),
        window_runs_(settings.window_runs > 0 ? settings.window_runs : MAX_WINDOW_RUNS),
        result_(result),
        output_(sink, settings.polarity),
        drops_(sample_rate),
        level_(sample_rate),
        speed_step_(sample_rate / SPEED_POINTS_PER_SECOND),
        echoes_(sample_rate) {
    result_ = ImportResult{};
    result_.blocks = BlockList(settings.settled_in_memory);
    result_.sample_rate = sample_rate;
    result_.inverted = settings.polarity == Polarity::INVERTED;
  }

  // Reads `window` from where the last one stopped writing; `last` when it ends with the
  // recording. Returns the first sample the next window needs.
  std::uint64_t read(const Window& window, bool last);
  // Ends the image at the recording's end, `total` samples. Returns an empty string or why no
  // image could be made.
  std::string finish(std::uint64_t total);
  // Whether the last window read reached the recording's end.
  bool finished() const { return finished_; }

 private:
  // The steps of read(), in order.
  void first_reading(WindowRead& w);
  std::uint64_t hold_unscaled(WindowRead& w);
  void take_scale(double unit);
  void decide_polarity(WindowRead& w);
  void first_look(WindowRead& w);
  void read_whole_again(WindowRead& w, const BlockTally& plain, double cut);
  void read_stretches_again(WindowRead& w);
  void repair_blocks(WindowRead& w);
  WindowBlocks blocks_written(const WindowRead& w);
  void weigh_blocks(const WindowRead& w, WindowBlocks& found);
  void write(const WindowRead& w, const WindowBlocks& found);
  void account_lost(const WindowRead& w, const std::vector<BlockRead>& blocks);
  std::uint64_t next_window(const WindowRead& w, double cut);

  // Where the window `w` may stop writing, given its blocks `sites`: where the checksum of its
  // last good block ends, leaving the next window room for a whole block; failing that, where
  // the lead-in of its last block begins, or where its last damaged block ends. `seam_room`
  // keeps room after the cut for the runs after a stretch's seam.
  Cut choose_cut(const WindowRead& w, const std::vector<BlockSite>& sites, bool seam_room) const;
  // The runs of `runs` from where this window's own part begins, lined up with what was written.
  void line_up(std::vector<Run>& runs) const;
  void feed_samples(const Window& window, double to);
  void add_speed_points(const WindowRead& w, const std::vector<BlockRead>& blocks);

  const ImportSettings& settings_;
  const std::size_t window_runs_;  // the most runs a reading of a window holds
  ImportResult& result_;
  ImageOutput output_;
  LevelDrops drops_;
  LevelTrack level_;
  ClusterFindings clusters_;
  double unit_ = 0;  // the tape's short half-cycle, once a block was found
  // The short half-cycle of the first window whose blocks only a whole reading found, while no
  // window's first reading found one.
  double whole_read_unit_ = 0;
  bool scaled_ = false;   // whether any window has shown a time scale
  double last_unit_ = 0;  // the last window's
  // The short half-cycle's sum and weight over the windows with a tape signal, from the first
  // that holds a block on and, for a recording without any, before.
  std::pair<double, double> tape_unit_{0, 0}, noise_unit_{0, 0};
  // Runs read before any tape signal gave the time scale.
  std::vector<Run> unscaled_;
  // Where the written runs end, the level of the run that comes next there (-1: none written
  // yet), and where the next window's own runs begin (later than `written_to_` after silence).
  double written_to_ = 0;
  int next_level_ = -1;
  double next_from_ = 0;
  std::uint64_t samples_fed_ = 0;  // samples the level measures have seen
  double speed_step_;
  double next_speed_point_ = 0;
  bool any_run_ = false;
  bool finished_ = false;
  Echoes echoes_;
};

std::uint64_t Importer::read(const Window& window, bool last) {
  WindowRead w{.window = window, .last = last};
  first_reading(w);
  if (w.unit == 0) return hold_unscaled(w);
  take_scale(w.unit);
  w.reading.short_half_cycle = track_short_half_cycle(lengths_of(w.reading.runs), w.unit);
  decide_polarity(w);
  first_look(w);
  read_stretches_again(w);
  repair_blocks(w);
  WindowBlocks found = blocks_written(w);
  weigh_blocks(w, found);
  write(w, found);
  account_lost(w, found.blocks);
  if (w.to < w.reading.runs.size()) next_level_ = w.reading.runs[w.to].level;
  written_to_ = w.cut_at;
  next_from_ = w.cut_at;
  feed_samples(window, w.last ? w.window_end : w.cut_at);
  return next_window(w, w.cut_at);
}

// The window sliced with the speed known: its runs lined up with what was written, the short
// half-cycle in force, and whether it holds a tape signal.
void Importer::first_reading(WindowRead& w) {
  const Window& window = w.window;
  const std::size_t n = window.samples.size();
  const auto own = static_cast<std::size_t>(
      std::clamp(next_from_ - static_cast<double>(window.first), 0.0, static_cast<double>(n)));
  // The speed, for the settings of the reading that counts: the tape's, once known; otherwise
  // from a first reading of this window.
  double unit = unit_;
  if (unit == 0) {
    unit = find_tape_half_cycle(
        first_lengths(window.samples, window.sample_rate, own, settings_.slicer, window_runs_));
  }
  // Knowing the speed, slice again through a moving average about half a short half-cycle long:
  // it passes the tape's cycles and their first harmonics and takes out most of the hiss above.
  // The envelope now falls within a short half-cycle, so that the thresholds follow a dropout or
  // a recorder's gain control down within a cycle or two instead of losing the bits under them.
  SlicerSettings smoothed = settings_.slicer;
  if (const auto half = static_cast<std::size_t>(unit / 4); half >= 1) {
    smoothed.smoothing = half;
    smoothed.release = unit;
  }
  smoothed.max_runs = window_runs_;
  w.reading.runs = slice(window, 0, n, smoothed);
  // A window that ended its slicing early ends with its last run.
  w.window_end = window.end();
  if (w.reading.runs.size() == window_runs_) {
    w.window_end = w.reading.runs.back().start + w.reading.runs.back().length;
    w.last = false;
  }
  finished_ = w.last;
  line_up(w.reading.runs);
  const std::vector<double> lengths = lengths_of(w.reading.runs);
  // A tape signal has hundreds of cycles in each block's lead-in alone. Once the tape's speed is
  // known, each window's is looked for near it, so that a window of pause and noise cannot
  // pull it elsewhere.
  //
  // Before that, this window's own estimate stands, unless a window before it whose blocks only a
  // whole reading read puts the speed more than a quarter away: a band limit far below the short
  // cycles leaves a first reading little but the long half-cycles, which it takes for short ones.
  unit = unit_ > 0 ? short_half_cycle_near(lengths, unit_) : find_tape_half_cycle(lengths);
  if (unit_ == 0 && whole_read_unit_ > 0 &&
      !(std::abs(unit - whole_read_unit_) < CLUSTER_REACH * whole_read_unit_))
    unit = short_half_cycle_near(lengths, whole_read_unit_);
  for (double length : lengths) w.in_clusters += length < OUTLIER_FACTOR * unit;
  w.signal = unit > 0 && w.in_clusters >= SIGNAL_RUNS;
  if (!w.signal) unit = unit_ > 0 ? unit_ : last_unit_;
  w.unit = unit;
}

// No time scale yet: the runs are held until a tape signal gives one.
std::uint64_t Importer::hold_unscaled(WindowRead& w) {
  const std::vector<Run>& runs = w.reading.runs;
  const double cut =
      w.last ? w.window_end : w.window_end - LEAST_ADVANCE * (w.window_end - next_from_);
  const std::size_t to = w.last ? runs.size() : run_at(runs, cut);
  unscaled_.insert(unscaled_.end(), runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(to));
  if (to > 0) {
    any_run_ = true;
    written_to_ = runs[to - 1].start + runs[to - 1].length;
  }
  if (to < runs.size()) {
    next_level_ = runs[to].level;
    written_to_ = runs[to].start;
  }
  feed_samples(w.window, w.last ? w.window_end : cut);
  return next_window(w, to < runs.size() ? runs[to].start : cut);
}

// The first window with a time scale writes the runs held before it.
void Importer::take_scale(double unit) {
  last_unit_ = unit;
  if (scaled_) return;
  scaled_ = true;
  for (const Run& run : unscaled_) output_.add(run, static_cast<float>(unit));
  unscaled_ = {};
  clusters_.slowest = clusters_.fastest = static_cast<float>(unit);
}

// The window's image; where the polarity is undecided and the first blocks are heard, it is
// decided by the rule every command chooses a phase by: more complete files, then more good
// blocks. Stored inverted, so that the image reads with the normal phase.
void Importer::decide_polarity(WindowRead& w) {
  w.counts = output_.counts();
  w.inverted = result_.inverted;
  w.image = write_words(w.reading, w.inverted, w.counts);
  if (output_.decided() || (survey_blocks(w.image.image, PHASE_NORMAL).empty() &&
                            survey_blocks(w.image.image, PHASE_REVERSE).empty()))
    return;
  w.inverted = choose_phase(w.image.image) == PHASE_REVERSE;
  result_.inverted = w.inverted;
  output_.decide(w.inverted);
  if (w.inverted) w.image = write_words(w.reading, w.inverted, w.counts);
}

// The blocks of the first reading, the tape's speed once a block is heard, and the whole window
// read again where the first reading lost or damaged too many blocks.
void Importer::first_look(WindowRead& w) {
  w.sites = survey_blocks(w.image.image, PHASE_NORMAL);
  const double cut = choose_cut(w, w.sites, false).at;
  // The tape's speed is taken from the first window that holds a block: before it, pause and
  // leader noise slice into runs whose clusters may lie anywhere.
  if (unit_ == 0 && !w.sites.empty()) unit_ = w.unit;
  if (w.signal) {
    auto& [sum, weight] = unit_ > 0 ? tape_unit_ : noise_unit_;
    sum += w.unit * static_cast<double>(w.in_clusters);
    weight += static_cast<double>(w.in_clusters);
  }
  // Only what this window writes counts: a block cut by its end is read whole by the next.
  std::vector<BlockRead> first_blocks;
  BlockTally plain;
  for (const BlockSite& site : w.sites) {
    const double at = sample_of_word(w.image, word_index(site.offset));
    if (at >= cut) break;
    first_blocks.push_back(
        {.sample = at, .type = site.type, .damaged = site.damaged, .read_by = FIRST_PASS});
    (site.damaged ? plain.damaged : plain.good)++;
  }
  w.first_lost = find_lost_blocks(w.reading, first_blocks);
  read_whole_again(w, plain, cut);
  if (w.whole_pass != FIRST_PASS) w.sites = survey_blocks(w.image.image, PHASE_NORMAL);
  if (unit_ == 0 && whole_read_unit_ == 0 && !w.sites.empty()) whole_read_unit_ = w.unit;
}

// A dull recording (worn head, tape played through a low-pass) leaves the short half-cycles
// after a long one too weak to cross zero, and a block's sync mark is lost without a checksum
// error. Where blocks are lost or damaged, the whole window is sliced again with the short
// cycles lifted, and that reading (or the first with its half-cycles snapped) replaces the first
// where it holds more good blocks.
void Importer::read_whole_again(WindowRead& w, const BlockTally& plain, double cut) {
  std::size_t lost = 0;
  for (double at : w.first_lost) lost += at < cut;
  const bool blockless = plain.good + plain.damaged == 0;
  const std::size_t long_half_cycles =
      blockless ? long_runs(w.reading, 0, w.reading.runs.size()) : 0;
  if (!worth_reading_whole_again(plain, lost, long_half_cycles)) return;
  WholeReadingChoice choice(w.reading, plain, w.inverted, w.unit);
  for (const WholeReading& whole : WHOLE_READINGS) {
    SlicerSettings lifted = whole_reading_settings(settings_.slicer, w.unit, whole);
    lifted.max_runs = window_runs_;
    Reading emphasised;
    emphasised.runs = slice(w.window, 0, w.window.samples.size(), lifted);
    line_up(emphasised.runs);
    emphasised.short_half_cycle =
        track_short_half_cycle(lengths_of(emphasised.runs), static_cast<float>(w.unit));
    // Lead-ins the lifted reading hears, which the first may not: a block after one that no
    // reading kept is lost, and said so.
    for (double at : find_lost_blocks(emphasised, {})) w.heard_lead_ins.push_back(at);
    choice.weigh(std::move(emphasised), whole.name, whole.only_for_more_good);
  }
  w.whole_pass = choice.finish(w.reading);
  if (w.whole_pass == FIRST_PASS) return;
  // A reading that slices into more runs than a window holds stops early, as the first does:
  // the window then ends with its last run, and what lies after is read by the next window.
  if (w.reading.runs.size() == window_runs_) {
    const Run& end = w.reading.runs.back();
    w.window_end = std::min(w.window_end, end.start + end.length);
    w.last = false;
    finished_ = false;
  }
  w.image = write_words(w.reading, w.inverted, w.counts);
}

// Stretches that read badly, read again; those that reach past where the window may stop are
// left to the next window. Sets where the window stops.
void Importer::read_stretches_again(WindowRead& w) {
  w.cut = choose_cut(w, w.sites, false);
  std::vector<Stretch> stretches = stretches_to_retry(w.reading, w.image, w.sites);
  const auto before_limit = [&] {
    const std::size_t limit = run_at(w.reading.runs, w.cut.limit);
    std::erase_if(stretches, [&](const Stretch& s) { return s.last > limit; });
  };
  if (!w.last) {
    before_limit();
    // A stretch to read again wants room after its seam: the window then stops earlier.
    if (!stretches.empty()) {
      w.cut = choose_cut(w, w.sites, true);
      before_limit();
    }
  }
  w.replaced = reread_stretches(w.window, w.window_end, w.reading, stretches, w.inverted, w.unit);
  if (!w.replaced.empty()) {
    w.image = write_words(w.reading, w.inverted, w.counts);
    w.sites = survey_blocks(w.image.image, PHASE_NORMAL);
  }
  // The runs written by this window.
  w.to = w.last ? w.reading.runs.size() : run_at(w.reading.runs, w.cut.at);
  w.cut_at = w.to < w.reading.runs.size() ? w.reading.runs[w.to].start : w.window_end;
}

// Blocks written by this window that failed in every reading, repaired where asked and where a
// repair is unique; each must then read whole in the window's image too, or none is kept.
void Importer::repair_blocks(WindowRead& w) {
  if (!settings_.repair) return;
  std::vector<Decision> decisions;
  for (const BlockSite& site : w.sites) {
    const std::size_t sync_word = std::min(word_index(site.offset), w.image.word_run.size() - 1);
    if (w.image.word_run[sync_word] >= w.to) break;
    if (!site.damaged) continue;
    if (decisions.empty())
      decisions = bit_decisions(w.image.image, PHASE_NORMAL, word_counts(w.image, w.counts));
    if (auto repair =
            repair_block(w.reading, w.image, w.counts, decisions, site, w.inverted, w.unit))
      w.repairs.push_back(*repair);
  }
  if (w.repairs.empty()) return;
  const std::vector<Run> before = w.reading.runs;
  for (const Repair& repair : w.repairs) apply(w.reading, repair);
  WindowImage image = write_words(w.reading, w.inverted, w.counts);
  std::vector<BlockSite> sites = survey_blocks(image.image, PHASE_NORMAL);
  const bool whole = std::all_of(w.repairs.begin(), w.repairs.end(), [&](const Repair& repair) {
    return std::any_of(sites.begin(), sites.end(), [&](const BlockSite& site) {
      return !site.damaged &&
             std::abs(sample_of_word(image, word_index(site.offset)) - repair.sample) < w.unit;
    });
  });
  if (!whole || sites.size() != w.sites.size()) {
    w.reading.runs = before;
    w.repairs.clear();
    return;
  }
  w.image = std::move(image);
  w.sites = std::move(sites);
}

// The blocks among the runs the window writes, and which reading read each.
WindowBlocks Importer::blocks_written(const WindowRead& w) {
  WindowBlocks found;
  const WindowImage& image = w.image;
  for (const BlockSite& site : w.sites) {
    const std::size_t sync_word = std::min(word_index(site.offset), image.word_run.size() - 1);
    if (image.word_run[sync_word] >= w.to) break;
    const std::size_t end_word = std::min(word_index(site.end_offset), image.word_run.size() - 1);
    BlockRead block{.sample = sample_of_word(image, sync_word),
                    .end_sample = sample_of_word(image, end_word),
                    .type = site.type,
                    .damaged = site.damaged,
                    .read_by = w.whole_pass};
    for (const Replaced& r : w.replaced) {
      if (block.sample >= r.from && block.sample < r.to) block.read_by = r.how;
    }
    for (const Repair& repair : w.repairs) {
      if (block.damaged || std::abs(block.sample - repair.sample) >= w.unit) continue;
      block.doubt = Doubt::REPAIRED;
      block.changed = static_cast<std::uint8_t>(repair.changed);
      for (int i = 0; i < repair.changed; ++i) {
        const auto k = static_cast<std::size_t>(i);
        block.changed_at[k] = static_cast<float>(repair.at[k] - block.sample);
      }
    }
    found.blocks.push_back(block);
    found.sites.push_back(site);
    found.runs.emplace_back(image.word_run[sync_word],
                            image.word_run[end_word > 0 ? end_word - 1 : 0]);
  }
  return found;
}

// Good blocks read on close calls are confirmed by other readings or doubted; then every block
// is weighed for an echo.
void Importer::weigh_blocks(const WindowRead& w, WindowBlocks& found) {
  std::vector<BlockRead>& blocks = found.blocks;
  const std::vector<BlockContent> contents = read_blocks(w.image.image, PHASE_NORMAL);
  const auto content_at = [&](std::uint64_t offset) {
    return std::find_if(contents.begin(), contents.end(),
                        [&](const BlockContent& c) { return c.site.offset == offset; });
  };
  std::vector<Decision> decisions;  // the bit decisions of the window's image, once needed
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    if (blocks[b].damaged || blocks[b].doubt == Doubt::REPAIRED) continue;
    if (decisions.empty())
      decisions = bit_decisions(w.image.image, PHASE_NORMAL, word_counts(w.image, w.counts));
    BlockEvidence evidence = evidence_of(w.reading, w.image, decisions, found.sites[b]);
    if (trusted(evidence)) continue;
    const auto content = content_at(found.sites[b].offset);
    if (content == contents.end() ||
        !confirmed(w.window, w.window_end, w.reading, blocks[b], *content, std::move(evidence),
                   w.inverted, w.unit, settings_.slicer.hysteresis))
      blocks[b].doubt = Doubt::CLOSE_CALL;
  }
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const auto content = content_at(found.sites[b].offset);
    const double level = Echoes::level_of(w.window, blocks[b]);
    if (content != contents.end())
      echoes_.hear(blocks[b], level, *content, result_.blocks.size() + b, blocks, result_.blocks);
    echoes_.weigh(blocks[b], level, result_.blocks.size() + b, blocks, result_.blocks);
  }
  for (BlockRead& block : blocks) block.uncertain = block.uncertain || block.doubt != Doubt::NONE;
}

// Writes the runs the window writes to the image, and takes in its blocks.
void Importer::write(const WindowRead& w, const WindowBlocks& found) {
  const Reading& reading = w.reading;
  const WindowImage& words = w.image;
  // Each block's place in the image: the words its sync mark and its checksum's end fall in.
  struct Mark {
    std::size_t run;
    std::size_t block;  // in result_.blocks
    bool end;           // the checksum's end, not the sync mark
    bool operator<(const Mark& other) const {
      return std::tie(run, block, end) < std::tie(other.run, other.block, other.end);
    }
  };
  std::vector<Mark> marks;
  const std::size_t first_block = result_.blocks.size();
  for (const BlockRead& block : found.blocks) result_.blocks.push_back(block);
  for (std::size_t b = 0; b < found.blocks.size(); ++b) {
    marks.push_back({found.runs[b].first, first_block + b, false});
    marks.push_back({found.runs[b].second, first_block + b, true});
  }
  const auto place = [&](const Mark& mark, std::uint64_t offset) {
    BlockRead& block = result_.blocks[mark.block];
    (mark.end ? block.end_offset : block.offset) = offset;
  };
  // The window's image began with its first run, where the image goes on from the word it is
  // gathering. Where that word and the window's first are of other levels, the image writes
  // the one it gathers and then the window's words as they are, up to the one the last run
  // written is gathered into: those are taken whole, and only the runs of that last word are
  // added again, so that the next window goes on from it. Otherwise every run is added.
  const std::size_t to = w.to;
  const std::size_t last = to > 0 ? words.run_word[to - 1] : 0;
  std::size_t from = 0;
  if (last > 1 &&
      stored_level(reading.runs[words.word_run[1]].level, w.inverted) != output_.level()) {
    output_.flush();
    const std::uint64_t first_word = output_.words();  // where the window's word 1 goes
    for (const Mark& mark : marks)
      place(mark, IMAGE_DATA_OFFSET + 2 * (first_word + words.run_word[mark.run] - 1));
    marks.clear();
    from = words.word_run[last];
    const auto bytes = std::span(words.image).subspan(IMAGE_DATA_OFFSET + 2, 2 * (last - 1));
    output_.take_words(bytes, from > 0 ? words.run_end[from - 1] : output_.counts());
  }
  std::sort(marks.begin(), marks.end());
  std::size_t mark = 0;
  for (std::size_t i = from; i < to; ++i) {
    const std::uint64_t word = output_.add_until(reading.runs[i], words.run_end[i],
                                                 reading.short_half_cycle[i] / SHORT_HALF_CYCLE);
    for (; mark < marks.size() && marks[mark].run == i; ++mark)
      place(marks[mark], IMAGE_DATA_OFFSET + 2 * word);
  }
  for (std::size_t b = first_block; b < result_.blocks.size(); ++b) {
    BlockRead& block = result_.blocks[b];
    block.end_offset += 2;  // just past the checksum's word
    count_block(block, result_);
  }
  output_.pass();
  if (to > 0) any_run_ = true;
  clusters_.add(reading, 0, to);
  add_speed_points(w, found.blocks);
  result_.blocks.settle(echoes_.earliest_open(result_.blocks.size()));
}

// The speed along the tape, taken where blocks were read: in a pause, noise slices into runs
// of any length, and the estimate there says nothing about the tape. Until a block is read,
// from everywhere.
void Importer::add_speed_points(const WindowRead& w, const std::vector<BlockRead>& blocks) {
  std::size_t block = 0;
  for (std::size_t i = 0; i < w.to; ++i) {
    const double at = w.reading.runs[i].start;
    while (block < blocks.size() && blocks[block].end_sample < at) ++block;
    const bool in_block = block < blocks.size() && blocks[block].sample <= at;
    if (at < next_speed_point_ || (!result_.blocks.empty() && !in_block)) continue;
    result_.speed.push_back(SpeedPoint{at, w.reading.short_half_cycle[i]});
    next_speed_point_ = at + speed_step_;
    if (result_.speed.size() == MAX_SPEED_POINTS) {
      // However long the recording, the points stay few: every other one goes, and the rest
      // are twice as far apart.
      for (std::size_t p = 0; p < MAX_SPEED_POINTS / 2; ++p)
        result_.speed[p] = result_.speed[2 * p];
      result_.speed.resize(MAX_SPEED_POINTS / 2);
      speed_step_ *= 2;
    }
  }
}

// The blocks lost among the runs written: a reading left as it was loses the blocks it lost
// before.
void Importer::account_lost(const WindowRead& w, const std::vector<BlockRead>& blocks) {
  const bool unchanged = w.whole_pass == FIRST_PASS && w.replaced.empty();
  const std::vector<double> lost = lost_in_window(
      w.reading, blocks, unchanged ? w.first_lost : find_lost_blocks(w.reading, blocks),
      w.heard_lead_ins, w.to, w.unit);
  for (double at : lost) {
    if (at < w.cut_at) result_.lost_blocks.push_back(at);
  }
}

// Where the next window's own part begins is `cut`; it reads from a little before.
std::uint64_t Importer::next_window(const WindowRead& w, double cut) {
  next_from_ = cut;
  return static_cast<std::uint64_t>(
      std::max(static_cast<double>(w.window.first), cut - PRE_ROLL_SECONDS * result_.sample_rate));
}

// A block ends on a bit cell's edge, where a decoder that starts afresh reads what follows as the
// one that went through the block does, and a lead-in begins after a pause. The rest is read
// again with the next window. Stretches read again may reach to `limit`, past the good block, as
// they do everywhere else.
Cut Importer::choose_cut(const WindowRead& w, const std::vector<BlockSite>& sites,
                         bool seam_room) const {
  if (w.last) return Cut{w.window_end, w.window_end};
  const Reading& from = w.reading;
  const double settled =
      static_cast<double>(w.window.first) + PRE_ROLL_SECONDS * result_.sample_rate;
  const double begin = std::max(settled, from.runs.empty() ? next_from_ : from.runs.front().start);
  // Where a stretch is read again, the runs after its seam are tallied too, up to the longest
  // block: `seam_room` keeps that much of the window after the cut. Elsewhere a few cycles do.
  const double room = seam_room ? 1.5 * RUNS_AFTER_SEAM * w.unit : STRETCH_PAD * w.unit;
  const double highest = w.window_end - std::min(LEAST_ADVANCE * (w.window_end - begin), room);
  std::optional<Cut> good, damaged;
  for (const BlockSite& site : sites) {
    const std::size_t end_word = word_index(site.end_offset);
    const double end = sample_of_word(w.image, end_word);
    if (end <= begin || end > highest) continue;
    if (!site.damaged) {
      good = Cut{end, sample_of_word(w.image, end_word + AFTER_GOOD_WORDS)};
    } else {
      damaged = Cut{end, end};
    }
  }
  if (good) return *good;
  // No good block ends here: the start of the last lead-in, from which a decoder starting afresh
  // finds the block after it as well.
  if (const auto lead_in = last_lead_in_start(from, begin, highest)) return Cut{*lead_in, *lead_in};
  return damaged ? *damaged : Cut{highest, highest};
}

void Importer::line_up(std::vector<Run>& runs) const {
  if (next_level_ < 0 && !any_run_) {
    // Nothing written yet: the image begins where the slicer first made up its mind.
    runs.erase(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(run_at(runs, next_from_)));
    return;
  }
  // The run that the last window left for this one: of the same level, and within a short
  // half-cycle of where it began then; otherwise the first run after that place.
  const double near = last_unit_ > 0 ? last_unit_ : 1;
  std::size_t first = run_at(runs, next_from_ - near);
  std::size_t best = runs.size();
  for (std::size_t i = first; i < runs.size() && runs[i].start <= next_from_ + near; ++i) {
    if (runs[i].level != next_level_) continue;
    if (best == runs.size() ||
        std::abs(runs[i].start - next_from_) < std::abs(runs[best].start - next_from_))
      best = i;
  }
  first = best < runs.size() ? best : run_at(runs, next_from_);
  // The run must reach past where the written ones end.
  while (first < runs.size() && runs[first].start + runs[first].length <= written_to_) ++first;
  runs.erase(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(first));
  if (runs.empty()) return;
  // The written runs end at `written_to_`: the first run here begins there.
  runs.front().length += runs.front().start - written_to_;
  runs.front().start = written_to_;
}

void Importer::feed_samples(const Window& window, double to) {
  const auto end = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max(0.0, to)),
                                           window.first + window.samples.size());
  if (end <= samples_fed_) return;
  const auto part = window.samples.subspan(samples_fed_ - window.first, end - samples_fed_);
  drops_.add(part);
  if (settings_.track_level) level_.add(part);
  samples_fed_ = end;
}

std::string Importer::finish(std::uint64_t total) {
  result_.samples = total;
  echoes_.weigh_last(result_.blocks);
  if (!scaled_) {
    result_.no_tape_signal = true;
    return NO_TAPE_SIGNAL_IN_RECORDING;
  }
  const auto& [sum, weight] = tape_unit_.second > 0 ? tape_unit_ : noise_unit_;
  result_.short_half_cycle = weight > 0 ? sum / weight : unit_;
  if (std::string why = output_.finish(); !why.empty()) return why;
  if (settings_.track_level) result_.level = level_.points();
  if (result_.damaged_blocks > 0 || result_.good_blocks == 0 || !result_.lost_blocks.empty()) {
    if (auto drop = drops_.finding()) result_.findings.push_back(std::move(*drop));
    clusters_.say(result_.sample_rate, result_.findings);
    if (result_.good_blocks == 0 && result_.damaged_blocks == 0)
      result_.findings.push_back({.kind = ImportFinding::Kind::NO_SYNC_MARK});
  }
  return {};
}

}  // namespace

double ImportResult::sample_at(std::uint64_t offset) const {
  // The blocks are in image order: the last place known at or before the offset.
  const std::size_t after =
      blocks.partition_point([&](const BlockRead& block) { return block.offset <= offset; });
  if (after == 0) return 0;
  const BlockRead block = blocks.get(after - 1);
  return block.end_offset <= offset ? block.end_sample : block.sample;
}

std::string import_stream(const SampleSource& source, double sample_rate, std::uint64_t total,
                          const ImportSettings& settings, const ImageSink& sink,
                          ImportResult& result, const ProgressFn& progress) {
  if (!(sample_rate > 0)) return "the recording gives no sample rate";
  ImportSettings slicing = settings;
  slicing.slicer.whole_samples = source.whole_samples;
  Importer importer(sample_rate, slicing, sink, result);
  const std::size_t capacity = std::max<std::size_t>(
      1024, settings.window_samples > 0 ? settings.window_samples : IMPORT_WINDOW_SAMPLES);
  // Filled by the source before it is read: no need to clear it first.
  const std::unique_ptr<float[]> buffer(new float[capacity]);
  std::size_t held = 0;
  std::uint64_t first = 0;
  bool at_end = false;
  for (;;) {
    while (!at_end && held < capacity) {
      std::string why;
      const std::size_t n = source.read(std::span(buffer.get() + held, capacity - held), why);
      if (!why.empty()) return why;
      held += n;
      at_end = n == 0;
    }
    if (first == 0 && held == 0) return "the recording holds no samples";
    const std::span<const float> samples(buffer.get(), held);
    const std::uint64_t keep = importer.read(Window{samples, first, sample_rate}, at_end);
    if (at_end && importer.finished()) break;
    if (progress && total > 0) progress(std::min(1.0, static_cast<double>(keep) / total));
    // A window that wrote nothing would be read again as it is. Only a signal that changes
    // level more often than a window's runs can hold, for longer than the slicer needs to
    // settle, does that.
    const std::size_t drop = static_cast<std::size_t>(std::min<std::uint64_t>(keep - first, held));
    if (drop == 0) return "the recording changes level too often to be read";
    std::memmove(buffer.get(), buffer.get() + drop, (held - drop) * sizeof(float));
    held -= drop;
    first += drop;
  }
  const std::string why = importer.finish(first + held);
  if (progress) progress(1);
  return why;
}

std::string import_recording(const Recording& recording, const ImportSettings& settings,
                             ImportResult& result, const ProgressFn& progress) {
  std::size_t at = 0;
  const SampleSource source{[&](std::span<float> out, std::string&) {
    const std::size_t n = std::min(out.size(), recording.samples.size() - at);
    std::copy_n(recording.samples.begin() + static_cast<std::ptrdiff_t>(at), n, out.begin());
    at += n;
    return n;
  }};
  std::vector<std::uint8_t> image;
  const ImageSink sink = [&](std::span<const std::uint8_t> bytes) {
    image.insert(image.end(), bytes.begin(), bytes.end());
    return std::string();
  };
  std::string why = import_stream(source, recording.sample_rate, recording.samples.size(), settings,
                                  sink, result, progress);
  if (why.empty()) {
    result.image = std::move(image);
    ImageReader reader(result.image.data(), result.image.size());
    reconcile_blocks(result, reader);
  }
  return why;
}

}  // namespace r38::audio

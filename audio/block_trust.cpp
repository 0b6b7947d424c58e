#include "audio/block_trust.h"

#include <algorithm>
#include <cmath>

#include "audio/clock_time.h"
#include "audio/rereading.h"
#include "audio/speed.h"

namespace r38::audio::importing {
BlockEvidence evidence_of(const Reading& reading, const WindowImage& image,
                          std::span<const Decision> decisions, const BlockSite& site) {
  const auto last_word = image.word_run.size() - 1;
  BlockEvidence evidence =
      block_evidence(decisions, static_cast<std::uint32_t>(word_index(site.offset)),
                     static_cast<std::uint32_t>(std::min(word_index(site.end_offset), last_word)));
  for (std::size_t d = 0; d < evidence.margins.size(); ++d) {
    const std::size_t first = image.word_run[std::min<std::size_t>(evidence.edges[d], last_word)];
    const std::size_t end =
        d + 1 < evidence.edges.size()
            ? image.word_run[std::min<std::size_t>(evidence.edges[d + 1], last_word)]
            : first + 1;
    for (std::size_t i = first; i < end && i < reading.runs.size(); ++i) {
      if (reading.runs[i].snap_margin >= 0)
        evidence.margins[d] = std::min(evidence.margins[d], reading.runs[i].snap_margin);
    }
  }
  return evidence;
}

bool trusted(const BlockEvidence& evidence) {
  if (!evidence.framed || evidence.margins.empty()) return false;
  return std::count_if(evidence.margins.begin(), evidence.margins.end(),
                       [](float m) { return m < TRUSTED_MARGIN; }) <= 1;
}

bool confirmed(const Window& window, double window_end, const Reading& reading,
               const BlockRead& block, const BlockContent& content, BlockEvidence evidence,
               bool invert, double unit, double hysteresis) {
  const std::size_t sync = run_at(reading.runs, block.sample);
  const std::size_t last =
      std::min(reading.runs.size(), run_at(reading.runs, block.end_sample) + 8);
  if (sync < CHECK_LEAD_RUNS + 2 || sync >= last) return false;
  enum class Verdict { NOT_FOUND, SEEN, CONFIRMED, REFUTED };
  // Some reading read other bytes here that pass their checksum, framed.
  bool contradicted = false;
  // What another reading of the stretch says of the block. `own_edges`: it is the block's own
  // runs, timed or snapped otherwise, so that its edges are the same as this reading's.
  const auto weigh = [&](const Reading& again, bool own_edges) {
    const WindowImage words = write_words(again, 0, again.runs.size(), invert);
    std::vector<Decision> decisions;
    Verdict verdict = Verdict::NOT_FOUND;
    for (const BlockContent& other : read_blocks(words.image, PHASE_NORMAL)) {
      const double at = sample_of_word(words, word_index(other.site.offset));
      if (other.site.damaged || std::abs(at - block.sample) > 8 * unit) continue;
      verdict = Verdict::SEEN;
      if (decisions.empty())
        decisions = bit_decisions(words.image, PHASE_NORMAL, word_counts(words));
      const BlockEvidence seen = evidence_of(again, words, decisions, other.site);
      const bool same = other.site.type == content.site.type && other.data == content.data;
      // A clear reading of other bytes says this one is wrong.
      if (!same && trusted(seen)) return Verdict::REFUTED;
      contradicted = contradicted || (!same && seen.framed);
      // The same edges measured on another scale are no second reading: a close call that the
      // other scale moves clear of the point where the bit is sampled is moved there wrong or
      // right alike. Such a reading confirms the block only where it is clear by itself, as a
      // first reading would be, and only where no reading so far read other bytes that pass:
      // edges that a slip of the signal put in the wrong place read clear on any scale.
      if (own_edges) {
        if (same && trusted(seen) && !contradicted) return Verdict::CONFIRMED;
        continue;
      }
      // Agreeing readings make each decision as sure as the surest of them: where noise made a
      // decision a close call in one reading, it seldom does so at the same bit in another.
      if (same && seen.framed && seen.margins.size() == evidence.margins.size()) {
        for (std::size_t d = 0; d < seen.margins.size(); ++d)
          evidence.margins[d] = std::max(evidence.margins[d], seen.margins[d]);
        // Enough: a clear reading of other bytes among the rest could only be one that, at
        // some decision, is surer of the other way than this evidence is of this one.
        if (trusted(evidence)) return Verdict::CONFIRMED;
      }
    }
    return verdict;
  };
  // The block's own runs timed by its lead-in alone: where a band limit moved the half-cycles on
  // either side of every change between short and long ones, the estimate that follows every
  // run has moved with them, and the block's decisions with it.
  const auto weigh_timed = [&] {
    for (const std::size_t lead : CHECK_LEADS) {
      Reading timed = part_of(reading, sync - lead, last);
      double sum = 0;
      std::size_t shorts = 0;
      for (std::size_t i = 0; i < lead; ++i) {
        if (timed.runs[i].length >= SHORT_LONG_SPLIT * timed.short_half_cycle[i]) continue;
        sum += timed.runs[i].length;
        ++shorts;
      }
      if (shorts < ANCHOR_RUNS) break;
      timed.short_half_cycle = track_short_half_cycle(lengths_of(timed.runs), sum / shorts,
                                                      SPEED_SMOOTHING_RUNS, Tracking::LEAD_INS);
      const Verdict verdict = weigh(timed, true);
      if (verdict != Verdict::NOT_FOUND) return verdict;
    }
    return Verdict::NOT_FOUND;
  };
  // The readings that decide most unlike the decoder come first: snapped to short or long, each
  // half-cycle is judged on its own length, where the decoder judges a whole cycle.
  std::vector<Alternative> settings;
  for (const bool snapped : {true, false}) {
    if (!snapped) settings.push_back({"", hysteresis, 1, 0.25});
    for (const Alternative& alternative : ALTERNATIVES)
      if (alternative.snap == snapped) settings.push_back(alternative);
  }
  // Each setting in turn, timed as `tracking` says, until one decides.
  const auto weigh_settings = [&](Tracking tracking) {
    for (const Alternative& alternative : settings) {
      // The decoder pairs a lead-in's short cycles into 1 bits from where it starts, and a
      // pairing one cycle off misses the sync mark: the stretch begins at two places a cycle
      // apart.
      for (const std::size_t lead : CHECK_LEADS) {
        const Reading again = read_again(window, window_end, reading, Stretch{sync - lead, last},
                                         alternative, unit, tracking);
        if (again.runs.empty()) continue;
        const Verdict verdict = weigh(again, false);
        if (verdict == Verdict::CONFIRMED || verdict == Verdict::REFUTED) return verdict;
        if (verdict == Verdict::SEEN) break;
      }
    }
    return Verdict::NOT_FOUND;
  };
  // The block's own runs with every whole cycle snapped: a codec or an echo moves the edge
  // between a cycle's halves, and the bit decision with it, while the cycle keeps its length. It
  // reads nothing again, so it comes first.
  const auto weigh_cycles = [&] {
    for (const std::size_t lead : CHECK_LEADS) {
      Reading own = part_of(reading, sync - lead, last);
      if (!snap_cycles(own)) return Verdict::NOT_FOUND;
      const Verdict verdict = weigh(own, true);
      if (verdict != Verdict::NOT_FOUND) return verdict;
    }
    return Verdict::NOT_FOUND;
  };
  const auto decided = [](Verdict v) { return v == Verdict::CONFIRMED || v == Verdict::REFUTED; };
  // Its own whole cycles first, then every setting timed as the import times it; where none
  // decides, the block's own runs and then every setting again, timed by the block's lead-in
  // alone.
  Verdict verdict = weigh_cycles();
  if (!decided(verdict)) verdict = weigh_settings(Tracking::ALL_RUNS);
  if (!decided(verdict)) verdict = weigh_timed();
  if (!decided(verdict)) verdict = weigh_settings(Tracking::LEAD_INS);
  if (decided(verdict)) return verdict == Verdict::CONFIRMED;
  return trusted(evidence);
}

namespace {
// Whether a block's doubt makes it an echo (or one of two like blocks): not a neighbour.
bool is_echo(Doubt doubt) {
  return doubt != Doubt::NONE && doubt != Doubt::CLOSE_CALL;
}
}  // namespace

void Echoes::hear(BlockRead& block, double level, const BlockContent& content, std::size_t number,
                  std::vector<BlockRead>& window_blocks, BlockList& written) {
  const double reach = ECHO_SECONDS * sample_rate_;
  std::erase_if(heard_, [&](const Heard& h) { return h.sample < block.sample - reach; });
  const double length = block.end_sample - block.sample;
  const std::size_t first = written.size();
  // The last good block heard that is not an echo and not like this one: two like data blocks
  // with it between them are no run of a file's like blocks.
  std::optional<std::size_t> last_other;
  for (const Heard& e : heard_) {
    if (e.damaged || (e.type == content.site.type && e.data == content.data)) continue;
    if (!is_echo(e.number >= first ? window_blocks[e.number - first].doubt
                                   : written[e.number].doubt))
      last_other = e.number;
  }
  for (const Heard& h : heard_) {
    // A copy whose block failed there: of the same type and as long as a block of the same
    // bytes would be.
    if (h.damaged && block.damaged) continue;
    const bool like =
        h.type == content.site.type &&
        (h.damaged || block.damaged ? std::abs(h.length - length) <= LIKE_LENGTH * h.length
                                    : h.data == content.data);
    // Where one of the two failed, only the good one can be the echo.
    const bool block_weaker = level < h.level;
    if (!like || (h.damaged && !block_weaker) || (block.damaged && block_weaker)) continue;
    BlockRead& other = h.number >= first ? window_blocks[h.number - first] : written[h.number];
    const double apart =
        20 * std::log10((std::max(level, h.level) + 1e-12) / (std::min(level, h.level) + 1e-12));
    if (apart < ECHO_WEAKER_DB) {
      // No file holds two like headers or end blocks in a row, nothing between them but
      // echoes: one of them is an echo, and their levels do not tell which (the echo may lie
      // on a lead-in). Like data blocks with only like ones between are a file's (a run of
      // blank blocks, say); two with another good block between them are a block and its echo
      // among the echoes of its neighbours, or the same bytes saved twice within seconds,
      // which no tape needs.
      const bool framing = content.site.type == BLOCK_HEADER || content.site.type == BLOCK_END;
      bool in_a_row = true;
      for (std::size_t n = h.number + 1; n < number && in_a_row; ++n)
        in_a_row = is_echo(n >= first ? window_blocks[n - first].doubt : written[n].doubt);
      const bool other_between = last_other && *last_other > h.number;
      if (!h.damaged && !block.damaged && (framing ? in_a_row : other_between)) {
        for (BlockRead* twin : {&block, &other}) {
          twin->doubt = in_a_row ? Doubt::TWIN_IN_A_ROW : Doubt::TWIN_CLOSE;
          if (twin == &other && h.number < first) twin->uncertain = true;
        }
      }
      continue;
    }
    BlockRead& echo = block_weaker ? block : other;
    const BlockRead& loud = block_weaker ? other : block;
    echo.doubt = loud.damaged ? Doubt::COPY_OF_DAMAGED : Doubt::COPY_OF_GOOD;
    echo.copy_of = loud.sample;
    if (&echo == &other && h.number < first) {
      echo.uncertain = true;
    }
  }
  heard_.push_back({block.sample, level, content.site.type,
                    block.damaged ? std::vector<std::uint8_t>{} : content.data, number, length,
                    block.damaged});
}

void Echoes::weigh(const BlockRead& block, double level, std::size_t number,
                   std::vector<BlockRead>& window_blocks, BlockList& written) {
  // A block already known for an echo is no neighbour: the block before it is weighed against
  // the next one that is not (an echo of a lost block may follow one of another block).
  if (block.doubt != Doubt::NONE && block.doubt != Doubt::CLOSE_CALL) return;
  const std::size_t first = written.size();
  const auto at = [&](std::size_t n) -> BlockRead& {
    return n >= first ? window_blocks[n - first] : written[n];
  };
  if (middle_) {
    judge(at(middle_->number), level);
    // A block already known for an echo is no neighbour to weigh the next one against.
    const Doubt doubt = at(middle_->number).doubt;
    if (doubt == Doubt::NONE || doubt == Doubt::CLOSE_CALL) before_ = middle_;
  }
  middle_ = Weighed{number, level, !block.damaged};
  weigh_alone(level, number, block, at);
}

void Echoes::weigh_last(BlockList& written) {
  if (middle_ && middle_->number < written.size()) judge(written[middle_->number], INFINITY);
  middle_.reset();
  // A weak block after the last clean one has no loud neighbour after it; a missing one counts
  // as loud.
  if (alone_.size() == 1 && alone_.front().number < written.size())
    mark(written[alone_.front().number]);
  alone_.clear();
}

std::size_t Echoes::earliest_open(std::size_t next) const {
  std::size_t first = next;
  for (const Heard& h : heard_) first = std::min(first, h.number);
  for (const Weighed& w : alone_) first = std::min(first, w.number);
  for (const auto& w : {before_, middle_})
    if (w) first = std::min(first, w->number);
  return first;
}

void Echoes::weigh_alone(double level, std::size_t number, const BlockRead& block,
                         const std::function<BlockRead&(std::size_t)>& at) {
  if (block.damaged || block.doubt != Doubt::NONE) return;
  const double weaker = std::pow(10.0, ALONE_WEAKER_DB / 20);
  if (clean_level_ && level * weaker < *clean_level_) {
    alone_.push_back({number, level, true});
    if (alone_.size() < 2) return;
  } else {
    for (const Weighed& w : alone_)
      if (w.level * weaker < level) mark(at(w.number));
  }
  alone_.clear();
  clean_level_ = level;
}

void Echoes::judge(BlockRead& block, double after) {
  const double weaker = std::pow(10.0, ECHO_WEAKER_DB / 20);
  if (!before_ || !middle_->good || !(middle_->level * weaker < before_->level) ||
      !(middle_->level * weaker < after))
    return;
  mark(block);
}

void Echoes::mark(BlockRead& block) {
  if (block.doubt == Doubt::NONE) block.doubt = Doubt::MUCH_WEAKER;
  block.uncertain = true;
}

double Echoes::level_of(const Window& window, const BlockRead& block) {
  const auto first = static_cast<double>(window.first);
  const auto from = static_cast<std::size_t>(
      std::clamp(block.sample - first, 0.0, static_cast<double>(window.samples.size())));
  const auto to =
      static_cast<std::size_t>(std::clamp(block.end_sample - first, static_cast<double>(from),
                                          static_cast<double>(window.samples.size())));
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += double{window.samples[i]} * window.samples[i];
  return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0;
}

}  // namespace r38::audio::importing

namespace r38::audio {

namespace {

// What a repair turned, in words.
std::string repaired_text(const BlockRead& block, double sample_rate) {
  std::string text = "it was repaired: it failed in every reading, and turning the ";
  text += block.changed == 1 ? "decision" : "decisions";
  for (int i = 0; i < block.changed; ++i) {
    text += i == 0 ? " at " : " and ";
    text +=
        clock_time((block.sample + block.changed_at[static_cast<std::size_t>(i)]) / sample_rate);
  }
  return text + " gave the only reading that passes";
}

std::string doubt_only(const BlockRead& block, double sample_rate) {
  switch (block.doubt) {
    case Doubt::NONE:
    case Doubt::REPAIRED:
      return {};
    case Doubt::CLOSE_CALL:
      return importing::CLOSE_CALL;
    case Doubt::AT_SEAM:
      return "it was read only where two windows met, and never weighed";
    case Doubt::TWIN_IN_A_ROW:
      return "it is one of two like blocks in a row, one of them an echo";
    case Doubt::TWIN_CLOSE:
      return "it is one of two like blocks close together, one of them an echo";
    case Doubt::COPY_OF_GOOD:
    case Doubt::COPY_OF_DAMAGED:
      return std::string("it is a weaker copy of the ") +
             (block.doubt == Doubt::COPY_OF_DAMAGED ? "damaged " : "") + "block at " +
             clock_time(block.copy_of / sample_rate) + ", an echo";
    case Doubt::MUCH_WEAKER:
      return "it is much weaker than the blocks on either side: an echo of a block nearby, or a "
             "block read through a fault";
  }
  return {};
}

}  // namespace

std::string doubt_text(const BlockRead& block, double sample_rate) {
  std::string text = doubt_only(block, sample_rate);
  // A repaired block found to be an echo as well is both.
  if (block.changed > 0) text += (text.empty() ? "" : "; ") + repaired_text(block, sample_rate);
  return text;
}

}  // namespace r38::audio

#include "audio/repair.h"

#include <algorithm>
#include <cmath>

#include "audio/block_trust.h"

namespace r38::audio::importing {
namespace {

// Runs after where the block ended decoded with it (those before: CHECK_LEAD_RUNS), room for a
// block that a changed length byte lengthens.
constexpr std::size_t TAIL_RUNS = 64;
// Where the decoder samples after a rising edge, and how far past that point, in counts, a moved
// level change lands.
constexpr double SAMPLE_AT = static_cast<double>(SAMPLE_DELAY) / TICKS_PER_COUNT;
constexpr double PAST = 1;
// How far from where it was read a block read again may begin, in short half-cycles.
constexpr double SAME_PLACE = 8;

// A decision that can be turned: the level change nearest its sampled point, and where it goes.
struct Choice {
  float margin;
  RunShift shift;
  double at;
};

std::optional<Choice> choice_of(const Reading& reading, const WindowImage& image,
                                std::span<const double> word_at, const Decision& decision) {
  const std::size_t words = image.word_run.size();
  if (decision.word + 1 >= word_at.size() || decision.edge >= words) return std::nullopt;
  const double edge = word_at[decision.edge];
  const double begins = word_at[decision.word] - edge;
  const double ends = word_at[decision.word + 1] - edge;
  // The sampled word begins just before the point (its start moves past it) or ends just after
  // it (its end moves before it). Sampled in the edge's own word, only its end is near.
  std::size_t word = decision.word + 1;
  double move = -(ends - SAMPLE_AT + PAST);
  if (decision.word > decision.edge && SAMPLE_AT - begins < ends - SAMPLE_AT) {
    word = decision.word;
    move = SAMPLE_AT - begins + PAST;
  }
  if (word >= words) return std::nullopt;
  const std::size_t run = image.word_run[word];
  if (run == 0 || run >= reading.runs.size()) return std::nullopt;
  const double samples_per_count = reading.short_half_cycle[run] / SHORT_HALF_CYCLE;
  const double shift = move * samples_per_count;
  // Both runs keep a count at least: a change is moved, never a cycle taken out.
  if (reading.runs[run - 1].length + shift < samples_per_count ||
      reading.runs[run].length - shift < samples_per_count)
    return std::nullopt;
  return Choice{decision.margin, {run, shift}, reading.runs[run].start};
}

void shift_runs(std::vector<Run>& runs, const RunShift& shift, std::size_t first) {
  Run& before = runs[shift.run - first - 1];
  Run& after = runs[shift.run - first];
  before.length += shift.shift;
  after.start += shift.shift;
  after.length -= shift.shift;
}

// The stretch decoded again: `first` is its first run, `counts` the counts before it.
struct Stretch {
  Reading part;
  std::size_t first;
  double counts;
};

// What the stretch with the decisions changed holds where the block was read: its bytes, when
// they pass its checksum with every byte framed and no close call left but those changed.
std::optional<BlockContent> read_whole(const Stretch& stretch, const Reading& trial, bool inverted,
                                       double sample, double unit, int changed) {
  const WindowImage words = write_words(trial, inverted, stretch.counts);
  for (BlockContent& content : read_blocks(words.image, PHASE_NORMAL)) {
    const double at = sample_of_word(words, word_index(content.site.offset));
    if (std::abs(at - sample) > SAME_PLACE * unit) continue;
    if (content.site.damaged) return std::nullopt;
    const std::vector<Decision> decisions =
        bit_decisions(words.image, PHASE_NORMAL, word_counts(words, stretch.counts));
    const BlockEvidence evidence = evidence_of(trial, words, decisions, content.site);
    const auto close = std::count_if(evidence.margins.begin(), evidence.margins.end(),
                                     [](float m) { return m < TRUSTED_MARGIN; });
    if (!evidence.framed || evidence.margins.empty() || close > changed) return std::nullopt;
    return std::move(content);
  }
  return std::nullopt;
}

// The stretch from a lead-in before the block (see CHECK_LEAD_RUNS), where its first decoding
// finds the block as the window's did.
std::optional<Stretch> stretch_of(const Reading& reading, const WindowImage& image, double counts,
                                  std::size_t sync_run, std::size_t end_run, bool inverted,
                                  double sample, double unit) {
  const std::size_t last = std::min(reading.runs.size(), end_run + TAIL_RUNS);
  for (const std::size_t lead : {CHECK_LEAD_RUNS, CHECK_LEAD_RUNS + 2}) {
    const std::size_t first = sync_run > lead ? sync_run - lead : 0;
    Stretch stretch{part_of(reading, first, last), first,
                    first > 0 ? image.run_end[first - 1] : counts};
    const WindowImage words = write_words(stretch.part, inverted, stretch.counts);
    for (const BlockSite& site : survey_blocks(words.image, PHASE_NORMAL)) {
      const double at = sample_of_word(words, word_index(site.offset));
      if (std::abs(at - sample) <= SAME_PLACE * unit) return stretch;
    }
    if (first == 0) break;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Repair> repair_block(const Reading& reading, const WindowImage& image, double counts,
                                   std::span<const Decision> decisions, const BlockSite& site,
                                   bool inverted, double unit) {
  if (image.word_run.size() < 2 || reading.runs.empty()) return std::nullopt;
  const std::size_t last_word = image.word_run.size() - 1;
  const std::size_t first_word = std::min(word_index(site.offset), last_word);
  const std::size_t end_word = std::min(word_index(site.end_offset), last_word);
  const std::vector<double> word_at = word_counts(image, counts);
  std::vector<Choice> choices;
  auto it = std::lower_bound(decisions.begin(), decisions.end(), first_word,
                             [](const Decision& d, std::size_t word) { return d.word < word; });
  for (; it != decisions.end() && it->word <= end_word; ++it) {
    if (it->margin >= REPAIR_MARGIN) continue;
    if (const auto choice = choice_of(reading, image, word_at, *it)) choices.push_back(*choice);
  }
  if (choices.empty()) return std::nullopt;
  std::stable_sort(choices.begin(), choices.end(),
                   [](const Choice& a, const Choice& b) { return a.margin < b.margin; });
  if (choices.size() > REPAIR_CHOICES) choices.resize(REPAIR_CHOICES);

  const double sample = sample_of_word(image, first_word);
  const std::optional<Stretch> stretch =
      stretch_of(reading, image, counts, image.word_run[first_word], image.word_run[end_word],
                 inverted, sample, unit);
  if (!stretch) return std::nullopt;
  const std::size_t first = stretch->first;
  const std::size_t end = first + stretch->part.runs.size();
  std::erase_if(choices,
                [&](const Choice& c) { return c.shift.run <= first || c.shift.run >= end; });

  std::optional<Repair> found;
  std::optional<BlockContent> bytes;
  // Every set of one or two choices; a second set of other bytes passing ends the search.
  const auto tried = [&](std::initializer_list<const Choice*> set) {
    Reading trial = stretch->part;
    Repair repair{.sample = sample};
    for (const Choice* choice : set) {
      shift_runs(trial.runs, choice->shift, first);
      repair.shifts[static_cast<std::size_t>(repair.changed)] = choice->shift;
      repair.at[static_cast<std::size_t>(repair.changed)] = choice->at;
      ++repair.changed;
    }
    // Two changes moved towards each other across one run: no turn of these two decisions.
    for (const Choice* choice : set) {
      if (trial.runs[choice->shift.run - first - 1].length <= 0 ||
          trial.runs[choice->shift.run - first].length <= 0)
        return true;
    }
    auto content = read_whole(*stretch, trial, inverted, sample, unit, repair.changed);
    if (!content) return true;
    if (!bytes) {
      bytes = std::move(content);
      found = repair;
      return true;
    }
    return content->site.type == bytes->site.type && content->data == bytes->data;
  };
  for (std::size_t a = 0; a < choices.size(); ++a) {
    if (!tried({&choices[a]})) return std::nullopt;
  }
  for (std::size_t a = 0; a < choices.size(); ++a) {
    for (std::size_t b = a + 1; b < choices.size(); ++b) {
      if (choices[a].shift.run == choices[b].shift.run) continue;
      if (!tried({&choices[a], &choices[b]})) return std::nullopt;
    }
  }
  return found;
}

void apply(Reading& reading, const Repair& repair) {
  for (int i = 0; i < repair.changed; ++i)
    shift_runs(reading.runs, repair.shifts[static_cast<std::size_t>(i)], 0);
}

}  // namespace r38::audio::importing

/*
 * Turns readings into image words and measures them in counts. write_words rounds each run's
 * counts from the recording's start and feeds them to a WordWriter, which keeps each word's sample
 * and run. word_counts then recovers the unrounded start of each word from the run ends
 * write_words recorded, and counts_in totals a reading's counts.
 */
#include "audio/import_words.h"

namespace r38::audio::importing {

WindowImage write_words(const Reading& reading, std::size_t from, std::size_t to, bool inverted,
                        double counts) {
  WordWriter words(true, to - from);
  WindowImage out;
  out.run_end.reserve(to - from);
  out.run_word.reserve(to - from);
  for (std::size_t i = from; i < to; ++i) {
    // A count is the short half-cycle in force divided by SHORT_HALF_CYCLE, so a run's counts are
    // its length in samples over samples_per_count.
    const double samples_per_count = reading.short_half_cycle[i] / SHORT_HALF_CYCLE;
    const double end = counts + reading.runs[i].length / samples_per_count;
    out.run_word.push_back(words.add(stored_level(reading.runs[i].level, inverted),
                                     counts_between(counts, end), reading.runs[i].start,
                                     samples_per_count, i));
    out.run_end.push_back(end);
    counts = end;
  }
  out.image = words.finish();
  out.word_sample = std::move(words.word_sample);
  out.word_run = std::move(words.word_run);
  return out;
}

std::vector<double> word_counts(const WindowImage& image, double counts) {
  std::vector<double> at(image.word_run.size() + 1);
  // Word 0 is the encoder's own first word, before the runs.
  for (std::size_t w = 1; w < image.word_run.size(); ++w) {
    const std::size_t run = image.word_run[w];
    // A word begins where the run before its own run ended; a word from run 0 begins at `counts`.
    at[w] = run == 0 ? counts : image.run_end[run - 1];
    // A word split off a run too long for one word begins a whole word's counts later.
    if (w > 1 && image.word_run[w - 1] == run) at[w] = at[w - 1] + COUNT_MASK;
  }
  // Word 0 is placed where word 1 begins, and the extra last entry holds the last run's end.
  at[0] = at.size() > 1 ? at[1] : counts;
  at.back() = image.run_end.empty() ? counts : image.run_end.back();
  return at;
}

double counts_in(const Reading& reading) {
  double total = 0;
  for (std::size_t i = 0; i < reading.runs.size(); ++i)
    total += reading.runs[i].length * SHORT_HALF_CYCLE / reading.short_half_cycle[i];
  return total;
}

}  // namespace r38::audio::importing

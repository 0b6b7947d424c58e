// Words from runs: a reading becomes image words, counts rounded from the recording's start.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "audio/import_reading.h"
#include "decode/tape_format.h"
#include "encode/tape_encoder.h"

namespace r38::audio::importing {

// The whole count nearest `counts`, which is never negative.
inline long long round_count(double counts) {
  return static_cast<long long>(counts + 0.5);
}

// The counts of a run from `counts` to `end` counts into the recording: rounded from the
// recording's start, so that rounding never accumulates. A run spliced in where two readings
// meet may come out shorter than nothing: it gets none, as a glitch does.
inline std::uint64_t counts_between(double counts, double end) {
  return static_cast<std::uint64_t>(std::max(0LL, round_count(end) - round_count(counts)));
}

// Writes runs as image words, merging neighbours of the same level and splitting counts too
// large for one word. Words are numbered from the encoder's first one, 0. A window's image keeps,
// for each word, the sample it begins at and the run it came from. Levels are taken as stored.
class WordWriter {
 public:
  // `words` is how many words to make room for, where their places are kept.
  explicit WordWriter(bool keep_places, std::size_t words = 0) : keep_places_(keep_places) {
    if (keep_places_) {
      word_sample.reserve(words + 1);
      word_run.reserve(words + 1);
      word_sample.push_back(0);  // the encoder's first word
      word_run.push_back(0);
    }
  }
  // Adds a run of `count` counts; returns the number of the word its counts begin in.
  std::uint64_t add(int level, std::uint64_t count, double sample, double samples_per_count,
                    std::size_t run) {
    if (count == 0) return words_;  // a glitch shorter than half a count: its neighbours join up
    if (level == word_.level) {
      word_.count += count;
      return words_;
    }
    flush();
    word_.level = level;
    word_.count = count;
    word_.sample = sample;
    word_.samples_per_count = samples_per_count;
    word_.run = run;
    return words_;
  }
  // Writes the word being gathered; a count too large for one word is split over several of
  // the same level.
  void flush() {
    if (word_.count == 0) return;
    for (; word_.count > COUNT_MASK; word_.count -= COUNT_MASK) {
      put(COUNT_MASK);
      word_.sample += COUNT_MASK * word_.samples_per_count;
    }
    put(static_cast<unsigned>(word_.count));
    word_.count = 0;
  }
  // The level of the word being gathered, or of the last one (-1 before any).
  int level() const { return word_.level; }
  // Turns over the level of the word being gathered (the words written are the caller's).
  void invert_gathered() {
    if (word_.level >= 0) word_.level ^= 1;
  }
  // The number of the word being gathered.
  std::uint64_t words() const { return words_; }
  // Takes `bytes`, whole words another writer wrote from where this one has nothing gathered.
  // Nothing is gathered afterwards.
  void take_words(std::span<const std::uint8_t> bytes) {
    encoder_.raw_bytes(bytes);
    words_ += bytes.size() / 2;
    word_ = {};
  }
  // The bytes written since the last take; the word being gathered is not among them yet.
  std::vector<std::uint8_t> take() { return encoder_.take(); }
  std::vector<std::uint8_t> finish() {
    flush();
    return take();
  }

  std::vector<double> word_sample;
  std::vector<std::size_t> word_run;

 private:
  // One word of `count` counts, no more than one word holds, at the gathered word's level.
  void put(unsigned count) {
    encoder_.word(word_.level, count);
    ++words_;
    if (keep_places_) {
      word_sample.push_back(word_.sample);
      word_run.push_back(word_.run);
    }
  }

  // The word being gathered: its level (-1 before any), its counts, its first sample, the run
  // it came from and that run's samples per count. Its first sample and its scale lie apart:
  // side by side, the compiler moved them as one pair from two separate stores, which stalled
  // every run (measured with one compiler's output: re-measure after an upgrade).
  struct Gathering {
    int level = -1;
    std::uint64_t count = 0;
    double sample = 0;
    std::size_t run = 0;
    double samples_per_count = 0;
  };

  bool keep_places_;
  TapeEncoder encoder_;
  std::uint64_t words_ = 1;  // the encoder's first word is word 0
  Gathering word_;
};

// A window's image: the words of its runs, with where each begins; for each run, the counts
// into the recording at its end and the word its counts begin in.
struct WindowImage {
  std::vector<std::uint8_t> image;
  std::vector<double> word_sample;
  std::vector<std::size_t> word_run;
  std::vector<double> run_end;
  std::vector<std::size_t> run_word;
};

// The runs from `from` to `to` as image words, `counts` counts into the recording, their levels
// stored inverted with `inverted`: counts are rounded from the recording's start, so rounding
// never accumulates, and a window's image rounds each word as the whole image does.
WindowImage write_words(const Reading& reading, std::size_t from, std::size_t to, bool inverted,
                        double counts = 0);
// The same for every run of the reading.
inline WindowImage write_words(const Reading& reading, bool inverted, double counts = 0) {
  return write_words(reading, 0, reading.runs.size(), inverted, counts);
}

// Where each word of a window's image begins in counts before rounding, and where the last
// ends: the runs' own times.
std::vector<double> word_counts(const WindowImage& image, double counts = 0);

// The sample at which a word of the window's image begins; past the last, the last's.
inline double sample_of_word(const WindowImage& image, std::size_t word) {
  return image.word_sample[std::min(word, image.word_sample.size() - 1)];
}

// The counts a reading spans before rounding.
double counts_in(const Reading& reading);

}  // namespace r38::audio::importing

// The image sink: runs become words, and words go to the caller's sink as the image is made.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "audio/import_words.h"
#include "audio/importer.h"

namespace r38::audio::importing {

// Until the polarity is decided (where the first block is heard) the words are held, in the
// recording's orientation, and turned over once when it is decided inverted; from then on they
// are made in the stored orientation and passed on as they come. Until a tape signal gives the
// time scale, the runs are held by the caller.
class ImageOutput {
 public:
  // `polarity` decides it from the start unless it is AUTO.
  ImageOutput(const ImageSink& sink, Polarity polarity)
      : sink_(sink),
        decided_(polarity != Polarity::AUTO),
        inverted_(polarity == Polarity::INVERTED) {}
  ImageOutput(const ImageOutput&) = delete;
  ImageOutput& operator=(const ImageOutput&) = delete;
  ~ImageOutput();

  // Adds a run whose short half-cycle is `short_half_cycle` samples long.
  void add(const Run& run, float short_half_cycle) {
    const double samples_per_count = short_half_cycle / SHORT_HALF_CYCLE;
    add_until(run, counts_ + run.length / samples_per_count, samples_per_count);
  }
  // The same for a run whose counts are already known to end `end` counts into the recording.
  // Returns the number of the word its counts begin in.
  std::uint64_t add_until(const Run& run, double end, double samples_per_count) {
    const std::uint64_t count = counts_between(counts_, end);
    counts_ = end;
    return words_.add(stored_level(run.level, inverted_), count, run.start, samples_per_count, 0);
  }
  // Takes whole words, stored as the image stores them, that a window's image wrote on from the
  // word being gathered here; `counts` is where their counts end.
  void take_words(std::span<const std::uint8_t> bytes, double counts) {
    words_.take_words(bytes);
    counts_ = counts;
  }
  // The counts written so far, the stored level of the word being gathered or of the last one,
  // and the word's number.
  double counts() const { return counts_; }
  int level() const { return words_.level(); }
  std::uint64_t words() const { return words_.words(); }
  // Writes the word being gathered.
  void flush() { words_.flush(); }

  // Passes on what was written since the last call.
  void pass() { pass(words_.take()); }

  bool decided() const { return decided_; }
  // Decides the polarity: from now on, and for everything held, levels are stored inverted or
  // not.
  void decide(bool inverted);
  // Writes what is left, the polarity decided normal if it was not yet. Returns an empty string
  // or why the image could not be written.
  std::string finish();

 private:
  void pass(std::vector<std::uint8_t> bytes);
  void hold(const std::vector<std::uint8_t>& bytes);
  // Sends bytes that begin `at` bytes into the image, turning them over first with `turn`.
  void send(std::vector<std::uint8_t>& bytes, std::uint64_t at, bool turn = false);

  const ImageSink& sink_;
  WordWriter words_{false};
  double counts_ = 0;
  std::uint64_t written_ = 0;  // bytes passed on or held
  bool decided_ = false;
  bool inverted_ = false;
  std::vector<std::uint8_t> held_;
  std::uint64_t held_from_ = 0;  // where the bytes held in memory begin
  std::FILE* spool_ = nullptr;
  std::string error_;
};

}  // namespace r38::audio::importing

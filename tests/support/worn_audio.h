// What worn tapes and tired decks do to a recording, as models to degrade test audio with, and
// the plain reader that r38's import is measured against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace r38::test {

// The baseline: the mean of the whole recording removed, zero crossings interpolated linearly,
// half-cycles split into short and long at the midpoint between the two tallest peaks of their
// histogram and written as 14 and 28-count words. Nothing more.
std::vector<std::uint8_t> plain_read(std::span<const float> samples);

// Every file the image holds, by the name the converter writes it under, for files that came
// whole (their end block read, no checksum error inside them).
std::map<std::string, std::vector<std::uint8_t>> whole_files(std::span<const std::uint8_t> image);

// The effects, each in place on samples at `rate` Hz. Random ones take a seed so that a case
// is the same on every run.

// Dips of `depth_db` lasting `seconds`, about one every `every` seconds, with 1 ms slopes.
void add_dropouts(std::vector<float>& samples, double rate, double depth_db, double seconds,
                  double every, unsigned seed);
// A recorder's automatic gain control pumping: the gain falls by `drop_db` within a
// millisecond about every `every` seconds and recovers with a time constant of `release` s.
void add_agc_pumping(std::vector<float>& samples, double rate, double drop_db, double release,
                     double every, unsigned seed);
// Print-through: the signal `distance` seconds later at `pre_db` and earlier at `post_db`.
void add_print_through(std::vector<float>& samples, double rate, double distance, double pre_db,
                       double post_db);
// A Butterworth low-pass of the given (even) order, or a first-order high-pass.
void low_pass(std::vector<float>& samples, double rate, double cutoff_hz, int order);
void high_pass(std::vector<float>& samples, double rate, double cutoff_hz);
// Azimuth error: the track read across its width at a slant, modelled as the mean of the
// signal and itself `delay` seconds later, a comb whose first null lies at 1 / (2 delay).
void add_azimuth_error(std::vector<float>& samples, double rate, double delay);
// Mains hum at `level_db` against the signal's power.
void add_hum(std::vector<float>& samples, double rate, double level_db);
// White noise at `snr_db` below the power of the recording's signal (its samples that are not
// silent), over samples [from, to).
void add_hiss(std::vector<float>& samples, double snr_db, unsigned seed, std::size_t from = 0,
              std::size_t to = SIZE_MAX);
// Speed wobbling sinusoidally by `depth` (a share) at `hz`: wow below a few hertz, flutter above.
std::vector<float> wobble(const std::vector<float>& samples, double rate, double depth, double hz);
// The speed stepping to `factor` of itself at sample `at` (0.7: 30 % slower from there on, every
// half-cycle after it longer by 1 / 0.7).
std::vector<float> change_speed(const std::vector<float>& samples, std::size_t at, double factor);

// How a cassette deck's timing departs from the recorded one, as measured from captures of real
// decks. The signal of 0 bits (long half-cycles) comes later than that of 1 bits (short ones), so
// the crossings land by transition type: the short half-cycle before a long one comes out longer
// by `late`, the long one before a short one shorter by 1.5 times as much; both fall between the
// two lengths. Now and then a glitch moves a crossing late by 0.3-0.45, or, in one glitch of four,
// every crossing of 10-20 ms by up to 0.45 either way. Lengths are in short half-cycles, speeds in
// shares of the nominal one.
struct DeckTiming {
  double late = 0.23;
  double jitter = 0.025;             // every crossing wanders by this much (rms)
  double glitch_every = 5;           // seconds between glitches, about
  double wow = 0.003, wow_hz = 0.8;  // the speed wavering slowly, rms
  double flutter = 0.002, flutter_hz = 9;
  // Every fall from high to low this much late (early where negative): the highs longer and the
  // lows shorter by as much, as a deck that favours one polarity plays them. Measured decks: 0.
  double duty = 0;
  // Every fall wanders by this much more (rms), each on its own, the rises staying: the long and
  // short halves of a cycle trade length, as a lossy codec leaves a cycle. Measured decks: 0.
  double fall_wander = 0;
};
// A deck drawn from the ranges measured: late 0.20-0.27, jitter 0.02-0.03, a glitch every 3-8 s,
// wow 0.13-0.49 % rms at 0.4-1.5 Hz, flutter 0.09-0.40 % rms at 5-15 Hz.
DeckTiming measured_deck(unsigned seed);
// Plays a clean rendering on `deck`, every departure scaled by `strength`: each zero crossing
// moved, each half-cycle stretched or squeezed between its crossings, the speed wavering over
// all. `short_half_cycle` is in samples; a crossing next to a pause (a half-cycle longer than three
// short ones) only wavers with the speed.
std::vector<float> play_on_deck(const std::vector<float>& samples, double rate,
                                double short_half_cycle, const DeckTiming& deck, double strength,
                                unsigned seed);

}  // namespace r38::test

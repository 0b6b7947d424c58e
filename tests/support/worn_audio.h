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

}  // namespace r38::test

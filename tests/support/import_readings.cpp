/*
 * Builds an import Reading from a tape image at a steady speed: each word becomes one run, its
 * level from the level bit, laid end to end from `from`.
 */
#include "support/import_readings.h"

#include "decode/tape_format.h"

namespace r38::test {

audio::importing::Reading reading_of(const std::vector<std::uint8_t>& image, double unit,
                                     double from) {
  audio::importing::Reading reading;
  // Skips the first word; an odd last byte is left out.
  for (std::size_t at = IMAGE_DATA_OFFSET + 2; at + 1 < image.size(); at += 2) {
    const unsigned word = unsigned{image[at]} << 8 | image[at + 1];
    const double length = (word & COUNT_MASK) * unit / SHORT_HALF_CYCLE;
    reading.runs.push_back({from, length, (word & LEVEL_BIT) ? 1 : 0});
    reading.short_half_cycle.push_back(static_cast<float>(unit));
    from += length;
  }
  return reading;
}

}  // namespace r38::test

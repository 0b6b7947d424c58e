// Readings made straight from tape images, for tests of the import's pieces below the slicer:
// every word a run of its length at a steady speed.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/import_reading.h"

namespace r38::test {

// The runs of `image`'s words after its first, a short half-cycle (14 counts) lasting `unit`
// samples; `from` is where the first begins.
audio::importing::Reading reading_of(const std::vector<std::uint8_t>& image, double unit,
                                     double from = 0);

}  // namespace r38::test

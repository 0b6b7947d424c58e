// Tape images played into recordings on disk, for tests that run the real executables.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

namespace r38::test {

// Plays `image` into a 16-bit WAV file at `rate` samples a second, in square cells at 1200
// baud; a failure fails the running test.
void write_recording(const std::filesystem::path& path, std::span<const std::uint8_t> image,
                     double rate);

}  // namespace r38::test

// Tape images played into recordings on disk, for tests that run the real executables.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace r38::test {

// Plays `image` into a 16-bit WAV file at `rate` samples a second, in square cells at 1200
// baud; a failure fails the running test.
void write_recording(const std::filesystem::path& path, std::span<const std::uint8_t> image,
                     double rate);
// The samples `image` plays into, as write_recording writes them, and those samples to a file.
std::vector<float> play(std::span<const std::uint8_t> image, double rate);
void write_samples(const std::filesystem::path& path, std::span<const float> samples, double rate);

}  // namespace r38::test

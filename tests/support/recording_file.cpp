/*
 * Plays a tape image through the exporter into samples and writes samples as a 16-bit PCM
 * recording; write_recording chains the two at one rate.
 */
#include "support/recording_file.h"

#include <gtest/gtest.h>

#include "audio/exporter.h"
#include "audio/recording.h"

namespace r38::test {

std::vector<float> play(std::span<const std::uint8_t> image, double rate) {
  std::vector<float> samples;
  audio::ExportSettings settings;
  settings.sample_rate = rate;
  EXPECT_EQ(audio::export_image(image, settings,
                                [&](std::span<const float> s) {
                                  samples.insert(samples.end(), s.begin(), s.end());
                                  return std::string();
                                }),
            "");
  return samples;
}

void write_samples(const std::filesystem::path& path, std::span<const float> samples, double rate) {
  audio::RecordingWriter writer;
  // ASSERT leaves the function on failure, so a failed open skips the write and the close.
  ASSERT_EQ(writer.open(path.string(), rate, audio::SampleType::PCM_16), "");
  ASSERT_EQ(writer.write(samples), "");
  ASSERT_EQ(writer.close(), "");
}

void write_recording(const std::filesystem::path& path, std::span<const std::uint8_t> image,
                     double rate) {
  write_samples(path, play(image, rate), rate);
}

}  // namespace r38::test

#include "support/recording_file.h"

#include <gtest/gtest.h>

#include "audio/exporter.h"
#include "audio/recording.h"

namespace r38::test {

void write_recording(const std::filesystem::path& path, std::span<const std::uint8_t> image,
                     double rate) {
  audio::RecordingWriter writer;
  ASSERT_EQ(writer.open(path.string(), rate, audio::SampleType::PCM_16), "");
  audio::ExportSettings settings;
  settings.sample_rate = rate;
  ASSERT_EQ(audio::export_image(image, settings,
                                [&](std::span<const float> s) { return writer.write(s); }),
            "");
  ASSERT_EQ(writer.close(), "");
}

}  // namespace r38::test

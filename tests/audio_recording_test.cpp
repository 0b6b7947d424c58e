// Recordings read: samples as the sound file library gives them.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <bit>
#include <cctype>
#include <cmath>
#include <map>
#include <numbers>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "audio/block_survey.h"
#include "audio/exporter.h"
#include "audio/importer.h"
#include "audio/recording.h"
#include "audio/speed.h"
#include "decode/image_reader.h"
#include "decode/tape_decoder.h"
#include "extract/extractor.h"
#include "support/audio_fixtures.h"
#include "support/run_program.h"
#include "support/tape_builder.h"

namespace r38 {
namespace {

using namespace test;
using audio::SampleType;

// Samples of whole numbers are read as such and scaled here: they must come out as the very
// floats the sound file library makes of them, for every size and from either channel.
TEST(AudioRecording, WholeNumberSamplesReadAsTheLibrarysOwnFloats) {
  // `whole`: every sample is a whole multiple of 2^-23 no greater than 1, which the reader
  // vouches for to the slicer.
  struct Case {
    const char* name;
    SampleType type;
    int channels;
    int channel;
    bool whole;
  };
  const std::vector<Case> cases = {
      {"8-bit", SampleType::PCM_8, 1, 0, true},
      {"16-bit", SampleType::PCM_16, 1, 0, true},
      {"24-bit", SampleType::PCM_24, 1, 0, true},
      {"32-bit", SampleType::PCM_32, 1, 0, false},
      {"16-bit, right", SampleType::PCM_16, 2, 1, true},
      {"32-bit, right", SampleType::PCM_32, 2, 1, false},
      {"float", SampleType::FLOAT, 1, 0, false},
  };
  // Full scale both ways, the least steps, and values a float cannot hold in 32 bits.
  std::vector<float> values = {-1.0f, 1.0f, 0.0f, 0.99999994f, -0.99999994f, 1e-9f, -0.5f};
  for (int i = 0; i < 20000; ++i) values.push_back(0.9f * std::sin(0.37f * static_cast<float>(i)));
  const TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir / "tape.wav").string();
    std::vector<float> interleaved;
    for (float v : values) {
      interleaved.push_back(c.channels == 2 ? -v : v);  // the other channel, where there is one
      if (c.channels == 2) interleaved.push_back(v);
    }
    audio::RecordingWriter writer;
    ASSERT_EQ(writer.open(path, 44100, c.type, c.channels), "");
    ASSERT_EQ(writer.write(interleaved), "");
    ASSERT_EQ(writer.close(), "");

    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    std::vector<float> frames(values.size() * static_cast<std::size_t>(c.channels));
    ASSERT_EQ(sf_readf_float(file, frames.data(), static_cast<sf_count_t>(values.size())),
              static_cast<sf_count_t>(values.size()));
    sf_close(file);

    audio::RecordingReader reader;
    ASSERT_EQ(reader.open(path, c.channel), "");
    std::vector<float> read(values.size() + 1);
    ASSERT_EQ(reader.read(read), values.size());
    EXPECT_EQ(reader.source().whole_samples, c.whole);
    bool whole = true;
    for (std::size_t i = 0; i < values.size(); ++i) {
      const float expected =
          frames[i * static_cast<std::size_t>(c.channels) + static_cast<std::size_t>(c.channel)];
      ASSERT_EQ(std::bit_cast<std::uint32_t>(read[i]), std::bit_cast<std::uint32_t>(expected))
          << "sample " << i << ": " << read[i] << " against " << expected;
      const double steps = std::ldexp(static_cast<double>(read[i]), 23);
      whole = whole && std::abs(read[i]) <= 1 && steps == std::round(steps);
    }
    EXPECT_EQ(whole, c.whole);
  }
}

}  // namespace
}  // namespace r38

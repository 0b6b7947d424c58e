// Images to recordings: the export, read in chunks and held to its header's limits.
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

// export reads an image from its file as it writes the audio: the words cut at every chunk
// boundary (here an odd number of bytes a read, through a pipe), both shapes, come out as the
// image held in memory does, and so does the length counted before writing.
TEST(AudioExport, AnImageReadInManyChunksExportsAsOneHeldInMemory) {
  TapeBuilder tape;
  for (int i = 0; i < 3; ++i) tape.file(data_file("D" + std::to_string(i), pattern_bytes(700)));
  tape.word(1, 0).word(0, 0x7FFF);
  std::vector<std::uint8_t> image = tape.bytes();
  image.push_back(0x80);  // an odd last byte, which is no word
  for (const audio::Shape shape : {audio::Shape::SQUARE, audio::Shape::SINE}) {
    audio::ExportSettings settings;
    settings.shape = shape;
    const std::vector<float> whole = render(image, settings);
    ASSERT_GT(whole.size(), 1000u);
    for (const bool counting : {true, false}) {
      int pipe_fds[2];
      ASSERT_EQ(::pipe(pipe_fds), 0);
      std::thread writer([&] {
        for (std::size_t at = 0; at < image.size(); at += 999) {
          const std::size_t n = std::min<std::size_t>(999, image.size() - at);
          if (::write(pipe_fds[1], image.data() + at, n) != static_cast<ssize_t>(n)) break;
        }
        ::close(pipe_fds[1]);
      });
      ImageReader reader(pipe_fds[0]);
      if (counting) {
        EXPECT_EQ(audio::exported_samples(reader, settings),
                  audio::exported_samples(image, settings));
      } else {
        std::vector<float> streamed;
        EXPECT_EQ(audio::export_image(reader, settings,
                                      [&](std::span<const float> chunk) {
                                        streamed.insert(streamed.end(), chunk.begin(), chunk.end());
                                        return std::string();
                                      }),
                  "");
        EXPECT_EQ(streamed, whole);
      }
      writer.join();
      ::close(pipe_fds[0]);
    }
  }
}

// A WAV, AIFF or AU header describes at most 4 GiB. Here a limit of a few kilobytes stands in
// for it: the export that would pass it comes out as RF64 with every sample, or is refused
// before a file is made, never with sizes that wrapped around.
TEST(AudioExport, ALengthPastWhatTheHeaderCanSayIsRF64OrRefused) {
  const auto image = every_file_type().bytes();
  const audio::ExportSettings settings;
  const std::vector<float> samples = render(image, settings);
  const std::uint64_t predicted = audio::exported_samples(image, settings);
  ASSERT_GE(predicted, samples.size());
  ASSERT_LE(predicted, samples.size() + 2);
  const std::uint64_t fits = 2 * predicted;  // 16-bit samples

  struct Case {
    std::string name;
    std::uint64_t limit;
    std::string format;  // how the file reads back; "" when it is refused
  };
  const std::vector<Case> cases = {
      {"fits.wav", fits, "WAV "},  {"long.wav", fits - 1, "RF64 "}, {"long.caf", fits - 1, "CAF "},
      {"long.aiff", fits - 1, ""}, {"long.au", fits - 1, ""},
  };
  const TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir / c.name).string();
    audio::RecordingWriter writer;
    const std::string opened =
        writer.open(path, settings.sample_rate, SampleType::PCM_16, 1, predicted, c.limit);
    if (c.format.empty()) {
      EXPECT_EQ(opened.substr(0, 13), "too long for ") << opened;
      EXPECT_FALSE(std::filesystem::exists(path));
      continue;
    }
    ASSERT_EQ(opened, "");
    ASSERT_EQ(writer.write(samples), "");
    ASSERT_EQ(writer.close(), "");
    audio::Recording back;
    ASSERT_EQ(audio::read_recording(path, 0, back), "");
    EXPECT_EQ(back.format.substr(0, c.format.size()), c.format) << back.format;
    EXPECT_EQ(back.samples.size(), samples.size());
  }
}

}  // namespace
}  // namespace r38

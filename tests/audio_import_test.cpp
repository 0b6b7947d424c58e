// Recordings to images: tapes of every file type played to audio, degraded the way worn tapes
// and poor recordings are, then imported; every file must come back byte for byte.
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

TEST(AudioImport, DegradedRecordingsOfEveryFileTypeImportByteExact) {
  const std::vector<Degradation> cases = {
      {.name = "8-bit", .type = SampleType::PCM_8},
      {.name = "16-bit at 22050 Hz", .rate = 22050},
      {.name = "24-bit at 96000 Hz", .type = SampleType::PCM_24, .rate = 96000},
      {.name = "float at 48000 Hz", .type = SampleType::FLOAT, .rate = 48000},
      {.name = "sine at 22050 Hz", .rate = 22050, .shape = audio::Shape::SINE},
      {.name = "-40 dBFS", .gain_db = -40},
      {.name = "fading by 30 dB", .fade_db = -30},
      {.name = "rising from -40 dBFS to full level", .gain_db = -40, .fade_db = 40},
      {.name = "clipped sine", .shape = audio::Shape::SINE, .gain_db = 12},
      {.name = "DC offset", .dc = 0.5},
      {.name = "inverted", .inverted = true},
      {.name = "noise at 12 dB SNR", .snr_db = 12},
      {.name = "noise at 8 dB SNR, beyond the target", .snr_db = 8},
      // Hiss in the pause slices into runs of every length; they must not drag the speed.
      {.name = "hiss through the pause at 48000 Hz", .rate = 48000, .snr_db = 20},
      {.name = "noisy sine at 22050 Hz", .rate = 22050, .shape = audio::Shape::SINE, .snr_db = 12},
      {.name = "10 % fast", .speed = 1.1},
      {.name = "10 % slow", .speed = 0.9},
      {.name = "drifting 3 % faster", .drift = 0.03},
      {.name = "drifting 3 % slower", .drift = -0.03},
      {.name = "3 kHz low-pass", .lowpass_hz = 3000},
      {.name = "worn: slow, drifting, dull, noisy, inverted, offset",
       .rate = 22050,
       .gain_db = -20,
       .dc = 0.3,
       .inverted = true,
       .snr_db = 15,
       .speed = 0.92,
       .drift = 0.02,
       .lowpass_hz = 3000},
  };
  const auto image = every_file_type().bytes();
  const TempDir dir;
  for (const Degradation& d : cases) {
    SCOPED_TRACE(d.name);
    const auto path = (dir / "tape.wav").string();
    audio::RecordingWriter writer;
    ASSERT_EQ(writer.open(path, d.rate, d.type), "");
    ASSERT_EQ(writer.write(degrade(image, d)), "");
    ASSERT_EQ(writer.close(), "");

    audio::Recording recording;
    ASSERT_EQ(audio::read_recording(path, 0, recording), "");
    audio::ImportResult result;
    ASSERT_EQ(audio::import_recording(recording, {}, result), "");
    EXPECT_EQ(result.damaged_blocks, 0);
    const Collect found = files_on(result.image);
    EXPECT_EQ(found.damaged, 0);
    EXPECT_TRUE(found.files == expected_files()) << describe(found.files);
    EXPECT_NEAR(d.rate / (4 * result.short_half_cycle), 1200 * d.speed * (1 + d.drift / 2),
                1200 * 0.02);
  }
}

// The polarity is chosen by the rule every command chooses a phase by: a file that reads only
// the other way up outweighs more stray blocks that read this way up.
TEST(AudioImport, AutoPolarityTakesTheWayUpWithMoreCompleteFiles) {
  TapeBuilder tape;
  for (std::uint8_t i = 0; i < 4; ++i) tape.one_phase_block(PHASE_NORMAL, BLOCK_DATA, {i});
  tape.one_phase_file(PHASE_REVERSE, data_file("REV", {1, 2, 3}));
  audio::Recording recording;
  recording.sample_rate = 44100;
  recording.samples = render(tape.bytes(), {});
  audio::ImportResult result;
  ASSERT_EQ(audio::import_recording(recording, {}, result), "");
  EXPECT_TRUE(result.inverted);
  EXPECT_EQ(result.good_blocks, 3);
  const Collect found = files_on(result.image);
  EXPECT_TRUE(found.files == Files({{"REV.TXT", {1, 2, 3}}})) << describe(found.files);
}

// A long recording is read in windows that overlap by a little more than a block. Read in
// windows of a few seconds, a tape of several long files must give the same files, blocks and
// places as when it is read in one window: every block cut by a window's end is read whole by
// the next, the polarity holds from where it is decided (after a pause longer than a window,
// here), and each block's image offset is where the image written in pieces holds it.
TEST(AudioImport, AWindowedImportReadsAsTheWholeRecordingAtOnce) {
  TapeBuilder tape;
  tape.word(0, 16 * COUNT_MASK);  // a pause before the first file, longer than a window
  Files expected;
  for (int f = 0; f < 4; ++f) {
    const std::string name = "PART" + std::to_string(f);
    const auto bytes = pattern_bytes(300 + 150 * static_cast<std::size_t>(f), f + 1);
    tape.file(data_file(name, bytes)).word(0, COUNT_MASK / 2);
    expected[name + ".TXT"] = bytes;
  }
  const std::vector<Degradation> cases = {
      {.name = "clean", .rate = 22050},
      {.name = "inverted, noisy", .rate = 22050, .inverted = true, .snr_db = 15},
      {.name = "dull and slow", .rate = 22050, .speed = 0.95, .lowpass_hz = 2500},
  };
  for (const Degradation& d : cases) {
    SCOPED_TRACE(d.name);
    audio::Recording recording;
    recording.sample_rate = d.rate;
    recording.samples = degrade(tape.bytes(), d);
    audio::ImportResult whole, windowed;
    ASSERT_EQ(audio::import_recording(recording, {}, whole), "");
    ASSERT_LT(recording.samples.size(), audio::IMPORT_WINDOW_SAMPLES);
    audio::ImportSettings settings;
    settings.window_samples = std::size_t{1} << 17;  // six seconds
    ASSERT_EQ(audio::import_recording(recording, settings, windowed), "");
    ASSERT_GT(recording.samples.size(), 4 * settings.window_samples);

    EXPECT_TRUE(files_on(windowed.image).files == expected)
        << describe(files_on(windowed.image).files);
    EXPECT_EQ(windowed.inverted, whole.inverted);
    EXPECT_EQ(windowed.good_blocks, whole.good_blocks);
    EXPECT_EQ(windowed.damaged_blocks, 0);
    EXPECT_NEAR(windowed.short_half_cycle, whole.short_half_cycle, 0.01 * whole.short_half_cycle);
    const auto sites = audio::survey_blocks(windowed.image, PHASE_NORMAL);
    ASSERT_EQ(windowed.blocks.size(), sites.size());
    ASSERT_EQ(windowed.blocks.size(), whole.blocks.size());
    for (std::size_t i = 0; i < sites.size(); ++i) {
      EXPECT_EQ(windowed.blocks[i].offset, sites[i].offset) << "block " << i;
      EXPECT_EQ(windowed.blocks[i].end_offset, sites[i].end_offset) << "block " << i;
      EXPECT_NEAR(windowed.blocks[i].sample, whole.blocks[i].sample, 2) << "block " << i;
      EXPECT_NEAR(windowed.blocks[i].end_sample, whole.blocks[i].end_sample, 2) << "block " << i;
    }
  }
}

// The worst a recording can hold for memory: a level change at every sample. Windows then end
// when they hold as many runs as they may, and every run still reaches the image.
TEST(AudioImport, ASignalThatChangesLevelAtEverySampleIsReadInWindowsOfBoundedRuns) {
  audio::Recording recording;
  recording.sample_rate = 44100;
  recording.samples.resize(400000);
  for (std::size_t i = 0; i < recording.samples.size(); ++i)
    recording.samples[i] = i % 2 ? 0.5f : -0.5f;
  audio::ImportResult result;
  ASSERT_EQ(audio::import_recording(recording, {}, result), "");
  EXPECT_EQ(result.good_blocks + result.damaged_blocks, 0);
  // A word for nearly every sample: none is lost where one window meets the next.
  EXPECT_GT(result.image.size(), IMAGE_DATA_OFFSET + 2 * (recording.samples.size() - 1000));
  EXPECT_LE(result.image.size(), IMAGE_DATA_OFFSET + 2 * (recording.samples.size() + 1));
}

TEST(AudioImport, ARecordingOverTheLengthLimitIsRefusedRatherThanCut) {
  const TempDir dir;
  const auto path = (dir / "long.wav").string();
  audio::RecordingWriter writer;
  ASSERT_EQ(writer.open(path, 8000, SampleType::PCM_16), "");
  ASSERT_EQ(writer.write(std::vector<float>(5000, 0.5f)), "");
  ASSERT_EQ(writer.close(), "");
  audio::Recording recording;
  EXPECT_EQ(audio::read_recording(path, 0, recording, {}, 4999),
            "the recording is longer than 4999 samples");
  EXPECT_TRUE(recording.samples.empty());
  const auto bytes = read_file(path);
  EXPECT_EQ(audio::read_recording(bytes, 0, recording, 5000), "");
  EXPECT_EQ(recording.samples.size(), 5000u);
}

}  // namespace
}  // namespace r38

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

// The commands let the blocks no later window can change wait in a temporary file. With all but
// one of them sent there, an import must find the same blocks, doubts, losses and image as with
// every block in memory, and place every image offset in the recording alike: a block sent
// there too early, or changed after it went, would read otherwise.
TEST(AudioImport, BlocksSentToATemporaryFileReadAsThoseKeptInMemory) {
  TapeBuilder tape;
  for (int f = 0; f < 3; ++f)
    tape.file(data_file("SPOOL" + std::to_string(f), pattern_bytes(200, f + 1)))
        .word(0, COUNT_MASK / 4);
  for (int b = 0; b < 40; ++b) tape.good_block(BLOCK_DATA, {});
  tape.word(0, COUNT_MASK / 4).file(data_file("LAST", pattern_bytes(500, 9)));
  // Every seventh empty block far weaker than its neighbours (read through a fault): each is
  // doubted once the block after it is weighed, which for some of them the next window reads.
  const auto weakened = [](std::vector<float> samples, double rate) {
    for (int block = 3; block < 40; block += 7) {
      const double at = 7.428 + 0.07249 * block;  // where its sync mark begins, in seconds
      for (auto i = static_cast<std::size_t>((at - 0.002) * rate);
           i < static_cast<std::size_t>((at + 0.07) * rate); ++i)
        samples[i] *= 0.2f;
    }
    return samples;
  };
  struct Case {
    Degradation degradation;
    bool weak = false;
  };
  const std::vector<Case> cases = {
      {{.name = "clean", .rate = 22050}},
      {{.name = "inverted, noisy", .rate = 22050, .inverted = true, .snr_db = 10}},
      {{.name = "dull, slow and noisy",
        .rate = 22050,
        .snr_db = 12,
        .speed = 0.95,
        .lowpass_hz = 1800}},
      {{.name = "weak blocks", .rate = 22050}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.degradation.name);
    audio::Recording recording;
    recording.sample_rate = c.degradation.rate;
    recording.samples = degrade(tape.bytes(), c.degradation);
    if (c.weak) recording.samples = weakened(std::move(recording.samples), recording.sample_rate);
    audio::ImportSettings settings;
    settings.window_samples = std::size_t{1} << 16;  // three seconds
    audio::ImportResult kept, spooled;
    ASSERT_EQ(audio::import_recording(recording, settings, kept), "");
    settings.settled_in_memory = 1;
    ASSERT_EQ(audio::import_recording(recording, settings, spooled), "");
    ASSERT_GT(spooled.blocks.size(), 50u);
    EXPECT_FALSE(spooled.blocks.held(0));  // the first blocks did wait in the file
    EXPECT_FALSE(spooled.blocks.read_failed());

    EXPECT_EQ(spooled.image, kept.image);
    EXPECT_EQ(spooled.good_blocks, kept.good_blocks);
    EXPECT_EQ(spooled.damaged_blocks, kept.damaged_blocks);
    EXPECT_EQ(spooled.uncertain_blocks, kept.uncertain_blocks);
    EXPECT_EQ(spooled.recovered_blocks, kept.recovered_blocks);
    EXPECT_EQ(spooled.lost_blocks, kept.lost_blocks);
    ASSERT_EQ(spooled.blocks.size(), kept.blocks.size());
    std::size_t i = 0;
    for (const audio::BlockRead& block : spooled.blocks) {
      const audio::BlockRead other = kept.blocks[i];
      SCOPED_TRACE("block " + std::to_string(i++));
      EXPECT_EQ(block.sample, other.sample);
      EXPECT_EQ(block.end_sample, other.end_sample);
      EXPECT_EQ(block.offset, other.offset);
      EXPECT_EQ(block.end_offset, other.end_offset);
      EXPECT_EQ(block.type, other.type);
      EXPECT_EQ(block.damaged, other.damaged);
      EXPECT_STREQ(block.read_by, other.read_by);
      EXPECT_EQ(block.uncertain, other.uncertain);
      EXPECT_EQ(audio::doubt_text(block, recording.sample_rate),
                audio::doubt_text(other, recording.sample_rate));
      for (const std::uint64_t offset : {block.offset, block.offset + 2, block.end_offset})
        EXPECT_EQ(spooled.sample_at(offset), kept.sample_at(offset));
    }
    if (c.weak) {
      EXPECT_GE(spooled.uncertain_blocks, 6);  // the weak ones at least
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

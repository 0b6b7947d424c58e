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
#include "support/run_program.h"
#include "support/tape_builder.h"

namespace r38 {
namespace {

using namespace test;
using audio::SampleType;
using Files = std::map<std::string, std::vector<std::uint8_t>>;

// One of each file type, small enough to keep the recordings a few seconds long, with a pause
// of about a second between two of them: a run too long for one image word.
TapeBuilder every_file_type() {
  TapeBuilder tape;
  tape.file(basic_file("HELLO", "10 PRINT \"HI\"\r\n20 GOTO 10\r\n"))
      .word(0, 3 * COUNT_MASK)
      .file(basic_file("ICODE", std::string("\x8F\x01\x02\x00\xFF", 5), false))
      .file(data_file("SCORES", pattern_bytes(40, 3)))
      .file(machine_file("GAME", pattern_bytes(60, 7), 0xC000, 0xC010));
  return tape;
}

const Files& expected_files() {
  static const Files files = {
      {"HELLO.BAS", bytes_of("10 PRINT \"HI\"\r\n20 GOTO 10\r\n")},
      {"ICODE.IBA", {0x8F, 0x01, 0x02, 0x00, 0xFF}},
      {"SCORES.TXT", pattern_bytes(40, 3)},
      {"GAME.BIN", pattern_bytes(60, 7)},
  };
  return files;
}

class Collect : public ExtractorEvents {
 public:
  Files files;
  int damaged = 0;
  void checksum_error(bool, std::uint64_t) override { ++damaged; }
  bool file_started(const FileHeader& header) override {
    current_ = &files[header.output_name];
    return true;
  }
  void file_data(const std::uint8_t* bytes, std::size_t count) override {
    current_->insert(current_->end(), bytes, bytes + count);
  }
  void file_ended(const FileSummary&) override {}

 private:
  std::vector<std::uint8_t>* current_ = nullptr;
};

Collect files_on(const std::vector<std::uint8_t>& image) {
  Collect collect;
  ImageReader reader(image.data() + IMAGE_DATA_OFFSET, image.size() - IMAGE_DATA_OFFSET);
  TapeDecoder decoder(reader, PHASE_NORMAL);
  BlockBuffer buffer;
  extract_files(decoder, buffer, collect);
  return collect;
}

// Names and lengths, for a failure message.
std::string describe(const Files& files) {
  std::string text;
  for (const auto& [name, bytes] : files) text += name + " " + std::to_string(bytes.size()) + "; ";
  return text;
}

std::vector<float> render(const std::vector<std::uint8_t>& image, audio::ExportSettings settings) {
  std::vector<float> samples;
  audio::export_image(image, settings, [&](std::span<const float> chunk) {
    samples.insert(samples.end(), chunk.begin(), chunk.end());
    return std::string();
  });
  return samples;
}

// How a recording went wrong. The defaults leave it as exported.
struct Degradation {
  std::string name;
  SampleType type = SampleType::PCM_16;
  double rate = 44100;
  audio::Shape shape = audio::Shape::SQUARE;
  double gain_db = 0;  // of the exported level (0.9 of full scale)
  double fade_db = 0;  // the level changing by this much from start to end
  double dc = 0;       // offset, as a share of the amplitude
  // The whole signal upside down. The standard cells read alike either way up, so this must
  // simply not hurt.
  bool inverted = false;
  double snr_db = INFINITY;  // white noise against the signal's power
  double speed = 1;          // played this much faster than recorded
  double drift = 0;          // speed changing by this share from start to end
  double lowpass_hz = 0;     // a first-order low-pass (a dull head)
};

std::vector<float> degrade(const std::vector<std::uint8_t>& image, const Degradation& d) {
  audio::ExportSettings settings;
  settings.sample_rate = d.rate;
  settings.baud = 1200 * d.speed;
  settings.shape = d.shape;
  std::vector<float> clean = render(image, settings);
  std::vector<float> out;
  if (d.drift != 0) {  // resample along a linearly changing speed
    double at = 0;
    for (std::size_t i = 0; at + 1 < clean.size(); ++i) {
      const auto k = static_cast<std::size_t>(at);
      out.push_back(static_cast<float>(clean[k] + (clean[k + 1] - clean[k]) * (at - k)));
      at += 1 + d.drift * static_cast<double>(i) / static_cast<double>(clean.size());
    }
  } else {
    out = clean;
  }
  if (d.lowpass_hz > 0) {
    const double a = 1 - std::exp(-2 * std::numbers::pi * d.lowpass_hz / d.rate);
    double y = 0;
    for (float& x : out) x = static_cast<float>(y += a * (x - y));
  }
  double power = 0;
  for (float x : out) power += static_cast<double>(x) * x;
  power /= static_cast<double>(out.size());
  const double gain = std::pow(10.0, d.gain_db / 20) * (d.inverted ? -1 : 1);
  std::mt19937 random(38);
  std::normal_distribution<double> noise(0, std::sqrt(power) * std::pow(10.0, -d.snr_db / 20));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double n = std::isfinite(d.snr_db) ? noise(random) : 0;
    const double share = static_cast<double>(i) / static_cast<double>(out.size());
    const double fade = std::pow(10.0, d.fade_db * share / 20);
    out[i] = static_cast<float>(gain * fade * (out[i] + n + d.dc * settings.amplitude));
  }
  return out;
}

TEST(AudioImport, ShortHalfCycleIsFoundAmongGlitchesSilenceAndEitherCluster) {
  struct Case {
    std::string name;
    std::vector<double> lengths;
    double expected;
  };
  const std::vector<Case> cases = {
      {"both clusters", {9, 9.2, 8.9, 18.1, 9.1, 18.3, 9, 17.9}, 9.05},
      {"short cycles alone (a lead-in)", {9, 9.2, 8.8, 9, 9.1, 8.9}, 9},
      // Runs outside both clusters outnumber those in them: noise bursts and long pauses.
      {"more outliers than signal",
       {9, 18, 9, 9, 18, 9, 0.3, 1e6, 3e7, 4e5, 5e4, 700, 3000, 0.6, 60, 150},
       9},
      {"nothing usable", {0, -1, 0.01}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(audio::find_short_half_cycle(c.lengths), c.expected, 0.1) << c.name;
  }
}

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
    EXPECT_EQ(reader.whole_samples(), c.whole);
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

// The real executables: export, import, then the converter on the imported image.
TEST(AudioCli, ChannelChoosesWhichChannelOfAStereoRecordingIsRead) {
  const TempDir dir;
  write_file(dir / "tape.r38", every_file_type().bytes());
  const std::vector<float> tape = render(every_file_type().bytes(), {});
  std::vector<float> stereo;  // the left channel silent, the tape on the right
  for (float v : tape) stereo.insert(stereo.end(), {0.0f, v});
  audio::RecordingWriter writer;
  ASSERT_EQ(writer.open((dir / "stereo.wav").string(), 44100, SampleType::PCM_16, 2), "");
  ASSERT_EQ(writer.write(stereo), "");
  ASSERT_EQ(writer.close(), "");

  const RunResult left = run_r38({"import", "stereo.wav", "-o", "left.r38"}, dir.path());
  EXPECT_EQ(left.status, 1);
  EXPECT_EQ(left.err,
            "r38: stereo.wav: no tape signal found: not a single block, good or damaged\n");
  const RunResult right =
      run_r38({"import", "stereo.wav", "-o", "right.r38", "--channel", "2"}, dir.path());
  EXPECT_EQ(right.status, 0) << right.err;
  EXPECT_NE(right.out.find("blocks     12 good, 0 damaged\n"), std::string::npos) << right.out;
}

RunResult convert_back(const TempDir& dir, const std::vector<std::string>& export_options,
                       const std::string& audio_name) {
  std::vector<std::string> args = {"export", "tape.r38", "-o", audio_name};
  args.insert(args.end(), export_options.begin(), export_options.end());
  const RunResult exported = run_r38(args, dir.path());
  EXPECT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(exported.err, "");
  const RunResult imported = run_r38({"import", audio_name, "-o", "back.r38"}, dir.path());
  std::filesystem::create_directory(dir / "out");
  const RunResult converted = run_r38dec({"../back.r38"}, dir / "out");
  EXPECT_EQ(converted.status, 0);
  return imported;
}

TEST(AudioCli, ExportThenImportGivesBackEveryFile) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "tape.wav"},
      {{"--rate", "22050", "--bits", "24", "--shape", "sine", "--phase", "reverse", "--baud",
        "1100"},
       "tape.flac"},
      {{"--bits", "float", "--rate", "96000"}, "tape.aiff"},
      // Every other container the name can choose, where the installed library writes it.
      {{"--bits", "8"}, "tape.caf"},
      {{}, "tape.w64"},
      {{}, "tape.au"},
      {{}, "tape.ogg"},
      {{"--rate", "48000"}, "tape.opus"},
      {{}, "TAPE.MP3"},
      // The least rate each speed allows, in both shapes.
      {{"--baud", "2400", "--rate", "13200"}, "tape.wav"},
      {{"--baud", "4800", "--rate", "26400", "--shape", "sine"}, "tape.wav"},
  };
  const std::string writable = audio::writable_extensions() + ",";
  for (const auto& [options, name] : cases) {
    SCOPED_TRACE(name);
    std::string extension = name.substr(name.rfind('.'));
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (writable.find(extension + ",") == std::string::npos) continue;
    // The container is the one the name asks for, not WAV under another name.
    const std::map<std::string, std::string> containers = {
        {".wav", "WAV"}, {".flac", "FLAC"}, {".aiff", "AIFF"}, {".caf", "CAF"},     {".w64", "W64"},
        {".au", "AU"},   {".ogg", "OGG"},   {".opus", "OGG"},  {".mp3", "MPEG-1/2"}};
    const TempDir dir;
    write_file(dir / "tape.r38", every_file_type().bytes());
    const RunResult imported = convert_back(dir, options, name);
    EXPECT_EQ(imported.status, 0) << imported.err;
    EXPECT_NE(imported.out.find(name + " (" + containers.at(extension) + " "), std::string::npos)
        << imported.out;
    EXPECT_NE(imported.out.find("blocks     12 good, 0 damaged\n"), std::string::npos)
        << imported.out;
    for (const auto& [file, bytes] : expected_files())
      EXPECT_EQ(read_file(dir / "out" / file), bytes);
  }
}

TEST(AudioCli, ImportOfADamagedTapeWritesTheImageAndExitsWith1) {
  const TempDir dir;
  TapeBuilder tape;
  tape.file(basic_file("HELLO", "10 END\r\n")).block_with_checksum(BLOCK_DATA, {1, 2, 3}, 0x55);
  write_file(dir / "tape.r38", tape.bytes());
  const RunResult imported = convert_back(dir, {}, "tape.wav");
  EXPECT_EQ(imported.status, 1);
  EXPECT_NE(imported.out.find("blocks     3 good, 1 damaged\n"), std::string::npos) << imported.out;
  EXPECT_EQ(read_text(dir / "out" / "HELLO.BAS"), "10 END\r\n");
}

TEST(AudioCli, UnreadableRecordingsAndBadOptionsAreClearErrors) {
  const TempDir dir;
  write_file(dir / "empty.wav", {});
  write_file(dir / "text.wav", bytes_of("just some text, not audio at all\n"));
  write_file(dir / "tape.r38", every_file_type().bytes());
  {
    audio::RecordingWriter silence;
    ASSERT_EQ(silence.open((dir / "silence.wav").string(), 44100, SampleType::PCM_16), "");
    ASSERT_EQ(silence.write(std::vector<float>(44100, 0.0f)), "");
    ASSERT_EQ(silence.close(), "");
  }
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"import", "missing.wav", "-o", "x.r38"}, "r38: missing.wav: No such file or directory\n"},
      {{"import", "empty.wav", "-o", "x.r38"}, "r38: empty.wav: not a readable recording ("},
      {{"import", "text.wav", "-o", "x.r38"}, "r38: text.wav: not a readable recording ("},
      {{"import", "silence.wav", "-o", "x.r38", "--channel", "2"},
       "r38: silence.wav: the recording has 1 channel, not 2\n"},
      {{"import", "silence.wav"}, "r38: import: name the image to write with -o\n"},
      {{"import", "silence.wav", "-o", "x.r38", "--hysteresis", "2"},
       "r38: import: --hysteresis takes a number from 0.02 to 0.9\n"},
      {{"import", "silence.wav", "-o", "x.r38", "--polarity", "up"},
       "r38: import: --polarity takes normal, reverse or auto\n"},
      {{"export", "silence.wav", "-o", "x.wav"}, "r38: silence.wav: not a tape image\n"},
      {{"export", "tape.r38", "-o", "x.flac", "--bits", "float"},
       "r38: x.flac: this container cannot hold that sample type\n"},
      {{"export", "tape.r38", "-o", "x.wav", "--rate", "4000"},
       "r38: export: --rate takes 8000 to 192000\n"},
      {{"export", "tape.r38", "-o", "x", "--rate", "8000"},
       "r38: x: cannot tell the container from the name; name it .wav, "},
      {{"export", "tape.r38", "-o", "x.wave"},
       "r38: x.wave: cannot tell the container from the name; name it .wav, "},
      {{"export", "tape.r38", "-o", "x.wav", "--rate", "11025", "--baud", "2400"},
       "r38: export: --rate 11025 cannot hold a bit cell at 2400 baud: the least rate is "
       "13200\n"},
      {{"export", "tape.r38", "-o", "x.wav", "--baud", "20000"},
       "r38: export: --rate 44100 cannot hold a bit cell at 20000 baud: the least rate is "
       "110000\n"},
      {{"export", "tape.r38", "-o", "x.ogg", "--bits", "16"},
       "r38: x.ogg: a .ogg file stores compressed audio, not a sample type of its own\n"},
      {{"export", "tape.r38", "-o", "x.opus"},
       "r38: x.opus: Opus takes 8000, 12000, 16000, 24000 or 48000 Hz only\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[0]);
    const RunResult result = run_r38(c.args, dir.path());
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err.substr(0, c.message.size()), c.message) << result.err;
    EXPECT_EQ(result.out, "");
  }
  for (const char* name : {"x.r38", "x", "x.wave", "x.wav", "x.ogg", "x.opus"}) {
    EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
  }
}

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

// Silence, noise, or an image without a block: nothing was found, which is no success.
TEST(AudioCli, NothingFoundIsStatusOneInEveryCommandThatReadsATape) {
  const TempDir dir;
  const auto write_wav = [&](const std::string& name, const std::vector<float>& samples) {
    audio::RecordingWriter writer;
    ASSERT_EQ(writer.open((dir / name).string(), 44100, SampleType::PCM_16), "");
    ASSERT_EQ(writer.write(samples), "");
    ASSERT_EQ(writer.close(), "");
  };
  write_wav("silence.wav", std::vector<float>(44100, 0.0f));
  std::mt19937 random(12);
  std::normal_distribution<float> hiss(0, 0.2f);
  std::vector<float> noise(2 * 44100);
  for (float& v : noise) v = std::clamp(hiss(random), -1.0f, 1.0f);
  write_wav("noise.wav", noise);
  TapeBuilder lead_in_only;
  write_file(dir / "blank.r38", lead_in_only.idle_bits(2000).bytes());

  for (const std::string tape : {"silence.wav", "noise.wav", "blank.r38"}) {
    std::vector<std::vector<std::string>> commands = {
        {"list", tape}, {"list", "--json", tape}, {"extract", tape}, {"scope", tape}};
    if (tape.ends_with(".wav")) commands.push_back({"import", tape, "-o", "out.r38"});
    for (const auto& args : commands) {
      SCOPED_TRACE(args[0] + " " + tape);
      const RunResult r = run_r38(args, dir.path());
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err,
                "r38: " + tape + ": no tape signal found: not a single block, good or damaged\n");
    }
  }
  // The image is written all the same, and reads as what it is.
  const RunResult listed = run_r38({"list", "out.r38"}, dir.path());
  EXPECT_EQ(listed.status, 1);
  EXPECT_NE(listed.out.find("0 files"), std::string::npos);
}

TEST(AudioCli, ListAndExtractTakeRecordingsAsTheyTakeImages) {
  const TempDir dir;
  audio::RecordingWriter writer;
  ASSERT_EQ(writer.open((dir / "tape.flac").string(), 48000, SampleType::PCM_16), "");
  ASSERT_EQ(writer.write(degrade(every_file_type().bytes(),
                                 {.name = "noisy", .rate = 48000, .inverted = true, .snr_db = 20})),
            "");
  ASSERT_EQ(writer.close(), "");
  std::filesystem::create_directory(dir / "out");

  const RunResult listed = run_r38({"list", "tape.flac"}, dir.path());
  EXPECT_EQ(listed.status, 0) << listed.err;
  // Files are placed by the time in the recording at which their header begins: after the
  // 256-bit lead-in of the first.
  std::smatch first;
  ASSERT_TRUE(std::regex_search(
      listed.out, first, std::regex(R"(STATUS +TIME\n"HELLO" .* intact +0:00:0([0-9.]+)\n)")))
      << listed.out;
  EXPECT_NEAR(std::stod(first[1]), 256 / 1200.0, 0.002);
  EXPECT_NE(run_r38({"list", "--json", "tape.flac"}, dir.path()).out.find("\"seconds\": 0.21"),
            std::string::npos);
  EXPECT_NE(listed.out.find(
                "4 files (4 intact, 0 incomplete, 0 uncertain), 132 bytes, 0 checksum errors"),
            std::string::npos)
      << listed.out;

  for (int round = 0; round < 2; ++round) {
    const RunResult extracted = run_r38(
        {"extract", "tape.flac", "-C", "out", "--no-clobber", "--hysteresis", "0.4"}, dir.path());
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    EXPECT_EQ(extracted.err, "");
    EXPECT_NE(extracted.out.find(round == 0 ? "  GAME.BIN\n" : "  GAME-1.BIN\n"), std::string::npos)
        << extracted.out;
  }
  for (const auto& [name, bytes] : expected_files()) {
    EXPECT_EQ(read_file(dir / "out" / name), bytes) << name;
    const auto dot = name.find('.');
    EXPECT_EQ(read_file(dir / "out" / (name.substr(0, dot) + "-1" + name.substr(dot))), bytes);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "out"), {}), 8);

  const RunResult bad_option = run_r38({"extract", "tape.flac", "--channel", "0"}, dir.path());
  EXPECT_EQ(bad_option.status, 2);
  EXPECT_TRUE(bad_option.err.starts_with("r38: extract: --channel takes a channel number from 1\n"))
      << bad_option.err;
}

}  // namespace
}  // namespace r38

// The real executables on recordings: export, import, list and extract.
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

// --channel picks the channel of a stereo recording that is read; where the one read holds no
// tape signal and the other is far louder, every command that reads a tape says to read that one.
TEST(AudioCli, ChannelChoosesWhichChannelOfAStereoRecordingIsRead) {
  const TempDir dir;
  // The image of every file type, rendered to samples with default export settings.
  const std::vector<float> tape = render(every_file_type().bytes(), {});
  // The left channel silent, the tape on the right: loud, and below what is worth a hint.
  for (const auto& [name, gain] : {std::pair{"stereo.wav", 1.0f}, {"faint.wav", 0.0003f}}) {
    std::vector<float> stereo;
    // Each frame pairs a silent first channel with the tape, scaled by `gain`, on the second.
    for (float v : tape) stereo.insert(stereo.end(), {0.0f, v * gain});
    audio::RecordingWriter writer;
    ASSERT_EQ(writer.open((dir / name).string(), 44100, SampleType::PCM_16, 2), "");
    ASSERT_EQ(writer.write(stereo), "");
    ASSERT_EQ(writer.close(), "");
  }
  const std::string nothing = "no tape signal found: not a single block, good or damaged\n";
  const std::string hint =
      "r38: stereo.wav: channel 2 holds a far louder signal: try --channel 2\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Without --channel the silent first channel is read, so import, list, extract and scope all
  // fail with status 1 and add the hint. The faint recording, at a gain of 0.0003, is too quiet to
  // earn the hint. Naming channel 2 reads the tape and succeeds silently.
  const std::vector<Case> cases = {
      {{"import", "stereo.wav", "-o", "left.r38"}, 1, "r38: stereo.wav: " + nothing + hint},
      {{"list", "stereo.wav"}, 1, "r38: stereo.wav: " + nothing + hint},
      {{"extract", "-q", "stereo.wav"}, 1, "r38: stereo.wav: " + nothing + hint},
      {{"scope", "-q", "stereo.wav"}, 1, "r38: stereo.wav: " + nothing + hint},
      {{"import", "faint.wav", "-o", "faint.r38"}, 1, "r38: faint.wav: " + nothing},
      {{"import", "stereo.wav", "-o", "right.r38", "--channel", "2"}, 0, ""},
  };
  for (const Case& c : cases) {
    // Labels each failure with its command and first argument.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const RunResult r = run_r38(c.args, dir.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
}

// Exports tape.r38 to `audio_name` with the given options, imports that recording back as
// back.r38, and extracts it with r38dec into out. It returns the import's result so that each
// caller can check its own status and report.
RunResult convert_back(const TempDir& dir, const std::vector<std::string>& export_options,
                       const std::string& audio_name) {
  std::vector<std::string> args = {"export", "tape.r38", "-o", audio_name};
  args.insert(args.end(), export_options.begin(), export_options.end());
  const RunResult exported = run_r38(args, dir.path());
  EXPECT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(exported.err, "");
  const RunResult imported = run_r38({"import", audio_name, "-o", "back.r38"}, dir.path());
  std::filesystem::create_directory(dir / "out");
  // r38dec runs inside out, so the image is named relative to it and the extracted files land
  // there.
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
  // The trailing comma lets every entry, the last included, match as extension plus comma, so one
  // extension cannot match merely as the start of a longer one.
  const std::string writable = audio::writable_extensions() + ",";
  for (const auto& [options, name] : cases) {
    SCOPED_TRACE(name);
    std::string extension = name.substr(name.rfind('.'));
    // Lowercased, so that TAPE.MP3 is checked and mapped as .mp3.
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Containers the installed library cannot write are skipped rather than failed.
    if (writable.find(extension + ",") == std::string::npos) continue;
    // The container is the one the name asks for, not WAV under another name.
    const std::map<std::string, std::string> containers = {
        {".wav", "WAV"}, {".flac", "FLAC"}, {".aiff", "AIFF"}, {".caf", "CAF"},     {".w64", "W64"},
        {".au", "AU"},   {".ogg", "OGG"},   {".opus", "OGG"},  {".mp3", "MPEG-1/2"}};
    const TempDir dir;
    write_file(dir / "tape.r38", every_file_type().bytes());
    const RunResult imported = convert_back(dir, options, name);
    EXPECT_EQ(imported.status, 0) << imported.err;
    // The import report names the recording followed by its container in parentheses.
    EXPECT_NE(imported.out.find(name + " (" + containers.at(extension) + " "), std::string::npos)
        << imported.out;
    // Every block of the image survives the round trip: 12 good and none damaged.
    EXPECT_NE(imported.out.find("blocks     12 good, 0 damaged\n"), std::string::npos)
        << imported.out;
    // Each file r38dec extracts must match the expected bytes exactly.
    for (const auto& [file, bytes] : expected_files())
      EXPECT_EQ(read_file(dir / "out" / file), bytes);
  }
}

TEST(AudioCli, ImportOfADamagedTapeWritesTheImageAndExitsWith1) {
  const TempDir dir;
  TapeBuilder tape;
  // A HELLO file followed by a data block whose stated checksum makes it read as damaged.
  tape.file(basic_file("HELLO", "10 END\r\n")).block_with_checksum(BLOCK_DATA, {1, 2, 3}, 0x55);
  write_file(dir / "tape.r38", tape.bytes());
  const RunResult imported = convert_back(dir, {}, "tape.wav");
  // Damage gives status 1, yet the image is still written and HELLO.BAS still extracts intact.
  EXPECT_EQ(imported.status, 1);
  EXPECT_NE(imported.out.find("blocks     3 good, 1 damaged\n"), std::string::npos) << imported.out;
  EXPECT_EQ(read_text(dir / "out" / "HELLO.BAS"), "10 END\r\n");
}

// Each case must exit with status 2, print nothing on stdout, and leave no output file behind.
TEST(AudioCli, UnreadableRecordingsAndBadOptionsAreClearErrors) {
  const TempDir dir;
  write_file(dir / "empty.wav", {});
  write_file(dir / "text.wav", bytes_of("just some text, not audio at all\n"));
  write_file(dir / "tape.r38", every_file_type().bytes());
  {
    audio::RecordingWriter silence;
    ASSERT_EQ(silence.open((dir / "silence.wav").string(), 44100, SampleType::PCM_16), "");
    // One second of mono silence, which the import parses but finds no tape in.
    ASSERT_EQ(silence.write(std::vector<float>(44100, 0.0f)), "");
    ASSERT_EQ(silence.close(), "");
  }
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Messages without a final newline are prefixes; the rest, such as the library's reason or the
  // list of extensions, is not compared.
  const std::vector<Case> cases = {
      {{"import", "missing.wav", "-o", "x.r38"}, "r38: missing.wav: No such file or directory\n"},
      {{"import", "empty.wav", "-o", "x.r38"}, "r38: empty.wav: not a readable recording ("},
      {{"import", "text.wav", "-o", "x.r38"}, "r38: text.wav: not a readable recording ("},
      {{"import", "silence.wav", "-o", "x.r38", "--channel", "2"},
       "r38: silence.wav: the recording has 1 channel, not 2\n"},
      {{"import", "silence.wav", "-o", "x.r38", "-C", "d"},
       "r38: import: -C and -o both name where to write\n"},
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
    // Only the start of stderr, up to the expected message's length, is compared.
    EXPECT_EQ(result.err.substr(0, c.message.size()), c.message) << result.err;
    EXPECT_EQ(result.out, "");
  }
  // A refused command creates no file, not even an empty one.
  for (const char* name : {"x.r38", "x", "x.wave", "x.wav", "x.ogg", "x.opus"}) {
    EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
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
  // A fixed seed makes the noise the same on every run.
  std::mt19937 random(12);
  std::normal_distribution<float> hiss(0, 0.2f);
  std::vector<float> noise(2 * 44100);
  // Gaussian hiss with a deviation of 0.2, clamped to full scale.
  for (float& v : noise) v = std::clamp(hiss(random), -1.0f, 1.0f);
  write_wav("noise.wav", noise);
  TapeBuilder lead_in_only;
  // An image holding only 2000 idle bits of lead-in, with no block.
  write_file(dir / "blank.r38", lead_in_only.idle_bits(2000).bytes());

  for (const std::string tape : {"silence.wav", "noise.wav", "blank.r38"}) {
    std::vector<std::vector<std::string>> commands = {
        {"list", tape}, {"list", "--json", tape}, {"extract", tape}, {"scope", tape}};
    // Only the recordings are imported; blank.r38 is already an image.
    if (tape.ends_with(".wav")) commands.push_back({"import", tape, "-o", "out.r38"});
    for (const auto& args : commands) {
      SCOPED_TRACE(args[0] + " " + tape);
      const RunResult r = run_r38(args, dir.path());
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err,
                "r38: " + tape + ": no tape signal found: not a single block, good or damaged\n");
      // Noise has a speed of its own, but it is no tape's.
      if (args[0] == "scope" || args[0] == "import") {
        // scope and import also report the speed, which is none when no block was read.
        EXPECT_NE(r.out.find("speed      none: no block was read\n"), std::string::npos) << r.out;
      }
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
  // Written as FLAC at 48000 Hz, inverted, with noise at 20 dB SNR.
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
  // Captures the fractional seconds of HELLO's time in the TIME column.
  ASSERT_TRUE(std::regex_search(
      listed.out, first, std::regex(R"(STATUS +TIME\n"HELLO" .* intact +0:00:0([0-9.]+)\n)")))
      << listed.out;
  // 256 lead-in bits at 1200 bits a second give 0.2133 s, which must match within 2 ms.
  EXPECT_NEAR(std::stod(first[1]), 256 / 1200.0, 0.002);
  EXPECT_NE(run_r38({"list", "--json", "tape.flac"}, dir.path()).out.find("\"seconds\": 0.21"),
            std::string::npos);
  // The summary must count all four files intact and no checksum errors.
  EXPECT_NE(listed.out.find(
                "4 files (4 intact, 0 incomplete, 0 uncertain), 132 bytes, 0 checksum errors"),
            std::string::npos)
      << listed.out;

  // With --no-clobber the second round keeps the first round's files and writes each new one with
  // a -1 suffix: GAME.BIN, then GAME-1.BIN.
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
    // The suffix goes before the first dot, so HELLO.BAS becomes HELLO-1.BAS.
    EXPECT_EQ(read_file(dir / "out" / (name.substr(0, dot) + "-1" + name.substr(dot))), bytes);
  }
  // Eight entries: the four files, twice over.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "out"), {}), 8);

  // Channels count from 1, so 0 is a usage error with status 2.
  const RunResult bad_option = run_r38({"extract", "tape.flac", "--channel", "0"}, dir.path());
  EXPECT_EQ(bad_option.status, 2);
  EXPECT_TRUE(bad_option.err.starts_with("r38: extract: --channel takes a channel number from 1\n"))
      << bad_option.err;
}

}  // namespace
}  // namespace r38

// Worn tapes and tired decks: each family of effects swept in severity, every recording read by
// the plain reader of support/worn_audio.h and by the import. Wherever the plain reader brings
// every file back whole, the import must too; the cases marked `beyond` are where the plain
// reader fails and the import must not. Where both fail, the import reads more good blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "audio/block_survey.h"
#include "audio/exporter.h"
#include "audio/importer.h"
#include "audio/recording.h"
#include "extract/catalogue.h"
#include "extract/phase_choice.h"
#include "support/run_program.h"
#include "support/tape_builder.h"
#include "support/worn_audio.h"

namespace r38 {
namespace {

using namespace test;

constexpr double RATE = 44100;

// A BASIC program of three blocks, then a machine-language program: about six seconds of tape,
// recorded as two images so that a pause can go between them.
std::vector<std::uint8_t> first_file() {
  std::string program;
  for (int line = 10; program.size() < 560; line += 10)
    program += std::to_string(line) + " PRINT \"LINE " + std::to_string(line) + "\"\r\n";
  return TapeBuilder().file(basic_file("LISTING", program)).bytes();
}
std::vector<std::uint8_t> second_file() {
  return TapeBuilder().file(machine_file("CODE", pattern_bytes(150, 5), 0x4000, 0x4000)).bytes();
}

std::vector<float> render(const std::vector<std::uint8_t>& image) {
  std::vector<float> samples;
  audio::ExportSettings settings;
  settings.sample_rate = RATE;
  settings.shape = audio::Shape::SINE;
  audio::export_image(image, settings, [&](std::span<const float> chunk) {
    samples.insert(samples.end(), chunk.begin(), chunk.end());
    return std::string();
  });
  return samples;
}

using Effect = std::function<void(std::vector<float>&)>;

struct Case {
  std::string name;
  Effect effect;
  bool beyond = false;    // the plain reader fails here; the import must not
  bool all_good = false;  // and it calls every block good: none is left uncertain
};

struct Outcome {
  bool plain = false;
  bool imported = false;
  int uncertain = 0;
  bool loss_reported = false;  // a damaged or lost block, or no image at all
  int plain_good = 0;          // good blocks in each reader's image
  int imported_good = 0;
  std::string detail;
};

// Whether every file the image holds is complete, and no block strays outside a file.
bool intact(const std::vector<std::uint8_t>& image) {
  TapeCatalogue catalogue;
  read_image(image, PHASE_NORMAL, catalogue);
  return catalogue.all_accounted_for();
}

Outcome read_both(const std::vector<float>& samples) {
  static const auto expected = [] {
    auto files = whole_files(first_file());
    files.merge(whole_files(second_file()));
    return files;
  }();
  Outcome outcome;
  const std::vector<std::uint8_t> plain = plain_read(samples);
  outcome.plain = whole_files(plain) == expected;
  for (const audio::BlockSite& site : audio::survey_blocks(plain, PHASE_NORMAL))
    outcome.plain_good += !site.damaged;
  audio::Recording recording;
  recording.samples = samples;
  recording.sample_rate = RATE;
  audio::ImportResult result;
  const std::string error = audio::import_recording(recording, {}, result);
  // As the command does, a block outside any file (its header lost) counts as a loss.
  outcome.loss_reported = !error.empty() || result.damaged_blocks > 0 ||
                          !result.lost_blocks.empty() || result.good_blocks == 0 ||
                          !intact(result.image);
  outcome.imported_good = result.good_blocks;
  outcome.uncertain = result.uncertain_blocks;
  outcome.imported =
      error.empty() && whole_files(result.image) == expected && !outcome.loss_reported;
  // Read in windows of three seconds, as a long recording is read, the tape may read worse
  // where windows meet, but a block it does not read is still reported.
  audio::ImportSettings windowed;
  windowed.window_samples = std::size_t{1} << 17;
  audio::ImportResult pieces;
  const std::string windowed_error = audio::import_recording(recording, windowed, pieces);
  // (The command also counts a file the image holds incomplete as a loss.)
  const bool windowed_whole = windowed_error.empty() && whole_files(pieces.image) == expected;
  const bool windowed_loss_reported = !windowed_error.empty() || pieces.damaged_blocks > 0 ||
                                      !pieces.lost_blocks.empty() || pieces.good_blocks == 0 ||
                                      !intact(pieces.image);
  EXPECT_TRUE(windowed_whole || windowed_loss_reported)
      << "in windows: " << pieces.good_blocks << " good, nothing lost reported";
  outcome.detail = error.empty()
                       ? std::to_string(result.good_blocks) + " good (" +
                             std::to_string(result.recovered_blocks) + " by a later pass), " +
                             std::to_string(result.uncertain_blocks) + " uncertain, " +
                             std::to_string(result.damaged_blocks) + " damaged, " +
                             std::to_string(result.lost_blocks.size()) + " lost"
                       : error;
  return outcome;
}

void check_family(const std::vector<Case>& cases, const std::vector<float>& clean) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> samples = clean;
    c.effect(samples);
    const Outcome outcome = read_both(samples);
    std::printf("  %-44s plain %-4s %d good, import %-4s (%s)\n", c.name.c_str(),
                outcome.plain ? "ok" : "FAIL", outcome.plain_good, outcome.imported ? "ok" : "FAIL",
                outcome.detail.c_str());
    if (outcome.plain) {
      EXPECT_TRUE(outcome.imported) << "the plain reader reads it: " << outcome.detail;
    }
    // A read that lost data says so.
    if (!outcome.imported) {
      EXPECT_TRUE(outcome.loss_reported) << outcome.detail;
    }
    // Where neither brings every file back, the import still reads more blocks.
    if (!outcome.plain && !outcome.imported) {
      EXPECT_GT(outcome.imported_good, outcome.plain_good) << outcome.detail;
    }
    if (c.all_good) {
      EXPECT_TRUE(outcome.imported && outcome.uncertain == 0) << outcome.detail;
    }
    if (c.beyond) {
      EXPECT_FALSE(outcome.plain) << "no longer a case where the plain reader fails";
      EXPECT_TRUE(outcome.imported) << outcome.detail;
    }
  }
}

const std::vector<float>& first_part() {
  static const std::vector<float> samples = render(first_file());
  return samples;
}

const std::vector<float>& clean_recording() {
  static const std::vector<float> samples = [] {
    std::vector<float> both = first_part();
    const std::vector<float> second = render(second_file());
    both.insert(both.end(), second.begin(), second.end());
    return both;
  }();
  return samples;
}

TEST(WornTape, Dropouts) {
  std::vector<Case> cases;
  for (double depth : {12.0, 20.0, 30.0}) {
    for (double ms : {5.0, 20.0, 60.0}) {
      cases.push_back(
          {std::to_string(int(depth)) + " dB for " + std::to_string(int(ms)) + " ms",
           [=](std::vector<float>& s) { add_dropouts(s, RATE, depth, ms / 1000, 1, 7); }});
    }
  }
  check_family(cases, clean_recording());
}

TEST(WornTape, GainControlPumping) {
  std::vector<Case> cases;
  for (double drop : {10.0, 15.0, 20.0, 30.0})
    cases.push_back({std::to_string(int(drop)) + " dB, 0.5 s release",
                     [=](std::vector<float>& s) { add_agc_pumping(s, RATE, drop, 0.5, 1.5, 3); }});
  check_family(cases, clean_recording());
}

TEST(WornTape, PrintThrough) {
  std::vector<Case> cases;
  for (double level : {-20.0, -12.0, -8.0, -6.0, -4.0})
    cases.push_back(
        {"echoes at " + std::to_string(int(level)) + " dB",
         [=](std::vector<float>& s) { add_print_through(s, RATE, 1, level, level + 2); },
         level == -12});
  // The copy from the turn before 1.9 dB weaker than the one from the turn after: at -8 dB the
  // lifts left a block damaged and three lost, and the window smoothed over half a short
  // half-cycle either side reads every block.
  for (double level : {-8.0, -7.0})
    cases.push_back(
        {"echoes at " + std::to_string(int(level)) + " dB after, " +
             std::to_string(level - 1.9).substr(0, 4) + " dB before",
         [=](std::vector<float>& s) { add_print_through(s, RATE, 1, level - 1.9, level); }, true});
  check_family(cases, clean_recording());
}

// An echo laid over a block's bytes can sound like a lead-in ending there; a block read whole
// and trusted has no other block among its bytes, so nothing there is lost. Where every block
// reads, none may be counted lost besides.
TEST(WornTape, EchoesOverBlocksThatReadAreNoLostBlocks) {
  std::string text;
  for (int line = 0; text.size() < 2400; ++line) text += std::to_string(line * 37 % 1000) + "\r\n";
  const std::vector<std::uint8_t> image =
      TapeBuilder().file(data_file("DATA", {text.begin(), text.end()})).bytes();
  const int on_tape = static_cast<int>(audio::survey_blocks(image, PHASE_NORMAL).size());
  const std::vector<float> clean = render(image);
  for (const auto& [seconds, level] : {std::pair{1.0, -9.0}, {1.3, -8.0}, {1.3, -7.0}}) {
    SCOPED_TRACE(std::to_string(level) + " dB, " + std::to_string(seconds) + " s away");
    std::vector<float> samples = clean;
    add_print_through(samples, RATE, seconds, level - 2, level);
    audio::Recording recording;
    recording.samples = samples;
    recording.sample_rate = RATE;
    audio::ImportResult result;
    ASSERT_EQ(audio::import_recording(recording, {}, result), "");
    EXPECT_EQ(result.good_blocks, on_tape);
    EXPECT_TRUE(result.lost_blocks.empty()) << result.lost_blocks.size() << " lost";
  }
}

TEST(WornTape, BandLimits) {
  std::vector<Case> cases;
  // Near 1400 Hz the filter's delay differs most between the long cycles and the short ones:
  // every half-cycle beside a change between them moves, and the speed followed through every
  // run moves with them. At 700 Hz the short cycles lie 40 dB down and only the strongest lift
  // finds them, in every window (the tape's speed taken from the window that read its first
  // block, whichever reading read it); at 800 Hz the reading that reads most misses a header.
  for (double hz : {2400.0, 1800.0, 1450.0, 1400.0, 1200.0, 1000.0, 800.0, 700.0})
    cases.push_back({"4th-order low-pass at " + std::to_string(int(hz)) + " Hz",
                     [=](std::vector<float>& s) { low_pass(s, RATE, hz, 4); },
                     hz <= 1200 && hz != 800, hz == 1400});
  for (double hz : {1600.0, 1150.0, 1000.0, 800.0})
    cases.push_back({"2nd-order low-pass at " + std::to_string(int(hz)) + " Hz",
                     [=](std::vector<float>& s) { low_pass(s, RATE, hz, 2); }, hz == 1150});
  for (double hz : {800.0, 3200.0, 6400.0})
    cases.push_back({"high-pass at " + std::to_string(int(hz)) + " Hz",
                     [=](std::vector<float>& s) { high_pass(s, RATE, hz); }, true});
  for (double null_hz : {6000.0, 4000.0, 3000.0, 2600.0, 1400.0, 1220.0})
    cases.push_back(
        {"azimuth, first null at " + std::to_string(int(null_hz)) + " Hz",
         [=](std::vector<float>& s) { add_azimuth_error(s, RATE, 1 / (2 * null_hz)); }});
  check_family(cases, clean_recording());
}

TEST(WornTape, NoiseHumAndSpeed) {
  std::vector<Case> cases;
  for (double snr : {20.0, 12.0, 8.0, 6.0})
    cases.push_back({"hiss at " + std::to_string(int(snr)) + " dB SNR",
                     [=](std::vector<float>& s) { add_hiss(s, snr, 11); }, true});
  for (double level : {-20.0, -6.0, -3.0})
    cases.push_back({"hum at " + std::to_string(int(level)) + " dB",
                     [=](std::vector<float>& s) { add_hum(s, RATE, level); }});
  for (double depth : {0.02, 0.05})
    cases.push_back({"wow of " + std::to_string(int(depth * 100)) + " %",
                     [=](std::vector<float>& s) { s = wobble(s, RATE, depth, 0.7); }});
  for (double depth : {0.01, 0.03})
    cases.push_back({"flutter of " + std::to_string(int(depth * 100)) + " %",
                     [=](std::vector<float>& s) { s = wobble(s, RATE, depth, 12); }});
  // Speed changing within a cycle moves edges the way a lossy codec does, by more than the bit
  // decision allows, while each half-cycle stays plainly short or long.
  cases.push_back({"jitter of 20 % at 300 Hz",
                   [=](std::vector<float>& s) { s = wobble(s, RATE, 0.2, 300); }, true});
  check_family(cases, clean_recording());
}

// A motor that changes speed at once part way along the tape (a battery giving out, a belt that
// slips, two recordings spliced): every half-cycle after the step longer or shorter by as much.
TEST(WornTape, SpeedSteps) {
  struct Step {
    double factor;
    bool beyond;
  };
  std::vector<Case> cases;
  for (const Step step :
       {Step{0.9, false}, Step{0.8, false}, Step{0.7, true}, Step{0.6, true}, Step{1.3, false}}) {
    const int percent = static_cast<int>(std::lround(std::abs(1 - step.factor) * 100));
    cases.push_back({"a step " + std::to_string(percent) +
                         (step.factor < 1 ? " % slower" : " % faster") + " half way",
                     [=](std::vector<float>& s) { s = change_speed(s, s.size() / 2, step.factor); },
                     step.beyond});
  }
  check_family(cases, clean_recording());
}

// Hiss recorded with the signal, then the highs lost in playback: the short cycles sink towards
// the hiss left below the band limit.
TEST(WornTape, HissThroughABandLimit) {
  std::vector<Case> cases;
  // Deeper in the hiss, the short cycles need lifting more, and every reading timed by its
  // lead-ins: read as the first pass is timed, 2 and 4 blocks stayed damaged.
  for (double snr : {10.0, 8.0}) {
    cases.push_back({"hiss at " + std::to_string(int(snr)) + " dB, low-pass at 1300 Hz",
                     [=](std::vector<float>& s) {
                       add_hiss(s, snr, 13);
                       low_pass(s, RATE, 1300, 4);
                     },
                     true});
  }
  for (double hz : {1300.0, 1150.0}) {
    cases.push_back({"hiss at 12 dB, low-pass at " + std::to_string(int(hz)) + " Hz",
                     [=](std::vector<float>& s) {
                       add_hiss(s, 12, 13);
                       low_pass(s, RATE, hz, 4);
                       s = change_speed(s, 0, 0.94);
                     },
                     true});
  }
  check_family(cases, clean_recording());
}

// A deck that favours one polarity: every high half-cycle longer and every low one shorter by
// the same time, or the reverse. Beyond a third of a short half-cycle, the short half-cycles of
// one polarity reach towards the long ones of the other. With the highs half a short half-cycle
// short, the header after the first file is still lost (and said so).
TEST(WornTape, UnevenDuty) {
  std::vector<Case> cases;
  for (auto [duty, beyond] :
       {std::pair{0.2, false}, {0.35, true}, {0.5, true}, {-0.35, true}, {-0.5, false}}) {
    cases.push_back({"falls late by " + std::to_string(duty).substr(0, duty < 0 ? 5 : 4) +
                         " of a short half-cycle",
                     [=](std::vector<float>& s) {
                       DeckTiming deck{};
                       deck.late = deck.jitter = deck.wow = deck.flutter = 0;
                       deck.glitch_every = 1e9;
                       deck.duty = duty;
                       s = play_on_deck(s, RATE, RATE / (1200.0 * 4), deck, 1, 1);
                     },
                     beyond});
  }
  check_family(cases, clean_recording());
}

// A lossy codec leaves each cycle its length but moves the fall within it, so that the long
// halves spread until the bit decision is a close call here and there in every block.
TEST(WornTape, FallsThatWanderWithinTheirCycles) {
  struct Wander {
    double rms;  // of a short half-cycle
    bool beyond;
    bool all_good;
  };
  std::vector<Case> cases;
  for (const Wander w : {Wander{0.1, false, true}, {0.15, true, true}, {0.2, false, false}}) {
    cases.push_back(
        {"falls wander by " + std::to_string(w.rms).substr(0, 4) + " of a short half-cycle",
         [=](std::vector<float>& s) {
           DeckTiming deck{};
           deck.late = deck.jitter = deck.wow = deck.flutter = 0;
           deck.glitch_every = 1e9;
           deck.fall_wander = w.rms;
           s = play_on_deck(s, RATE, RATE / (1200.0 * 4), deck, 1, 3);
         },
         w.beyond, w.all_good});
  }
  check_family(cases, clean_recording());
}

TEST(WornTape, LongNoisyPausesBetweenFiles) {
  std::vector<Case> cases;
  // Half a minute of noise slices into many times more runs than the files do: the speed must
  // still come from the tape's lead-ins, not from the noise.
  for (auto [seconds, snr] : {std::pair{4.0, 40.0}, {4.0, 24.0}, {4.0, 12.0}, {30.0, 40.0}})
    cases.push_back(
        {std::to_string(int(seconds)) + " s of noise at " + std::to_string(int(snr)) + " dB SNR",
         [=](std::vector<float>& s) {
           const std::size_t at = first_part().size();
           const auto length = static_cast<std::size_t>(seconds * RATE);
           s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), length, 0.0f);
           add_hiss(s, snr, 5, at, at + length);
         },
         true});
  check_family(cases, clean_recording());
}

// Hiss lifted with the short cycles makes a window read again whole slice into more runs than
// its first reading did. Where that is more than a window holds, the reading stops early, and the
// window must end where it stopped: at the recording's end, the blocks after it went unread and
// uncounted. Windows of fewer runs than usual bring the stop into this short recording (at 21,000
// runs it fell before three of its eight blocks).
TEST(WornTape, AReadingThatStopsEarlyLeavesTheRestToTheNextWindow) {
  std::vector<float> samples = clean_recording();
  add_hiss(samples, 12, 13);
  low_pass(samples, RATE, 1300, 4);
  samples = change_speed(samples, 0, 0.94);
  audio::Recording recording;
  recording.samples = samples;
  recording.sample_rate = RATE;
  const std::size_t on_tape = audio::survey_blocks(first_file(), PHASE_NORMAL).size() +
                              audio::survey_blocks(second_file(), PHASE_NORMAL).size();
  for (std::size_t runs = 16000; runs <= 26000; runs += 1000) {
    SCOPED_TRACE(runs);
    audio::ImportSettings settings;
    settings.window_runs = runs;
    audio::ImportResult result;
    ASSERT_EQ(audio::import_recording(recording, settings, result), "");
    const std::size_t accounted =
        static_cast<std::size_t>(result.good_blocks + result.uncertain_blocks +
                                 result.damaged_blocks) +
        result.lost_blocks.size();
    EXPECT_GE(accounted, on_tape) << result.good_blocks << " good";
  }
}

void write_wav(const std::filesystem::path& path, const std::vector<float>& samples) {
  audio::RecordingWriter writer;
  ASSERT_EQ(writer.open(path.string(), RATE, audio::SampleType::PCM_16), "");
  ASSERT_EQ(writer.write(samples), "");
  ASSERT_EQ(writer.close(), "");
}

TEST(WornTapeCli, ImportSaysWhichPassReadEachBlockAndWhatItSawWhereNothingRead) {
  const TempDir dir;
  // Thresholds at 0.02 of the envelope lose blocks to hiss that other settings read: the whole
  // window smoothed reads most of them, and a stretch read again with low thresholds the end
  // block. Two blocks pass their checksums only on close calls that no reading makes clear: they
  // are uncertain, and the status says so.
  std::vector<float> noisy = clean_recording();
  add_hiss(noisy, 5, 4);
  write_wav(dir / "noisy.wav", noisy);
  const RunResult recovered =
      run_r38({"import", "-v", "--hysteresis", "0.02", "noisy.wav", "-o", "noisy.r38"}, dir.path());
  EXPECT_EQ(recovered.status, 1) << recovered.out << recovered.err;
  std::smatch counts;
  ASSERT_TRUE(
      std::regex_search(recovered.out, counts,
                        std::regex("\nblocks     ([0-9]+) good, ([0-9]+) uncertain, 0 "
                                   "damaged \\(1 of the good read only by a later pass\\)\n")))
      << recovered.out;
  EXPECT_EQ(std::stoi(counts[1]) + std::stoi(counts[2]), 8);
  EXPECT_GE(std::stoi(counts[2]), 1);
  EXPECT_NE(recovered.out.find(", type   1: uncertain, first pass, smoothed\n"), std::string::npos);
  EXPECT_NE(recovered.out.find("\nuncertain  0:00:00.388 to "), std::string::npos);
  EXPECT_NE(recovered.out.find(", type   0: good, first pass, smoothed\n"), std::string::npos);
  EXPECT_NE(recovered.out.find(", type 255: good, low thresholds, snapped\n"), std::string::npos)
      << recovered.out;

  std::vector<float> muffled = clean_recording();
  low_pass(muffled, RATE, 400, 4);  // no block survives any pass
  add_dropouts(muffled, RATE, 30, 0.05, 1, 7);
  write_wav(dir / "muffled.wav", muffled);
  const RunResult nothing = run_r38({"import", "muffled.wav", "-o", "muffled.r38"}, dir.path());
  EXPECT_EQ(nothing.status, 1);
  // Data-like signal is heard, so a lost block may be reported beside it.
  EXPECT_NE(nothing.out.find("blocks     0 good, 0 damaged"), std::string::npos) << nothing.out;
  EXPECT_NE(nothing.out.find("seen       the level drops by up to "), std::string::npos)
      << nothing.out;
  EXPECT_NE(nothing.out.find("seen       half-cycles of a tape signal, but no block's sync mark"),
            std::string::npos)
      << nothing.out;
  EXPECT_EQ(nothing.err,
            "r38: muffled.wav: no tape signal found: not a single block, good or damaged\n");
}

TEST(WornTapeCli, ScopeAndImportAgreeOnTheSpeedAcrossANoisyPause) {
  const TempDir dir;
  std::vector<float> samples = clean_recording();
  const std::size_t at = first_part().size();
  samples.insert(samples.begin() + static_cast<std::ptrdiff_t>(at), 4 * 44100, 0.0f);
  add_hiss(samples, 12, 5, at, at + 4 * 44100);
  write_wav(dir / "pause.wav", samples);
  const RunResult imported = run_r38({"import", "pause.wav", "-o", "pause.r38"}, dir.path());
  std::smatch speed;
  ASSERT_TRUE(std::regex_search(imported.out, speed, std::regex(R"(speed +([0-9]+) baud)")))
      << imported.out;
  const double baud = std::stod(speed[1]);
  EXPECT_NEAR(baud, 1200, 12);
  const RunResult scoped = run_r38({"scope", "pause.wav"}, dir.path());
  std::smatch along;
  ASSERT_TRUE(std::regex_search(
      scoped.out, along,
      std::regex(
          R"(speed +([0-9]+) baud at the start, ([0-9]+) at the end .*, ([0-9]+) to ([0-9]+))")))
      << scoped.out;
  for (int i = 1; i <= 4; ++i) EXPECT_NEAR(std::stod(along[i]), baud, 12) << scoped.out;
}

}  // namespace
}  // namespace r38

namespace r38 {
namespace {

// Three reads of one worn tape, each with dropouts at other places and its own hiss: no read
// brings every block back alone. `merge` takes every block whose place is certain, from the
// header on and from the end block back; with no read whole, how many blocks lie between is
// not certain, and the merge says so rather than guess.
TEST(WornTapeCli, MergeMakesWholeWhatNoSingleWornReadIs) {
  const TempDir dir;
  std::vector<std::string> args = {"merge"};
  for (unsigned seed = 1; seed <= 3; ++seed) {
    std::vector<float> samples = clean_recording();
    add_dropouts(samples, RATE, 60, 0.15, 4, seed);
    add_hiss(samples, 12, seed);
    const std::string name = "read" + std::to_string(seed) + ".wav";
    write_wav(dir / name, samples);
    const RunResult one = run_r38({"import", name, "-o", name + ".r38"}, dir.path());
    std::smatch blocks;
    ASSERT_TRUE(std::regex_search(one.out, blocks, std::regex("blocks +([0-9]+) good"))) << one.out;
    std::printf("  read %u alone: %s good of 8, status %d\n", seed, blocks[1].str().c_str(),
                one.status);
    EXPECT_NE(one.status, 0) << one.out;
    args.push_back(name);
  }
  args.insert(args.end(), {"-o", "merged.r38"});
  const RunResult merged = run_r38(args, dir.path());
  EXPECT_EQ(merged.status, 1) << merged.out << merged.err;
  EXPECT_NE(merged.out.find("\"LISTING\"  BASIC ASCII: length unknown: 2 blocks from the header "
                            "on, 3 counted back from the end block, 1 lost: incomplete"),
            std::string::npos)
      << merged.out;
  EXPECT_NE(merged.out.find("\"CODE\"  machine: 3 blocks: intact"), std::string::npos);
}

}  // namespace
}  // namespace r38

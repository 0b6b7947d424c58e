// The time scale of a tape signal, found from its own half-cycles.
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

// A band limit moves the half-cycles on either side of a change between short and long ones:
// here every long half-cycle is 15 % short and the short one next to it 30 % long (out of its
// cluster), while the lead-ins' pure tone keeps its length. Following every run draws the
// estimate away with the data; timed by the lead-ins it holds.
TEST(AudioSpeed, TimingByLeadInsHoldsThroughDataWhoseEdgesMoved) {
  const double u = 10;
  std::vector<double> lengths;
  for (int part = 0; part < 2; ++part) {
    lengths.insert(lengths.end(), 300, u);
    for (int bit = 0; bit < 400; ++bit) {
      for (double length : {1.7 * u, 1.7 * u, 1.3 * u, u, u, 1.3 * u}) lengths.push_back(length);
    }
  }
  const std::size_t middle = 300 + 1200;  // of the first part's data
  const std::vector<float> every = audio::track_short_half_cycle(lengths, u);
  const std::vector<float> lead_ins = audio::track_short_half_cycle(
      lengths, u, audio::SPEED_SMOOTHING_RUNS, audio::Tracking::LEAD_INS);
  EXPECT_LT(every[middle], 0.95 * u);
  EXPECT_NEAR(lead_ins[middle], u, 0.01 * u);
  EXPECT_NEAR(lead_ins[150], u, 0.01 * u);
}

// The search bins lengths from a table rather than by a logarithm for each: for every length the
// table must give the logarithm's own bin. Checked where a slip would show: a few representable
// lengths either side of every bin's edge and of every cell of the table, the ends of the range,
// and lengths spread over all of it.
TEST(AudioSpeed, TheTableOfBinsGivesTheLogarithmsBinForEveryLength) {
  const auto same = [](double length) {
    return audio::length_bin(length) == audio::length_bin_by_log(length);
  };
  std::size_t checked = 0, wrong = 0;
  const auto around = [&](double length) {
    for (int k = 0; k < 4; ++k) {
      wrong += !same(length);
      wrong += !same(std::nextafter(length, 0.0));
      length = std::nextafter(length, HUGE_VAL);
      checked += 2;
    }
  };
  // The bins: 1 % each from a quarter upwards.
  for (int b = 0; b <= 2100; ++b) around(0.25 * std::pow(1.01, b));
  // The cells: lengths that share their exponent and top 8 bits of mantissa.
  for (std::uint64_t cell = std::bit_cast<std::uint64_t>(0.125) >> 44;
       cell <= std::bit_cast<std::uint64_t>(1e6) >> 44; ++cell)
    around(std::bit_cast<double>(cell << 44));
  std::mt19937_64 random(38);
  std::uniform_real_distribution<double> exponent(std::log(0.1), std::log(1e6));
  for (int i = 0; i < 1000000; ++i, ++checked) wrong += !same(std::exp(exponent(random)));
  for (double odd : {0.0, -1.0, 0.2499, 1e12, HUGE_VAL, -HUGE_VAL, std::nan("")}) {
    EXPECT_EQ(audio::length_bin(odd), -1) << odd;
    EXPECT_EQ(audio::length_bin_by_log(odd), -1) << odd;
  }
  EXPECT_EQ(audio::length_bin(0.25), 0);
  EXPECT_EQ(wrong, 0u) << "of " << checked;
}

}  // namespace
}  // namespace r38

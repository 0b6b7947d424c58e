// r38 scope: the diagnostic must point at the damaged spot of a recording and draw a picture a
// browser can show.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "audio/block_survey.h"
#include "audio/exporter.h"
#include "audio/scope.h"
#include "cli/r38/common.h"
#include "support/recording_file.h"
#include "support/run_program.h"
#include "support/tape_builder.h"

namespace r38 {
namespace {

using namespace test;

TapeBuilder tape_with_a_damaged_block() {
  TapeBuilder tape;
  tape.file(basic_file("FIRST", "10 END\r\n"))
      .idle_bits(2400)  // two seconds of lead-in
      .block_with_checksum(BLOCK_DATA, pattern_bytes(20), 0x00)
      .file(basic_file("LAST", "20 END\r\n"));
  return tape;
}

// Where the damaged block begins and ends in the image, in seconds at 1200 baud.
std::pair<double, double> damaged_block_seconds(const std::vector<std::uint8_t>& image) {
  audio::BlockSite damaged{};
  for (const auto& site : audio::survey_blocks(image, PHASE_NORMAL))
    if (site.damaged) damaged = site;
  const auto seconds_to = [&](std::uint64_t offset) {
    double counts = 0;
    for (std::size_t at = IMAGE_DATA_OFFSET; at < offset; at += 2)
      counts += ((image[at] << 8) | image[at + 1]) & COUNT_MASK;
    return counts * TICKS_PER_COUNT / (audio::TICKS_PER_BIT_CELL * 1200.0);
  };
  // The end is that of the word the checksum's last stop bit was sampled in.
  return {seconds_to(damaged.offset), seconds_to(damaged.end_offset - 2)};
}

TEST(AudioScope, NamesTheDamagedBlocksPlaceInSecondsAndSamples) {
  const TempDir dir;
  const auto image = tape_with_a_damaged_block().bytes();
  write_recording(dir / "tape.wav", image, 22050);
  write_file(dir / "tape.r38", image);
  const auto [start, end] = damaged_block_seconds(image);
  EXPECT_NEAR(end - start, 25 * 11 / 1200.0, 0.005) << "sync mark to checksum: 25 bytes";

  const RunResult recording = run_r38({"scope", "tape.wav"}, dir.path());
  EXPECT_EQ(recording.status, 1) << recording.err;
  EXPECT_NE(recording.out.find("blocks     6 good, 1 damaged\n"), std::string::npos);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      recording.out, m,
      std::regex(
          R"(\n  from 0:00:0([0-9.]+) to 0:00:0([0-9.]+), samples ([0-9]+) to ([0-9]+) \(type 0x01)")))
      << recording.out;
  EXPECT_NEAR(std::stod(m[1]), start, 0.002);
  EXPECT_NEAR(std::stod(m[2]), end, 0.002);
  EXPECT_NEAR(std::stod(m[3]), start * 22050, 0.002 * 22050);
  EXPECT_NEAR(std::stod(m[4]), end * 22050, 0.002 * 22050);

  const RunResult tape_image = run_r38({"scope", "tape.r38"}, dir.path());
  EXPECT_EQ(tape_image.status, 1);
  ASSERT_TRUE(std::regex_search(
      tape_image.out, m,
      std::regex(R"(\n  from 0:00:0([0-9.]+) to 0:00:0([0-9.]+) \(type 0x01, image offset)")))
      << tape_image.out;
  EXPECT_NEAR(std::stod(m[1]), start, 0.001);
  EXPECT_NEAR(std::stod(m[2]), end, 0.001);
  EXPECT_NE(tape_image.out.find("short 14.0 counts, long 28.0 counts; bits are decided at count "
                                "35\n"),
            std::string::npos);
  // The histogram's row of runs that reach the decision point is the one the header names.
  EXPECT_TRUE(std::regex_search(tape_image.out, std::regex(R"(\n  35-36 +\|.*<- decision\n)")))
      << tape_image.out;

  // Standard cells read alike either way up; cells with short high halves do not, and an image
  // of them stored the other way up is read the other way up.
  TapeBuilder reversed(PHASE_REVERSE);
  const auto cell = [&](int bit) {
    if (bit) {
      reversed.word(1, 10).word(0, 18).word(1, 10).word(0, 18);
    } else {
      reversed.word(1, 20).word(0, 36);
    }
  };
  for (int i = 0; i < 32; ++i) cell(1);
  for (int byte : {SYNC_MARK_FIRST, SYNC_MARK_SECOND, BLOCK_DATA, 1, 0x41, 0x43}) {
    cell(0);
    for (int bit = 0; bit < 8; ++bit) cell((byte >> bit) & 1);
    cell(1);
    cell(1);
  }
  write_file(dir / "reversed.r38", reversed.bytes());
  const RunResult reverse = run_r38({"scope", "reversed.r38"}, dir.path());
  // A data block with no header before it: the header was lost.
  EXPECT_EQ(reverse.status, 1);
  EXPECT_NE(reverse.out.find("a header was lost: 1 good block lies outside any file\n"),
            std::string::npos);
  EXPECT_NE(reverse.out.find("phase      reverse (auto)\n"), std::string::npos) << reverse.out;
  EXPECT_NE(reverse.out.find("blocks     1 good, 0 damaged\n"), std::string::npos);
}

// import and scope tell scripts the same as people: versioned documents that place the damaged
// block where the text does, in seconds.
TEST(AudioScope, ImportAndScopeJsonDocumentsPlaceTheDamagedBlock) {
  const TempDir dir;
  const auto image = tape_with_a_damaged_block().bytes();
  write_recording(dir / "tape.wav", image, 22050);
  const auto [start, end] = damaged_block_seconds(image);

  const RunResult imported = run_r38({"import", "tape.wav", "-o", "x.r38", "--json"}, dir.path());
  EXPECT_EQ(imported.status, 1);
  const auto doc = nlohmann::json::parse(imported.out);
  EXPECT_EQ(doc["version"], 2);
  EXPECT_EQ(doc["sample_rate"], 22050);
  EXPECT_EQ(doc["phase"], "normal");
  EXPECT_EQ(doc["phase_automatic"], true);
  EXPECT_EQ(doc["good_blocks"], 6);
  ASSERT_EQ(doc["damaged_blocks"].size(), 1u);
  EXPECT_NEAR(doc["damaged_blocks"][0]["seconds"].get<double>(), start, 0.002);
  EXPECT_NEAR(doc["damaged_blocks"][0]["end_seconds"].get<double>(), end, 0.002);
  EXPECT_NEAR(doc["damaged_blocks"][0]["sample"].get<double>(), start * 22050, 0.002 * 22050);
  const RunResult text = run_r38({"import", "tape.wav", "-o", "x.r38"}, dir.path());
  const std::string span =
      "damaged    " + cli::clock_time(doc["damaged_blocks"][0]["seconds"].get<double>()) + " to " +
      cli::clock_time(doc["damaged_blocks"][0]["end_seconds"].get<double>()) + "\n";
  EXPECT_NE(text.out.find(span), std::string::npos) << text.out;

  const RunResult scoped = run_r38({"scope", "tape.wav", "--json"}, dir.path());
  EXPECT_EQ(scoped.status, 1);
  const auto scope = nlohmann::json::parse(scoped.out);
  EXPECT_EQ(scope["version"], 2);
  EXPECT_EQ(scope["kind"], "recording");
  EXPECT_EQ(scope["histogram"]["high"].size(), audio::SCOPE_BINS);
  EXPECT_NEAR(scope["clusters"]["short"].get<double>(), 14, 0.5);
  EXPECT_FALSE(scope["speed"].empty());
  ASSERT_EQ(scope["damaged_blocks"].size(), 1u);
  EXPECT_EQ(scope["damaged_blocks"][0]["type"], BLOCK_DATA);
  EXPECT_NEAR(scope["damaged_blocks"][0]["seconds"].get<double>(), start, 0.002);
  EXPECT_NEAR(scope["damaged_blocks"][0]["end_sample"].get<double>(), end * 22050, 0.002 * 22050);
}

// A block whose sync mark is gone leaves a lead-in and data that no reading turns into a block:
// scope names it where import does, in its text and its document, and neither says all is well.
TEST(AudioScope, ALostBlockIsNamedAndFailsTheStatusAsImportSaysIt) {
  const TempDir dir;
  TapeBuilder tape;
  std::vector<int> block = {SYNC_MARK_FIRST ^ 0x10, SYNC_MARK_SECOND, BLOCK_DATA, 40};
  for (const std::uint8_t b : pattern_bytes(40)) block.push_back(b);
  tape.file(basic_file("FIRST", "10 END\r\n")).idle_bits(2400).frames(block).idle_bits(600);
  tape.file(basic_file("LAST", "20 END\r\n"));
  write_recording(dir / "tape.wav", tape.bytes(), 22050);

  const RunResult imported = run_r38({"import", "tape.wav", "-o", "x.r38"}, dir.path());
  EXPECT_EQ(imported.status, 1);
  std::smatch at;
  ASSERT_TRUE(std::regex_search(
      imported.out, at,
      std::regex(R"(\nlost       a block at ([0-9:.]+): heard, but no block read there\n)")))
      << imported.out;
  const std::string when = at[1];

  const RunResult scoped = run_r38({"scope", "tape.wav"}, dir.path());
  EXPECT_EQ(scoped.status, 1) << scoped.out;
  EXPECT_NE(scoped.out.find(" 0 damaged, 1 lost (a lead-in and data heard, no block read)\n"),
            std::string::npos)
      << scoped.out;
  EXPECT_NE(scoped.out.find("\nlost blocks\n  after the lead-in ending at " + when),
            std::string::npos)
      << scoped.out;
  const RunResult document = run_r38({"scope", "tape.wav", "--json"}, dir.path());
  EXPECT_EQ(document.status, 1);
  const auto doc = nlohmann::json::parse(document.out);
  ASSERT_EQ(doc["lost_blocks"].size(), 1u);
  const double seconds = doc["lost_blocks"][0]["seconds"].get<double>();
  EXPECT_EQ(cli::clock_time(seconds), when);
  EXPECT_NEAR(doc["lost_blocks"][0]["sample"].get<double>(), seconds * 22050, 22.05);

  // list and extract of the recording name it too, and it keeps their status from 0.
  for (const char* command : {"list", "extract"}) {
    const RunResult r = run_r38({command, "tape.wav"}, dir.path());
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_NE(r.out.find("\nlost block after the lead-in ending at " + cli::clock_time(seconds) +
                         ": heard, but not read\n"),
              std::string::npos)
        << r.out;
  }
}

// A recording's block that passed its checksum on too little evidence is neither good nor
// damaged: scope counts and places it apart.
TEST(AudioScope, UncertainBlocksAreCountedApartFromGoodAndDamaged) {
  const std::vector<std::uint8_t> image = tape_with_a_damaged_block().bytes();
  const std::vector<audio::BlockSite> sites = audio::survey_blocks(image, PHASE_NORMAL);
  ASSERT_EQ(sites.size(), 7u);
  audio::ImportResult imported;
  imported.sample_rate = 1000;
  imported.samples = 10000;
  for (std::size_t i = 0; i < sites.size(); ++i) {
    const double at = 1000.0 * static_cast<double>(i + 1);
    imported.blocks.push_back({at, at + 500, sites[i].offset, sites[i].end_offset, sites[i].type,
                               sites[i].damaged, "first pass", i == 5});
  }
  audio::ScopeReport report;
  ASSERT_EQ(audio::scope_recording(imported, image_in_memory(image), report), "");
  EXPECT_EQ(report.good_blocks, 5);
  EXPECT_EQ(report.damaged_total, 1u);
  ASSERT_EQ(report.uncertain_total, 1u);
  ASSERT_EQ(report.uncertain.size(), 1u);
  EXPECT_EQ(report.uncertain[0].offset, sites[5].offset);
  EXPECT_EQ(report.uncertain[0].sample, 6000);
  EXPECT_EQ(report.uncertain[0].end_seconds, 6.5);
}

// The level is kept in a bounded number of points however long the recording, and a dropout
// of 30 ms shows in the point that covers it, on a short recording as on an hour's.
// An image is scoped from its file in passes, and however many damaged blocks it holds, the
// first 10,000 are listed and the rest counted, in the text and in the JSON document, which
// says how many it left out.
TEST(AudioScope, DamagedBlocksBeyondTheListedAreCountedAndSaidToBe) {
  const TempDir dir;
  TapeBuilder tape;
  tape.file(data_file("KEPT", {1, 2, 3}));
  for (int i = 0; i < 10003; ++i) tape.block_with_checksum(BLOCK_DATA, {7}, 0x55);
  write_file(dir / "tape.r38", tape.bytes());
  const RunResult text = run_r38({"scope", "tape.r38"}, dir.path());
  EXPECT_EQ(text.status, 1);
  EXPECT_NE(text.out.find("blocks     3 good, 10003 damaged\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\n  and 3 more, not listed: only the first 10000 are kept\n"),
            std::string::npos);
  const RunResult json = run_r38({"scope", "tape.r38", "--json"}, dir.path());
  EXPECT_EQ(json.status, 1);
  const auto doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["damaged_blocks"].size(), 10000u);
  EXPECT_EQ(doc["damaged_blocks_not_listed"], 3);
  EXPECT_EQ(doc["good_blocks"], 3);
}

TEST(AudioScope, LevelTrackShowsAShortDropoutInBoundedPoints) {
  struct Case {
    double seconds;
    double dropout;  // where the 30 ms of silence begin
  };
  for (const Case c : {Case{9, 3.5}, Case{3600, 1234.5}}) {
    SCOPED_TRACE(c.seconds);
    constexpr double RATE = 2000;
    audio::LevelTrack track(RATE);
    std::vector<float> chunk;
    const auto total = static_cast<std::size_t>(c.seconds * RATE);
    for (std::size_t at = 0; at < total; at += chunk.size()) {
      chunk.resize(std::min<std::size_t>(3001, total - at));  // fed in pieces of any size
      for (std::size_t i = 0; i < chunk.size(); ++i) {
        const double t = static_cast<double>(at + i) / RATE;
        const bool silent = t >= c.dropout && t < c.dropout + 0.03;
        chunk[i] = silent ? 0.0f : ((at + i) / 2 % 2 ? 0.5f : -0.5f);  // 500 Hz
      }
      track.add(chunk);
    }
    const std::vector<audio::LevelPoint> points = track.points();
    ASSERT_LE(points.size(), audio::LEVEL_POINTS);
    ASSERT_GE(points.size(), audio::LEVEL_POINTS / 2);
    const double span = points[1].seconds;
    EXPECT_NEAR(points.back().seconds + span, c.seconds, span);
    for (const audio::LevelPoint& p : points) {
      const bool covers = p.seconds <= c.dropout + 0.03 && p.seconds + span > c.dropout;
      if (covers) {
        EXPECT_LT(p.quietest_db, -60) << p.seconds;
      } else {
        EXPECT_NEAR(p.quietest_db, -6.0, 0.1) << p.seconds;
        EXPECT_NEAR(p.loudest_db, -6.0, 0.1) << p.seconds;
      }
    }
  }
}

TEST(AudioScope, DrawsAWellFormedPictureWithTheHistogramTheLevelAndLabelledDamage) {
  const TempDir dir;
  const auto image = tape_with_a_damaged_block().bytes();
  write_recording(dir / "tape & more.wav", image, 44100);
  const RunResult result = run_r38({"scope", "tape & more.wav", "--svg", "scope.svg"}, dir.path());
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(result.out, "");
  const std::string svg = read_text(dir / "scope.svg");
  EXPECT_TRUE(svg.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg "));
  EXPECT_TRUE(svg.ends_with("</svg>\n"));
  EXPECT_NE(svg.find("xmlns=\"http://www.w3.org/2000/svg\""), std::string::npos);
  EXPECT_NE(svg.find(">tape &amp; more.wav</text>"), std::string::npos);
  EXPECT_EQ(svg.find("href"), std::string::npos) << "nothing from outside the file";
  // Every element that opens is closed.
  const auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = svg.find(what); at != std::string::npos; at = svg.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("<g"), count("</g>"));
  EXPECT_EQ(count("<text"), count("</text>"));
  EXPECT_EQ(count("<title>"), count("</title>"));
  EXPECT_EQ(count("<rect class="), count("</rect>"));
  EXPECT_NE(svg.find("<g id=\"histogram\">"), std::string::npos);
  EXPECT_GT(count("<rect class=\"high\""), 1u);
  EXPECT_GT(count("<rect class=\"low\""), 1u);
  // A logarithmic count axis: a run seen once still stands out among thousands.
  for (const char* label : {">1</text>", ">10</text>", ">100</text>", ">1000</text>"})
    EXPECT_NE(svg.find(label), std::string::npos) << label;
  // The decision line parts the bins of 34 and 35 counts (bin i from x = 70 + i * 670 / 64),
  // and its label names the count the text names.
  EXPECT_NE(svg.find("<g id=\"decision\"><line x1=\"436.4\""), std::string::npos);
  EXPECT_NE(svg.find(">decision (35)</text>"), std::string::npos);
  // A time axis, the level along the tape, and the damaged block as a numbered band over both
  // plots, listed with its span below them.
  EXPECT_NE(svg.find(">time along the tape (s)</text>"), std::string::npos);
  EXPECT_NE(svg.find("<g id=\"level\">"), std::string::npos);
  EXPECT_EQ(count("<rect class=\"damaged\""), 2u);
  EXPECT_EQ(count("text-anchor=\"middle\">1</text>"), 1u) << "its number on the band";
  EXPECT_EQ(count("font-weight=\"bold\">1</tspan>"), 1u) << "its number in the list";
  const auto [start, end] = damaged_block_seconds(image);
  // The span as h:mm:ss.mmm, within a millisecond of where the block lies.
  const std::size_t from = svg.find("</tspan>  from 0:00:");
  ASSERT_NE(from, std::string::npos);
  double listed_start = 0, listed_end = 0;
  ASSERT_EQ(std::sscanf(svg.c_str() + from, "</tspan>  from 0:00:%lf to 0:00:%lf", &listed_start,
                        &listed_end),
            2);
  EXPECT_NEAR(listed_start, start, 0.002);
  EXPECT_NEAR(listed_end, end, 0.002);
}

}  // namespace
}  // namespace r38

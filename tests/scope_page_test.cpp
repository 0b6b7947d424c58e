// r38 scope --html: the close look at a stretch finds the half-cycles, bits and bytes the
// decoder's rule makes and the first byte that went wrong; the page holds everything it shows,
// stays small however many bad spots there are, and runs in a real browser without errors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "audio/scope_panel.h"
#include "cli/r38/scope_render.h"
#include "support/recording_file.h"
#include "support/run_program.h"
#include "support/tape_builder.h"
#include "support/worn_audio.h"

namespace r38 {
namespace {

using namespace test;

constexpr double RATE = 44100;
const std::vector<std::uint8_t> HEADER = {'D', 'A', 'T', 'A', 0, 0, 0, 0, FILE_BASIC_DATA, 0, 0};

// A data block of 200 bytes whose byte `wrong` (counted in the data) has a stop bit of 0, under
// a checksum that the other bytes would pass.
void block_with_bad_byte(TapeBuilder& tape, int seed, std::size_t wrong) {
  const auto unsigned_seed = static_cast<std::uint32_t>(seed);
  const std::vector<std::uint8_t> data = pattern_bytes(200, unsigned_seed);
  std::vector<int> frames = {SYNC_MARK_FIRST, SYNC_MARK_SECOND, BLOCK_DATA, 200};
  for (std::size_t i = 0; i < data.size(); ++i) frames.push_back(i == wrong ? DAMAGED : data[i]);
  frames.push_back(block_checksum(BLOCK_DATA, data));
  tape.idle_bits(400).frames(frames);
}

TEST(ScopePanel, FollowsTheDecoderToTheFirstByteThatWentWrong) {
  TapeBuilder tape;
  tape.idle_bits(200);
  block_with_bad_byte(tape, 3, 57);
  tape.idle_bits(200);
  const std::vector<float> samples = play(tape.bytes(), RATE);
  audio::PanelContext context;
  context.sample_rate = RATE;
  context.short_half_cycle = RATE / (4 * 1200.0);
  const audio::PanelRequest request{audio::PanelKind::DAMAGED, "damaged block 1", "", 0,
                                    static_cast<double>(samples.size())};
  const audio::ScopePanel panel = audio::panel_of(samples, 0, 0, context, request);

  // A clean signal: every half-cycle short or long, every byte the tape holds framed but one.
  ASSERT_FALSE(panel.half_cycles.empty());
  for (const auto& c : panel.half_cycles) {
    if (&c == &panel.half_cycles.back()) break;  // the last one ends with the recording
    EXPECT_TRUE(c.kind == 's' || c.kind == 'l') << c.start << " " << c.counts;
  }
  ASSERT_EQ(panel.bytes.size(), 4u + 200 + 1);
  EXPECT_EQ(panel.bytes[0].value, SYNC_MARK_FIRST);
  EXPECT_EQ(panel.bytes[1].value, SYNC_MARK_SECOND);
  EXPECT_EQ(panel.bytes[3].value, 200);
  EXPECT_EQ(panel.block_first_byte, 0);
  EXPECT_EQ(panel.first_wrong_byte, 4 + 57);
  for (std::size_t i = 0; i < panel.bytes.size(); ++i)
    EXPECT_EQ(panel.bytes[i].framed, i != 4 + 57) << i;
  // 11 bits a byte, and the idle 1 bits between.
  EXPECT_GE(panel.bits.size(), 11 * panel.bytes.size());
  // The signal and its thresholds are there to draw, the thresholds inside the signal's swing.
  EXPECT_EQ(panel.signal.size(), samples.size());
  ASSERT_FALSE(panel.threshold.empty());
  EXPECT_GT(panel.threshold[panel.threshold.size() / 2], 0);
  EXPECT_LT(panel.threshold[panel.threshold.size() / 2], 127);
}

// A short worn recording: a damaged block (a byte's stop bit lost), a lost one (its lead-in
// and sync mark gone), and good ones around them, under hiss.
std::vector<float> worn_recording() {
  TapeBuilder tape;
  tape.idle_bits(600).good_block(BLOCK_HEADER, HEADER);
  tape.idle_bits(400).good_block(BLOCK_DATA, pattern_bytes(200, 1));
  block_with_bad_byte(tape, 2, 90);
  tape.idle_bits(40);
  tape.unheard_block(pattern_bytes(200, 7));
  tape.idle_bits(400).good_block(BLOCK_DATA, pattern_bytes(200, 4));
  tape.idle_bits(40).good_block(BLOCK_END, {}).idle_bits(400);
  std::vector<float> samples = play(tape.bytes(), RATE);
  add_hiss(samples, 30, 25);
  return samples;
}

// The first browser found on the PATH, or an empty string.
std::string find_browser() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    for (const char* name : {"chromium", "chromium-browser"}) {
      const std::filesystem::path candidate = std::filesystem::path(dir) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return {};
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

TEST(ScopePage, ShowsEveryBadSpotInABrowser) {
  const TempDir dir;
  write_samples(dir / "worn.wav", worn_recording(), RATE);
  const RunResult run = run_r38({"scope", "--html", "page.html", "worn.wav"}, dir.path());
  ASSERT_EQ(run.status, 1) << run.out << run.err;
  const std::string page = read_text(dir / "page.html");

  // Nothing outside the page: no address, no file, no style or script fetched.
  EXPECT_EQ(page.find("://"), std::string::npos);
  EXPECT_FALSE(std::regex_search(page, std::regex(R"(\ssrc\s*=|href\s*=\s*"[^#]|url\(|@import)")));

  // The list of bad spots, in tape order, and a panel for each.
  EXPECT_EQ(count(page, "<li class=\"damaged\">"), 1u) << page.substr(0, 4000);
  EXPECT_EQ(count(page, "<li class=\"lost\">"), 1u);
  EXPECT_EQ(count(page, "<li class="), 2u);
  EXPECT_LT(page.find(">damaged block 1</a>"), page.find(">lost block 1</a>"));
  std::smatch verdict;
  std::regex_search(page, verdict, std::regex(R"(<p>\d+ half-cycles[^<]*)"));
  EXPECT_NE(verdict.str().find("the first byte that went wrong is byte 95 of the block"),
            std::string::npos)
      << verdict.str();

  const std::string browser = find_browser();
  if (browser.empty()) GTEST_SKIP() << "no chromium on the PATH";
  const std::vector<std::string> common = {"--headless",
                                           "--no-sandbox",
                                           "--disable-gpu",
                                           "--user-data-dir=" + (dir / "profile").string(),
                                           "--enable-logging=stderr",
                                           "--v=0",
                                           "--window-size=1000,1400"};
  const std::string url = "file://" + (dir / "page.html").string();
  std::vector<std::string> args = common;
  args.insert(args.end(), {"--dump-dom", url});
  const RunResult dom = run_program(browser, args, dir.path());
  ASSERT_EQ(dom.status, 0) << dom.err;
  // The script ran to its end without an error, and drew a panel for each bad spot.
  EXPECT_NE(dom.out.find("<body data-errors=\"0\" data-drawn=\"2\">"), std::string::npos)
      << dom.out.substr(0, 300);
  EXPECT_EQ(dom.err.find("Uncaught"), std::string::npos) << dom.err;
  EXPECT_EQ(count(dom.out, "<li class="), 2u);

  args = common;
  args.insert(args.end(), {"--screenshot=" + (dir / "shot.png").string(), url});
  const RunResult shot = run_program(browser, args, dir.path());
  ASSERT_EQ(shot.status, 0) << shot.err;
  EXPECT_EQ(shot.err.find("Uncaught"), std::string::npos) << shot.err;
  const std::vector<std::uint8_t> png = read_file(dir / "shot.png");
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
  // The size asked for, from the image header.
  const auto be32 = [&](std::size_t at) {
    return std::uint32_t{png[at]} << 24 | std::uint32_t{png[at + 1]} << 16 |
           std::uint32_t{png[at + 2]} << 8 | png[at + 3];
  };
  EXPECT_EQ(be32(16), 1000u);
  EXPECT_EQ(be32(20), 1400u);
}

// A tape's path is any bytes; the SVG and the page must stay well-formed XML whatever it holds.
TEST(ScopePage, PathsOfAnyBytesStayWellFormed) {
  const struct {
    std::string path, shown;
  } cases[] = {
      {"a&b<c>\"d", "a&amp;b&lt;c&gt;&quot;d"},
      {"lat\xE9n.r38", "lat\xEF\xBF\xBDn.r38"},    // Latin-1: no UTF-8
      {"x\xEF\xBF\xBE.r38", "x\xEF\xBF\xBD.r38"},  // U+FFFE, no XML character
      {"\x1B[2J\t", "\xEF\xBF\xBD[2J\t"},          // a control character
      {"\xC3\xA9t\xE9\xF0\x9F\x8E\xB5", "\xC3\xA9t\xEF\xBF\xBD\xF0\x9F\x8E\xB5"},  // kept
      {"\xED\xA0\x80\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate, overlong
  };
  for (const auto& c : cases) EXPECT_EQ(cli::xml_escaped(c.path), c.shown) << c.path;
}

TEST(ScopePage, RefusesWhatItCannotShow) {
  const TempDir dir;
  TapeBuilder tape;
  tape.idle_bits(200).file(data_file("T", pattern_bytes(20, 1))).idle_bits(200);
  write_recording(dir / "t.wav", tape.bytes(), RATE);
  const std::vector<std::vector<std::string>> refused = {
      {"scope", "--panel", "1.5", "t.wav"},  // no page to add it to
      {"scope", "--html", "p.html", "--panel", "soon", "t.wav"},
      {"scope", "--html", "p.html", "--panel", "block:0", "t.wav"},
      {"scope", "--html", "p.html", "--panel", "block:1.5", "t.wav"},
      {"scope", "--html", "p.html", "--panel", "block:4", "t.wav"},  // it holds 3
      {"scope", "--html", "p.html", "--panel", "1:00", "t.wav"},     // it lasts a second
      {"scope", "--html", "p.html", "t.wav", "t.wav"},
      {"scope", "--html", "-", "--json", "t.wav"},
  };
  for (const auto& args : refused) {
    const RunResult run = run_r38(args, dir.path());
    EXPECT_EQ(run.status, 2) << args[1] << " " << args[2] << " " << args[3];
    EXPECT_FALSE(std::filesystem::exists(dir / "p.html"));
  }
  // A time asked for on a good recording gets its panel, in h:mm:ss.mmm or seconds.
  for (const char* at : {"0:00:00.300", "0.3"}) {
    const RunResult run = run_r38({"scope", "--html", "-", "--panel", at, "t.wav"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(">at 0:00:00.300</a>"), std::string::npos) << at;
  }
}

// However many bad spots a recording has, the page holds full-resolution signal for a few of
// them only, and lists the rest.
TEST(ScopePage, StaysSmallWithManyBadSpots) {
  TapeBuilder tape;
  tape.idle_bits(600).good_block(BLOCK_HEADER, HEADER);
  constexpr int DAMAGED_BLOCKS = 20;
  for (int i = 0; i < DAMAGED_BLOCKS; ++i) block_with_bad_byte(tape, static_cast<int>(i), 10);
  tape.idle_bits(40).good_block(BLOCK_END, {}).idle_bits(400);
  const TempDir dir;
  write_recording(dir / "many.wav", tape.bytes(), RATE);
  const RunResult run = run_r38({"scope", "--html", "-", "many.wav"}, dir.path());
  ASSERT_EQ(run.status, 1) << run.err;
  EXPECT_LT(run.out.size(), 4u << 20);
  EXPECT_NE(run.out.find("and 4 more, not shown"), std::string::npos);
  EXPECT_EQ(count(run.out, "<div class=\"panel"), 16u);
}

}  // namespace
}  // namespace r38

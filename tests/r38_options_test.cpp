// The r38 command line as a whole: every option a subcommand's --help documents takes effect
// in that subcommand, the older spellings do exactly what the current ones do, and times read
// alike everywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "audio/exporter.h"
#include "audio/recording.h"
#include "cli/r38/common.h"
#include "cli/r38/subcommands.h"
#include "support/recording_file.h"
#include "support/run_program.h"
#include "support/tape_builder.h"

namespace r38 {
namespace {

using namespace test;
namespace fs = std::filesystem;

// The BASIC file's text is 15 bytes including its CR LF, which is why the verbose lines below
// expect "15 bytes": 2 for "10", 1 blank, 5 for PRINT, 1 blank, 4 for "HI" with its quotes, and 2
// for CR LF.
const std::string HELLO_TEXT = "10 PRINT \"HI\"\r\n";
// The machine file holds 60 bytes loaded at C000, so its end is C000 + 0x3C - 1 = C03B; exec C010
// is the address tape_image passes to machine_file.
const std::string GAME_LINE =
    "GAME.BIN: \"GAME\", machine, 60 bytes, start C000, end C03B, exec C010";

// The machine file's bytes come from pattern_bytes(60, 7), the same call workspace uses to write
// GAME.BIN, so building from the loose file and extracting from the tape deal in identical bytes.
std::vector<std::uint8_t> tape_image() {
  TapeBuilder tape;
  tape.file(basic_file("HELLO", HELLO_TEXT))
      .file(machine_file("GAME", pattern_bytes(60, 7), 0xC000, 0xC010));
  return tape.bytes();
}

// Writes 16-bit PCM at 44100 Hz; each writer call returns an empty string on success, and an
// ASSERT failure here returns only from this helper, not from the calling test.
void write_wav(const fs::path& path, const std::vector<float>& samples, int channels) {
  audio::RecordingWriter writer;
  ASSERT_EQ(writer.open(path.string(), 44100, audio::SampleType::PCM_16, channels), "");
  ASSERT_EQ(writer.write(samples), "");
  ASSERT_EQ(writer.close(), "");
}

// A recording of a data file whose data block fails in every reading on one close call, which
// --repair turns.
std::vector<float> repairable_recording() {
  std::vector<std::uint8_t> data = pattern_bytes(60, 3);
  // Flips one bit of the pattern, so this block's data differs from a plain pattern_bytes(60, 3).
  data[20] |= 0x10;
  TapeBuilder tape;
  const auto header = header_block_data(data_file("DATA", {}));
  // The header is preceded by 600 idle bits and written as a good block.
  tape.idle_bits(600).good_block(BLOCK_HEADER, {header.begin(), header.end()});
  // The data block is written with close_call_block, so it is the one block the reader finds
  // damaged.
  tape.idle_bits(400).close_call_block(BLOCK_DATA, data, 20);
  // Trailing idle bits follow the end block, so the last block does not run into the end of the
  // recording.
  tape.idle_bits(40).good_block(BLOCK_END, {}).idle_bits(400);
  return play(tape.bytes(), 44100);
}

// A directory holding the tape as an image, as a mono recording and as the right channel of a
// stereo recording whose left channel is silent, the files the tape holds, and a recording to
// repair.
TempDir workspace() {
  // These statics are computed on the first call and reused by every later one; each call still
  // writes every file afresh into a new TempDir.
  static const std::vector<std::uint8_t> image = tape_image();
  static const std::vector<float> mono = play(image, 44100);
  static const std::vector<float> stereo = [] {
    std::vector<float> both;
    // Interleaves frames as left then right: the left sample is always 0.0 and the right carries
    // the tape, which is why the option rows read stereo.wav with --channel 2.
    for (float v : mono) both.insert(both.end(), {0.0f, v});
    return both;
  }();
  TempDir dir;
  write_file(dir / "tape.r38", image);
  write_wav(dir / "tape.wav", mono, 1);
  write_wav(dir / "stereo.wav", stereo, 2);
  // Built once, like the tape recordings above, and written as a mono file.
  static const std::vector<float> repairable = repairable_recording();
  write_wav(dir / "repair.wav", repairable, 1);
  write_file(dir / "HELLO.BAS", bytes_of(HELLO_TEXT));
  write_file(dir / "GAME.BIN", pattern_bytes(60, 7));
  // Created empty so that the "-C out" rows have a directory to write into.
  fs::create_directory(dir / "out");
  return dir;
}

// The first sample of a recording that is clearly high or low: +1 or -1.
int first_level(const fs::path& path) {
  audio::Recording recording;
  EXPECT_EQ(audio::read_recording(path.string(), 0, recording), "");
  // Skips near-silent samples, since only a level above 0.1 in either direction gives a sign; a
  // recording with no such sample yields 0.
  for (float v : recording.samples)
    if (std::abs(v) > 0.1f) return v > 0 ? 1 : -1;
  return 0;
}

// One row is run once for each entry in spellings, with the same args, status and expectations
// each time.
struct OptionCase {
  std::string command;
  std::vector<std::string> spellings;  // the option's names as --help gives them
  std::vector<std::string> args;       // "@" stands for each spelling in turn
  // The exit status every spelling must give.
  int status = 0;
  // When non-empty, this is a substring searched for in stdout followed by stderr, not the whole
  // output.
  std::string shows = "";   // text on standard output or error; empty: the run prints nothing
  // A path relative to the run's directory that must exist after the run.
  std::string writes = "";  // a file the run leaves
  // Anything else to look at afterwards, in the run's directory.
  std::function<void(const fs::path&)> check = nullptr;
};

// Every option, and for each a run whose output changes when the option is dropped or reaches
// another option's code. For --hysteresis the sign is its own refusal of a value out of range.
const std::vector<OptionCase>& option_cases() {
  // The exact message the rows expect for --hysteresis 0.95, a value just above the top of the
  // stated range.
  const auto refused = [](const std::string& command) {
    return "r38: " + command + ": --hysteresis takes a number from 0.02 to 0.9\n";
  };
  const std::string hello_verbose = "HELLO.BAS: \"HELLO\", BASIC ASCII, 15 bytes\n";
  // Without --repair, the block is damaged.
  const std::string REPAIRED =
      "it was repaired: it failed in every reading, and turning the decision at 0:00:01.258 "
      "gave the only reading that passes";
  // Static, so the vector is built once and the reference returned stays valid for the whole test
  // run.
  static const std::vector<OptionCase> cases = {
      // build
      {"build", {"-o", "--output"}, {"@", "o.r38", "HELLO.BAS"}, 0, "", "o.r38"},
      {"build",
       {"-N", "--name", "-n"},
       {"-v", "-o", "o.r38", "@", "HI", "HELLO.BAS"},
       0,
       "HI.BAS: \"HI\", BASIC ASCII"},
      {"build",
       {"-t", "--type"},
       {"-v", "-o", "o.r38", "@", "txt", "HELLO.BAS"},
       0,
       "HELLO.TXT: \"HELLO\", data, 15 bytes\n"},
      {"build",
       {"-l", "--load"},
       {"-v", "-o", "o.r38", "@", "0x1234", "-e", "0", "GAME.BIN"},
       0,
       "start 1234, end 126F, exec 0000\n"},
      {"build",
       {"-e", "--exec"},
       {"-v", "-o", "o.r38", "-l", "0", "@", "$4321", "GAME.BIN"},
       0,
       "start 0000, end 003B, exec 4321\n"},
      {"build", {"--pad-blanks"}, {"-v", "-o", "o.r38", "@", "HELLO.BAS"}, 0, "\"HELLO   \""},
      {"build",
       {"-p", "--phase", "--polarity"},
       {"-o", "o.r38", "@", "reverse", "HELLO.BAS"},
       0,
       "",
       "o.r38",
       [](const fs::path& dir) {
         // Builds the same file without the option, so the row fails if --phase reverse leaves the
         // image unchanged.
         ASSERT_EQ(run_r38({"build", "-o", "n.r38", "HELLO.BAS"}, dir).status, 0);
         EXPECT_NE(read_file(dir / "n.r38"), read_file(dir / "o.r38"));
       }},
      {"build", {"-q", "--quiet"}, {"-v", "@", "-o", "o.r38", "HELLO.BAS"}, 0, "", "o.r38"},
      {"build", {"-v", "--verbose"}, {"@", "-o", "o.r38", "HELLO.BAS"}, 0, hello_verbose},
      {"build", {"-h", "--help"}, {"@"}, 0, "Usage: r38 build"},
      // list
      {"list",
       {"-p", "--phase", "--polarity"},
       {"@", "reverse", "tape.r38"},
       0,
       "phase: reverse\n"},
      {"list", {"--json"}, {"@", "tape.r38"}, 0, "\"version\": 1,\n"},
      {"list", {"-q", "--quiet"}, {"-v", "@", "tape.r38"}, 0, ""},
      {"list", {"-q"}, {"@", "missing.r38"}, 2, "r38: missing.r38: No such file or directory\n"},
      {"list", {"-v", "--verbose"}, {"@", "tape.r38"}, 0, GAME_LINE},
      {"list", {"-h", "--help"}, {"@"}, 0, "Usage: r38 list"},
      {"list", {"--channel"}, {"@", "2", "stereo.wav"}, 0, "2 files (2 intact"},
      {"list", {"--hysteresis"}, {"@", "0.95", "tape.wav"}, 2, refused("list")},
      {"list", {"--repair"}, {"@", "repair.wav"}, 1, REPAIRED},
      // extract
      {"extract",
       {"-C", "--directory"},
       {"@", "out", "tape.r38"},
       0,
       "  GAME.BIN\n",
       "out/GAME.BIN"},
      {"extract", {"-n", "--no-clobber"}, {"@", "tape.r38"}, 0, "  HELLO-1.BAS\n", "HELLO-1.BAS"},
      {"extract",
       {"--tape-directories"},
       {"-C", "out", "@", "tape.r38"},
       0,
       "  GAME.BIN\n",
       "out/tape/GAME.BIN"},
      {"extract",
       {"-p", "--phase", "--polarity"},
       {"-C", "out", "@", "reverse", "tape.r38"},
       0,
       "phase: reverse\n"},
      {"extract", {"-q", "--quiet"}, {"-v", "@", "-C", "out", "tape.r38"}, 0, "", "out/GAME.BIN"},
      {"extract", {"-v", "--verbose"}, {"@", "-C", "out", "tape.r38"}, 0, GAME_LINE},
      {"extract", {"-h", "--help"}, {"@"}, 0, "Usage: r38 extract"},
      {"extract",
       {"--channel"},
       {"-C", "out", "@", "2", "stereo.wav"},
       0,
       "2 files (2 intact",
       "out/GAME.BIN"},
      {"extract", {"--hysteresis"}, {"@", "0.95", "tape.wav"}, 2, refused("extract")},
      {"extract", {"--repair"}, {"@", "repair.wav"}, 1, REPAIRED},
      // import
      {"import", {"--repair"}, {"@", "repair.wav", "-o", "o.r38"}, 1, REPAIRED},
      {"import",
       {"-o", "--output"},
       {"tape.wav", "@", "o.r38"},
       0,
       "blocks     6 good, 0 damaged\n",
       "o.r38"},
      {"import",
       {"-p", "--phase", "--polarity"},
       {"tape.wav", "-o", "o.r38", "--json", "@", "reverse"},
       0,
       "\"phase\": \"reverse\",\n  \"phase_automatic\": false,"},
      {"import", {"--json"}, {"tape.wav", "-o", "o.r38", "@"}, 0, "\"good_blocks\": 6,"},
      {"import", {"-q", "--quiet"}, {"tape.wav", "-o", "o.r38", "-v", "@"}, 0, "", "o.r38"},
      {"import", {"-v", "--verbose"}, {"tape.wav", "-o", "o.r38", "@"}, 0, GAME_LINE},
      {"import", {"-h", "--help"}, {"@"}, 0, "Usage: r38 import"},
      {"import",
       {"-C", "--directory"},
       {"@", "out", "tape.wav", "stereo.wav"},
       1,  // the left channel of stereo.wav is silent
       "image      out/stereo.r38\n",
       "out/tape.r38"},
      {"import",
       {"-n", "--no-clobber"},
       {"@", "tape.wav"},
       0,
       "image      tape-1.r38\n",
       "tape-1.r38"},
      {"import",
       {"--channel"},
       {"stereo.wav", "-o", "o.r38", "@", "2"},
       0,
       "blocks     6 good, 0 damaged\n"},
      {"import",
       {"--hysteresis"},
       {"tape.wav", "-o", "o.r38", "--json", "@", "0.5"},
       0,
       "\"hysteresis\": 0.5,"},
      // export
      {"export", {"-o", "--output"}, {"tape.r38", "@", "o.wav"}, 0, "", "o.wav"},
      {"export",
       {"--rate"},
       {"tape.r38", "-o", "o.wav", "@", "22050"},
       0,
       "",
       "o.wav",
       [](const fs::path& dir) {
         // Reads the exported recording back with import and looks for the rate in its report,
         // which proves --rate reached the writer.
         EXPECT_NE(run_r38({"import", "o.wav", "-o", "x.r38"}, dir).out.find(", 22050 Hz, "),
                   std::string::npos);
       }},
      {"export",
       {"--baud"},
       {"tape.r38", "-o", "o.wav", "@", "1100"},
       0,
       "",
       "o.wav",
       [](const fs::path& dir) {
         // As with --rate: the import report of the exported recording must show the requested
         // speed.
         EXPECT_NE(
             run_r38({"import", "o.wav", "-o", "x.r38"}, dir).out.find("speed      1100 baud\n"),
             std::string::npos);
       }},
      {"export",
       {"--shape"},
       {"tape.r38", "-o", "o.wav", "@", "sine"},
       0,
       "",
       "o.wav",
       [](const fs::path& dir) {
         // A square wave sits at its peak nearly all the time, a sine wave seldom.
         audio::Recording recording;
         // Reads the recording back with 0 as the second argument, the same call first_level uses.
         ASSERT_EQ(audio::read_recording((dir / "o.wav").string(), 0, recording), "");
         // The peak is the largest positive sample.
         const float peak = *std::max_element(recording.samples.begin(), recording.samples.end());
         // Counts samples whose magnitude is within 5% of that peak, on either side. For a sine,
         // |sin| exceeds 0.95 over about 36 degrees of every 180, roughly a fifth of the samples;
         // for a square wave it is nearly all of them.
         const auto at_peak = std::count_if(recording.samples.begin(), recording.samples.end(),
                                            [&](float v) { return std::abs(v) > 0.95f * peak; });
         // Fewer than half the samples near the peak can only come from the sine shape.
         EXPECT_LT(at_peak, static_cast<long>(recording.samples.size() / 2));
       }},
      {"export",
       {"--bits"},
       {"tape.r38", "-o", "o.wav", "@", "8"},
       0,
       "",
       "o.wav",
       [](const fs::path& dir) {
         // The import report of the 8-bit export must name its sample format.
         EXPECT_NE(run_r38({"import", "o.wav", "-o", "x.r38"}, dir).out.find("8 bit PCM"),
                   std::string::npos);
       }},
      {"export",
       {"-p", "--phase", "--polarity"},
       {"tape.r38", "-o", "o.wav", "@", "reverse"},
       0,
       "",
       "o.wav",
       [](const fs::path& dir) {
         // Exports a reference recording without the option, in the same directory.
         ASSERT_EQ(run_r38({"export", "tape.r38", "-o", "n.wav"}, dir).status, 0);
         // The first clear level of the reversed export must have the opposite sign to the
         // reference.
         EXPECT_EQ(first_level(dir / "o.wav"), -first_level(dir / "n.wav"));
       }},
      {"export", {"-q", "--quiet"}, {"-v", "@", "tape.r38", "-o", "o.wav"}, 0, "", "o.wav"},
      {"export", {"-v", "--verbose"}, {"@", "tape.r38", "-o", "o.wav"}, 0, GAME_LINE},
      {"export", {"-h", "--help"}, {"@"}, 0, "Usage: r38 export"},
      {"export",
       {"--format"},
       {"tape.r38", "-o", "o.snd", "@", "au"},
       0,
       "",
       "o.snd",
       [](const fs::path& dir) { EXPECT_EQ(read_text(dir / "o.snd").substr(0, 4), ".snd"); }},
      // scope
      {"scope", {"--svg"}, {"tape.r38", "@", "s.svg"}, 0, "", "s.svg"},
      {"scope",
       {"-p", "--phase", "--polarity"},
       {"tape.r38", "@", "reverse"},
       0,
       "phase      reverse\n"},
      {"scope", {"--html"}, {"tape.wav", "@", "p.html"}, 0, "", "p.html"},
      {"scope",
       {"--panel"},
       {"tape.wav", "--html", "p.html", "@", "block:2"},
       0,
       "",
       "p.html",
       [](const fs::path& dir) {
         // The page must carry a link labelled with the panel that --panel block:2 asked for.
         EXPECT_NE(read_text(dir / "p.html").find(">block 2</a>"), std::string::npos);
       }},
      {"scope", {"--json"}, {"tape.r38", "@"}, 0, "\"histogram\": {"},
      {"scope", {"-q", "--quiet"}, {"-v", "@", "tape.r38"}, 0, ""},
      {"scope", {"-v", "--verbose"}, {"@", "tape.r38"}, 0, GAME_LINE},
      {"scope", {"-h", "--help"}, {"@"}, 0, "Usage: r38 scope"},
      {"scope", {"--channel"}, {"stereo.wav", "@", "2"}, 0, "blocks     6 good, 0 damaged\n"},
      {"scope", {"--hysteresis"}, {"@", "0.95", "tape.wav"}, 2, refused("scope")},
      {"scope", {"--repair"}, {"@", "repair.wav"}, 1, "1 uncertain\n"},
      // merge: the image and the recording are two reads of one tape
      {"merge",
       {"-o", "--output"},
       {"tape.r38", "tape.wav", "@", "o.r38"},
       0,
       "2 files (2 intact)",
       "o.r38"},
      {"merge",
       {"-p", "--phase", "--polarity"},
       {"@", "reverse", "tape.r38", "-o", "o.r38"},
       0,
       "phase reverse)"},
      {"merge", {"--json"}, {"@", "tape.r38", "-o", "o.r38"}, 0, "\"unplaced_blocks\": [],"},
      {"merge", {"-q", "--quiet"}, {"-v", "@", "tape.r38", "-o", "o.r38"}, 0, "", "o.r38"},
      {"merge", {"-v", "--verbose"}, {"@", "tape.r38", "-o", "o.r38"}, 0, GAME_LINE},
      {"merge", {"-h", "--help"}, {"@"}, 0, "Usage: r38 merge"},
      {"merge", {"--channel"}, {"stereo.wav", "@", "2", "-o", "o.r38"}, 0, "2 files (2 intact)"},
      {"merge", {"--hysteresis"}, {"@", "0.95", "tape.wav", "-o", "o.r38"}, 2, refused("merge")},
      {"merge", {"--repair"}, {"@", "repair.wav", "-o", "o.r38"}, 1, "1 uncertain, 0 conflicts"},
  };
  // Every subcommand that --help documents has rows here; the first test compares the two, so a
  // new option needs a new row.
  return cases;
}

// The options a subcommand's --help documents: "-o", "--output" and so on.
std::set<std::string> documented_options(const std::string& command) {
  // Runs in the test process's current directory; --help reads no files.
  const RunResult help = run_r38({command, "--help"}, fs::current_path());
  EXPECT_EQ(help.status, 0);
  std::set<std::string> options;
  // The matched text starts after a line break or at the very start. std::regex's ECMAScript
  // grammar has no multiline flag, so ^ alone would match only the first line. An indented line
  // gives an optional short name, an optional ", " and an optional long name. For example, "  -o,
  // --output FILE" gives -o and --output, and "      --json" gives --json alone.
  const std::regex line(R"((?:^|\n) +(-[A-Za-z0-9])?(?:, )?(--[a-z][a-z-]*)?)");
  for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), line);
       it != std::sregex_iterator(); ++it) {
    // Groups that did not match, as on an indented line that names no option, add nothing to the
    // set.
    for (int group : {1, 2})
      if ((*it)[group].matched) options.insert((*it)[group]);
  }
  return options;
}

TEST(R38Options, EveryDocumentedOptionTakesEffect) {
  // Every spelling a row names is recorded, whether or not its run passes, so the coverage check
  // at the end depends only on the table.
  std::map<std::string, std::set<std::string>> covered;
  for (const OptionCase& c : option_cases()) {
    for (const std::string& spelling : c.spellings) {
      covered[c.command].insert(spelling);
      std::vector<std::string> args = {c.command};
      // Each "@" in the row's args is replaced by the current spelling; other arguments are passed
      // as they stand.
      for (const std::string& arg : c.args) args.push_back(arg == "@" ? spelling : arg);
      SCOPED_TRACE("r38 " + c.command + " " + spelling);
      // Each spelling runs in a fresh workspace, so a file left by one run, such as o.r38, cannot
      // change the next. This is also why extract -n meets an existing HELLO.BAS and writes
      // HELLO-1.BAS.
      const TempDir dir = workspace();
      const RunResult r = run_r38(args, dir.path());
      EXPECT_EQ(r.status, c.status) << r.err;
      if (c.shows.empty()) {
        // A row without expected text requires both streams to be empty, which is how the -q rows
        // prove the run is silent.
        EXPECT_EQ(r.out + r.err, "");
      } else {
        EXPECT_NE((r.out + r.err).find(c.shows), std::string::npos) << r.out << r.err;
      }
      if (!c.writes.empty()) {
        EXPECT_TRUE(fs::exists(dir / c.writes)) << c.writes;
      }
      if (c.check) c.check(dir.path());
    }
  }
  // A documented option without a row here, or a row for an undocumented one, fails.
  for (const std::string command :
       {"build", "list", "extract", "import", "export", "scope", "merge"}) {
    // Set equality is checked both ways: a documented option with no row, and a row for an
    // undocumented spelling, both fail.
    EXPECT_EQ(documented_options(command), covered[command]) << command;
  }
}

// An older spelling does exactly what its current one does: same status, same output, same
// file.
TEST(R38Options, OlderSpellingsDoWhatTheCurrentOnesDo) {
  struct Alias {
    std::vector<std::string> current, older;
    std::string writes = "";
  };
  // Each pair gives a current and an older way of writing the same command; "help merge" pairs
  // with "merge --help".
  const std::vector<Alias> aliases = {
      {{"build", "-N", "HI", "-o", "o.r38", "HELLO.BAS"},
       {"build", "-n", "HI", "-o", "o.r38", "HELLO.BAS"},
       "o.r38"},
      {{"build", "-p", "reverse", "-o", "o.r38", "HELLO.BAS"},
       {"build", "--polarity=inverted", "-o", "o.r38", "HELLO.BAS"},
       "o.r38"},
      {{"list", "--phase", "reverse", "tape.r38"}, {"list", "--phase=inverted", "tape.r38"}},
      {{"list", "--phase", "reverse", "tape.wav"}, {"list", "--polarity", "inverted", "tape.wav"}},
      {{"extract", "-p", "reverse", "tape.r38"},
       {"extract", "--polarity", "reverse", "tape.r38"},
       "GAME.BIN"},
      {{"import", "tape.wav", "-o", "o.r38", "-p", "reverse"},
       {"import", "tape.wav", "-o", "o.r38", "--polarity", "inverted"},
       "o.r38"},
      {{"export", "tape.r38", "-o", "o.wav", "-p", "reverse"},
       {"export", "tape.r38", "-o", "o.wav", "--polarity=inverted"},
       "o.wav"},
      {{"scope", "tape.wav", "--json", "-p", "reverse"},
       {"scope", "tape.wav", "--json", "--polarity", "inverted"}},
      {{"merge", "--help"}, {"help", "merge"}},
  };
  for (const Alias& a : aliases) {
    std::string trace;
    for (const std::string& arg : a.older) trace += arg + " ";
    SCOPED_TRACE(trace);
    // The two runs use separate workspaces, so both can write the same output name and the files
    // can be compared byte for byte.
    const TempDir current_dir = workspace(), older_dir = workspace();
    const RunResult current = run_r38(a.current, current_dir.path());
    const RunResult older = run_r38(a.older, older_dir.path());
    // The current spelling must succeed; the older one must then match it in status, both streams
    // and the written file.
    EXPECT_EQ(current.status, 0) << current.err;
    EXPECT_EQ(older.status, current.status);
    EXPECT_EQ(older.out, current.out);
    EXPECT_EQ(older.err, current.err);
    if (!a.writes.empty()) {
      EXPECT_EQ(read_file(older_dir / a.writes), read_file(current_dir / a.writes));
    }
  }
}

// The subcommands run again and again in one process (the tests, the fuzz targets): a run that
// stopped inside a group of short options (-h of -hq) leaves nothing of it to the next run, which
// reads as a first run in the process does.
TEST(R38Options, EachRunInOneProcessStartsItsOptionsAfresh) {
  const TempDir dir = workspace();
  const auto at = [&](const std::string& name) { return (dir / name).string(); };
  struct Case {
    // The subcommand's entry point, called directly in this process with a main-style argument
    // list.
    int (*run)(int, char**);
    std::vector<std::string> args;
    // Each case has exactly one letter, either v or q.
    char letter;  // an option that changes what the run prints, given as -hL: -h stops there
  };
  const Case cases[] = {
      {cli::run_build, {"build", "-o", at("out/b.r38"), at("HELLO.BAS")}, 'v'},
      {cli::run_list, {"list", at("tape.r38")}, 'q'},
      {cli::run_extract, {"extract", "-C", at("out"), at("tape.r38")}, 'q'},
      {cli::run_merge, {"merge", "-o", at("out/m.r38"), at("tape.r38")}, 'q'},
      {cli::run_import, {"import", at("tape.wav"), "-o", at("out/i.r38")}, 'q'},
      {cli::run_scope, {"scope", at("tape.r38")}, 'q'},
      {cli::run_export, {"export", at("tape.r38"), "-o", at("out/e.wav")}, 'v'},
  };
  // The arguments are taken by value so that the char pointers from data() stay valid and writable
  // for the whole call.
  const auto run = [](int (*command)(int, char**), std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    // The list ends with a null pointer, the same convention as main's argv.
    argv.push_back(nullptr);
    ::testing::internal::CaptureStdout();
    const int status = command(static_cast<int>(args.size()), argv.data());
    // Flushes stdout so that output still in the C buffer is captured before capture ends.
    std::fflush(stdout);
    return std::make_pair(status, ::testing::internal::GetCapturedStdout());
  };
  for (const Case& c : cases) {
    const std::string& command = c.args.front();
    SCOPED_TRACE(command);
    const auto first = run(c.run, c.args);
    EXPECT_EQ(first.first, 0);
    std::vector<std::string> with_letter = c.args;
    // Puts -v or -q right after the subcommand name.
    with_letter.insert(with_letter.begin() + 1, std::string("-") + c.letter);
    // The letter must change the output; without this, the final comparison could not tell whether
    // it leaked into the next run.
    EXPECT_NE(run(c.run, with_letter).second, first.second);
    // In -hL, the -h prints usage and stops before L is read.
    const auto help = run(c.run, {command, std::string("-h") + c.letter});
    EXPECT_EQ(help.first, 0);
    EXPECT_NE(help.second.find("Usage: r38 " + command), std::string::npos);
    // The plain run must match the first one exactly in status and output. If the parser kept its
    // place inside -hL, this run would pick up the letter and print differently.
    EXPECT_EQ(run(c.run, c.args), first);
  }
}

// 0.2134 shows .213 and 2837.96 is 47 min 17.96 s. 59.9996 rounds to 60.000 and carries into the
// minutes. Hours are not padded, and the negative time shows as zero.
TEST(R38Options, TimesReadAsHoursMinutesSecondsAndMilliseconds) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0:00:00.000"},       {0.2134, "0:00:00.213"}, {2837.96, "0:47:17.960"},
      {59.9996, "0:01:00.000"}, {3600, "1:00:00.000"},   {36000.5, "10:00:00.500"},
      {-0.001, "0:00:00.000"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(cli::clock_time(seconds), text) << seconds;
}

}  // namespace
}  // namespace r38

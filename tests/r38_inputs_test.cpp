// How r38 takes its inputs and outputs: a tape read through a pipe or a FIFO, read once; several
// tapes in one run; - for standard output.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "audio/exporter.h"
#include "audio/recording.h"
#include "decode/tape_format.h"
#include "support/run_program.h"
#include "support/tape_builder.h"

namespace r38 {
namespace {

using namespace test;
namespace fs = std::filesystem;

std::vector<std::uint8_t> tape_image() {
  TapeBuilder tape;
  tape.file(basic_file("HELLO", "10 PRINT \"HI\"\r\n"))
      .file(machine_file("GAME", pattern_bytes(60, 7), 0xC000, 0xC010));
  return tape.bytes();
}

// The tape played into a WAV file, as export writes it.
std::vector<std::uint8_t> tape_recording(const TempDir& scratch) {
  const std::vector<std::uint8_t> image = tape_image();
  audio::RecordingWriter writer;
  EXPECT_EQ(writer.open((scratch / "tape.wav").string(), 44100, audio::SampleType::PCM_16), "");
  EXPECT_EQ(
      audio::export_image(image, {}, [&](std::span<const float> s) { return writer.write(s); }),
      "");
  EXPECT_EQ(writer.close(), "");
  return read_file(scratch / "tape.wav");
}

TempDir workspace() {
  TempDir dir;
  write_file(dir / "tape.r38", tape_image());
  tape_recording(dir);
  fs::create_directory(dir / "out");
  return dir;
}

// Every command that reads a tape reads it from standard input (-) and from a FIFO: read once,
// its kind told from the bytes already read.
TEST(R38Inputs, EveryCommandReadsATapeThroughAPipeAndAFifo) {
  struct Case {
    std::vector<std::string> args;  // "@" stands for the tape
    const char* tape;               // tape.r38 or tape.wav
    std::string shows;
    std::string writes;
  };
  const std::vector<Case> cases = {
      {{"list", "@"}, "tape.r38", "2 files (2 intact, 0 incomplete, 0 uncertain)", ""},
      {{"list", "@"}, "tape.wav", "2 files (2 intact, 0 incomplete, 0 uncertain)", ""},
      {{"extract", "-C", "out", "@"}, "tape.r38", "  GAME.BIN\n", "out/GAME.BIN"},
      {{"extract", "-C", "out", "@"}, "tape.wav", "  GAME.BIN\n", "out/GAME.BIN"},
      {{"scope", "@"}, "tape.r38", "blocks     6 good, 0 damaged", ""},
      {{"scope", "@"}, "tape.wav", "blocks     6 good, 0 damaged", ""},
      {{"import", "@", "-o", "o.r38"}, "tape.wav", "blocks     6 good, 0 damaged", "o.r38"},
      {{"merge", "@", "-o", "o.r38"}, "tape.r38", "2 files (2 intact)", "o.r38"},
      {{"merge", "@", "-o", "o.r38"}, "tape.wav", "2 files (2 intact)", "o.r38"},
      {{"export", "@", "-o", "o.wav"}, "tape.r38", "", "o.wav"},
  };
  for (const Case& c : cases) {
    for (const std::string via : {"-", "fifo", "/dev/stdin"}) {
      SCOPED_TRACE(c.args[0] + " " + c.tape + " through " + via);
      const TempDir dir = workspace();
      std::vector<std::string> args;
      for (const std::string& arg : c.args) args.push_back(arg == "@" ? via : arg);
      const std::vector<std::uint8_t> input = read_file(dir / c.tape);
      const RunResult r = via == "fifo"
                              ? run_program_fed(R38_PATH, args, dir.path(), input, dir / "fifo")
                              : run_program_fed(R38_PATH, args, dir.path(), input);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find(c.shows), std::string::npos) << r.out;
      if (!c.writes.empty()) {
        EXPECT_TRUE(fs::exists(dir / c.writes));
      }
    }
  }
}

// Several tapes in one run: each is handled, one that cannot be read does not stop the others,
// and the status is the worst of them.
TEST(R38Inputs, SeveralTapesOneBadAmongThem) {
  const TempDir dir = workspace();
  write_file(dir / "junk.txt", bytes_of("not a tape\n"));
  write_file(dir / "blank.r38", image_with({}));  // no block at all: status 1
  fs::create_directory(dir / "sub");
  fs::copy_file(dir / "tape.r38", dir / "sub/tape.r38");

  RunResult r = run_r38({"list", "tape.r38", "missing.r38", "tape.wav"}, dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("tape.r38:\nphase"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n\ntape.wav:\nphase"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "r38: missing.r38: No such file or directory\n");

  EXPECT_EQ(run_r38({"list", "-q", "tape.r38", "blank.r38", "tape.wav"}, dir.path()).status, 1);

  // JSON Lines: one document per line, the unreadable tape's with its error, so that a report
  // over an archive counts it.
  r = run_r38({"list", "--json", "tape.r38", "junk.txt", "tape.wav"}, dir.path());
  EXPECT_EQ(r.status, 2);
  std::istringstream lines(r.out);
  std::vector<std::string> images, errors;
  for (std::string line; std::getline(lines, line);) {
    const auto doc = nlohmann::json::parse(line);
    images.push_back(doc.at("image"));
    errors.push_back(doc.value("error", ""));
  }
  EXPECT_EQ(images, (std::vector<std::string>{"tape.r38", "junk.txt", "tape.wav"}));
  EXPECT_EQ(
      errors,
      (std::vector<std::string>{
          "", "not a tape image, and not a readable recording (Format not recognised.)", ""}));
  EXPECT_NE(r.err.find("r38: junk.txt: not a tape image"), std::string::npos) << r.err;

  // Each tape's files in a directory of its own; a name taken earlier in the run gets -1, and
  // a tape that gives nothing leaves no directory.
  r = run_r38({"extract", "-q", "-C", "out", "tape.r38", "junk.txt", "sub/tape.r38", "tape.wav"},
              dir.path());
  EXPECT_EQ(r.status, 2);
  for (const char* file : {"out/tape/GAME.BIN", "out/tape-1/GAME.BIN", "out/tape-2/HELLO.BAS"}) {
    EXPECT_TRUE(fs::exists(dir / file)) << file;
  }
  EXPECT_FALSE(fs::exists(dir / "out/junk"));

  r = run_r38({"import", "-q", "-C", "out", "tape.wav", "junk.txt", "tape.r38"}, dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(run_r38({"list", "-q", "out/tape.r38"}, dir.path()).status, 0);
  EXPECT_EQ(run_r38({"import", "tape.wav", "tape.wav", "-o", "o.r38"}, dir.path()).status, 2);

  r = run_r38({"scope", "--json", "missing.wav", "tape.r38"}, dir.path());
  EXPECT_EQ(r.status, 2);
  std::istringstream scoped(r.out);
  std::string line;
  ASSERT_TRUE(std::getline(scoped, line));
  EXPECT_EQ(nlohmann::json::parse(line).at("error"), "No such file or directory");
  ASSERT_TRUE(std::getline(scoped, line));
  EXPECT_EQ(nlohmann::json::parse(line).at("tape"), "tape.r38");
  EXPECT_EQ(run_r38({"scope", "--svg", "x.svg", "tape.r38", "tape.wav"}, dir.path()).status, 2);

  // Standard input named twice: the second finds it read already, and says so.
  r = run_program_fed(R38_PATH, {"list", "-q", "-", "-"}, dir.path(), read_file(dir / "tape.r38"));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "r38: -: standard input holds nothing: empty, or read already by an earlier -\n");
}

// Paths named on the command line reach the terminal escaped, as stored names do.
TEST(R38Inputs, PathsInReportsAreEscaped) {
  const TempDir dir = workspace();
  const std::string odd = "t\x1B[2J.r38";
  fs::copy_file(dir / "tape.r38", dir / odd);
  const std::vector<std::vector<std::string>> runs = {
      {"scope", odd},
      {"merge", odd, "tape.r38", "-o", "m\x1B.r38"},
      {"import", "tape.wav", "-o", odd + ".r38"},
  };
  for (const auto& args : runs) {
    const RunResult r = run_r38(args, dir.path());
    EXPECT_EQ(r.out.find('\x1B'), std::string::npos) << args[0] << ": " << r.out;
    EXPECT_NE(r.out.find("\\x1B"), std::string::npos) << args[0] << ": " << r.out;
  }
}

// - names standard output wherever an output file is named; the report moves to standard error.
TEST(R38Inputs, DashWritesToStandardOutput) {
  const TempDir dir = workspace();
  const std::string magic(reinterpret_cast<const char*>(IMAGE_MAGIC), IMAGE_MAGIC_LENGTH);
  struct Case {
    std::vector<std::string> args;
    std::string begins;
  };
  const std::vector<Case> cases = {
      {{"import", "tape.wav", "-o", "-"}, magic},
      {{"merge", "tape.r38", "-o", "-"}, magic},
      {{"scope", "tape.r38", "--svg", "-"}, "<?xml"},
      {{"export", "tape.r38", "-o", "-", "--format", "au"}, ".snd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const RunResult r = run_r38(c.args, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, c.begins.size()), c.begins);
    EXPECT_FALSE(fs::exists(dir / "-"));
  }
  // The image on standard output is the one a file would hold.
  ASSERT_EQ(run_r38({"import", "-q", "tape.wav", "-o", "o.r38"}, dir.path()).status, 0);
  EXPECT_EQ(bytes_of(run_r38({"import", "-q", "tape.wav", "-o", "-"}, dir.path()).out),
            read_file(dir / "o.r38"));
  // A container is needed for -.
  RunResult r = run_r38({"export", "tape.r38", "-o", "-"}, dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("needs the container named with --format"), std::string::npos) << r.err;
  r = run_r38({"import", "tape.wav", "-o", "-", "--json"}, dir.path());
  EXPECT_EQ(r.status, 2);
}

// Every container export writes goes through a pipe both ways: written into one it is the file
// written to disk, byte for byte where the container is finished by going back to its header
// (AU and Ogg are made as they go, and their headers say less), and read from one it gives the
// image the file gives.
TEST(R38Inputs, EveryContainerPassesThroughAPipeBothWays) {
  const TempDir dir = workspace();
  std::istringstream list(audio::writable_extensions());
  std::vector<std::string> extensions;
  for (std::string ext; std::getline(list, ext, ',');)
    extensions.push_back(ext.substr(ext.find('.') + 1));
  ASSERT_GE(extensions.size(), 6u);
  for (const std::string& ext : extensions) {
    SCOPED_TRACE(ext);
    const std::string file = "file." + ext;
    ASSERT_EQ(run_r38({"export", "tape.r38", "--rate", "48000", "-o", file}, dir.path()).status, 0);
    RunResult r = run_program_into_pipe(
        R38_PATH, {"export", "tape.r38", "--rate", "48000", "-o", "-", "--format", ext},
        dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::uint8_t> piped = bytes_of(r.out);
    if (ext != "au" && ext != "ogg" && ext != "oga" && ext != "opus") {
      EXPECT_EQ(piped, read_file(dir / file));
    }
    r = run_r38({"import", "-q", file, "-o", "from_file.r38"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_program_fed(R38_PATH, {"import", "-q", "-", "-o", "from_pipe.r38"}, dir.path(), piped);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "from_pipe.r38"), read_file(dir / "from_file.r38"));
  }
  // A WAV file in an encoding that is read only where the reader can seek (GSM 6.10), which the
  // header tells.
  std::vector<float> samples;
  ASSERT_EQ(audio::export_image(tape_image(), {},
                                [&](std::span<const float> s) {
                                  samples.insert(samples.end(), s.begin(), s.end());
                                  return std::string();
                                }),
            "");
  SF_INFO info{};
  info.samplerate = 44100;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_GSM610;
  SNDFILE* gsm = sf_open((dir / "gsm.wav").c_str(), SFM_WRITE, &info);
  ASSERT_NE(gsm, nullptr);
  sf_writef_float(gsm, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(gsm);
  ASSERT_EQ(run_r38({"import", "-q", "gsm.wav", "-o", "from_file.r38"}, dir.path()).status, 0);
  const RunResult r = run_program_fed(R38_PATH, {"import", "-q", "-", "-o", "from_pipe.r38"},
                                      dir.path(), read_file(dir / "gsm.wav"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir / "from_pipe.r38"), read_file(dir / "from_file.r38"));
}

// A batch cut into runs of any size keeps one layout: extract --tape-directories puts a single
// tape where several go, and import names a single recording's image as it names several. Without
// the option, extract keeps writing a single tape straight into DIR.
TEST(R38Inputs, OneTapeTakesTheLayoutOfMany) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> writes;
    std::string not_written = "";
  };
  const std::vector<Case> cases = {
      {{"extract", "--tape-directories", "-C", "out", "tape.r38"},
       {"out/tape/GAME.BIN", "out/tape/HELLO.BAS"},
       "out/GAME.BIN"},
      {{"extract", "--tape-directories", "-C", "out", "tape.r38", "tape.wav"},
       {"out/tape/GAME.BIN", "out/tape-1/GAME.BIN"},
       "out/GAME.BIN"},
      {{"extract", "--tape-directories", "-C", "out", "-"}, {"out/stdin/GAME.BIN"}},
      {{"extract", "-C", "out", "tape.r38"}, {"out/GAME.BIN"}, "out/tape"},
      {{"import", "-C", "out", "tape.wav"}, {"out/tape.r38"}},
      {{"import", "-C", "out", "tape.wav", "other.wav"}, {"out/tape.r38", "out/other.r38"}},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& arg : c.args) trace += arg + " ";
    SCOPED_TRACE(trace);
    const TempDir dir = workspace();
    fs::copy_file(dir / "tape.wav", dir / "other.wav");
    const RunResult r = run_program_fed(R38_PATH, c.args, dir.path(), read_file(dir / "tape.r38"));
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string& file : c.writes) EXPECT_TRUE(fs::exists(dir / file)) << file;
    if (!c.not_written.empty()) {
      EXPECT_FALSE(fs::exists(dir / c.not_written));
    }
  }
}

}  // namespace
}  // namespace r38

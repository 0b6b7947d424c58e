// What the programs say on the console, run as a user runs them: a standard output that cannot
// be written, names from a tape shown on a terminal, and paths the converter reads as options.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/tape_builder.h"

namespace r38 {
namespace {

using namespace test;
namespace fs = std::filesystem;

// Runs `program` with standard input, output and error on a new terminal; returns all it
// printed there (the terminal turns each "\n" into "\r\n").
std::string run_on_terminal(const std::string& program, const std::vector<std::string>& args,
                            const fs::path& cwd) {
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int terminal = -1;
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid < 0) return "forkpty failed";
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  std::string text;
  char chunk[4096];
  // Reading ends with EIO once the program has gone and the terminal has no writer left.
  for (ssize_t n; (n = read(terminal, chunk, sizeof chunk)) > 0;) text.append(chunk, n);
  close(terminal);
  int status = 0;
  waitpid(pid, &status, 0);
  return text;
}

// A name that sets the title of a terminal it is printed on, as stored on a tape.
const std::string TITLE_NAME = "\x1b]2;PWN\x07";
const std::string TITLE_ESCAPED = "\\x1B]2;PWN\\x07";

TEST(ConsoleNames, BytesOfATapeNameReachATerminalOnlyEscaped) {
  TempDir dir;
  TapeBuilder tape;
  tape.file(basic_file(TITLE_NAME, "10 END\r\n"));
  write_file(dir / "tape.r38", tape.bytes());

  // r38dec prints the stored bytes exactly when its output is no terminal...
  const RunResult piped = run_r38dec({"tape.r38", "-v"}, dir.path());
  EXPECT_EQ(piped.status, 0);
  EXPECT_NE(piped.out.find("FOUND:\"" + TITLE_NAME + "\""), std::string::npos) << piped.out;
  EXPECT_NE(piped.out.find("Output filename:\"" + TITLE_NAME + ".BAS\""), std::string::npos);

  // ...and escapes them when it is one.
  const std::string shown = run_on_terminal(R38DEC_PATH, {"tape.r38", "-v"}, dir.path());
  EXPECT_NE(shown.find("FOUND:\"" + TITLE_ESCAPED + "\""), std::string::npos) << shown;
  EXPECT_NE(shown.find("Output filename:\"" + TITLE_ESCAPED + ".BAS\""), std::string::npos);
  EXPECT_EQ(shown.find('\x1b'), std::string::npos);
  EXPECT_EQ(read_text(dir / (TITLE_NAME + ".BAS")), "10 END\r\n");

  // r38 always escapes, in its errors on standard error as in its table.
  TempDir out;
  fs::create_directory(out / (TITLE_NAME + ".BAS"));
  const RunResult extracted = run_r38(
      {"extract", "-C", out.path().string(), "../" + dir.path().filename().string() + "/tape.r38"},
      dir.path());
  EXPECT_EQ(extracted.status, 2);
  EXPECT_NE(extracted.err.find("/" + TITLE_ESCAPED + ".BAS: cannot "), std::string::npos)
      << extracted.err;
  for (const std::string& text : {extracted.out, extracted.err}) {
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
  }
}

// Every program and subcommand, its help included, with standard output on a full disk: the
// reason on standard error, once, and a failing status.
TEST(ConsoleStandardOutput, AFullStandardOutputIsReportedByEveryCommand) {
  TempDir dir;
  TapeBuilder tape;
  // Enough files that the table and the JSON document each fill the output buffer many times.
  for (int i = 0; i < 60; ++i) tape.file(data_file("F" + std::to_string(i), {1, 2, 3}));
  write_file(dir / "tape.r38", tape.bytes());
  write_file(dir / "HELLO.BAS", bytes_of("10 END\r\n"));
  write_file(dir / "text.txt", bytes_of("no tape image\n"));
  fs::create_directory(dir / "out");
  ASSERT_EQ(run_r38({"export", "tape.r38", "-o", "rec.wav"}, dir.path()).status, 0);

  struct Case {
    std::string program;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {R38DEC_PATH, {}},
      {R38DEC_PATH, {"-h"}},
      {R38DEC_PATH, {"tape.r38", "-v"}},
      {R38DEC_PATH, {"text.txt"}},
      {R38_PATH, {}},
      {R38_PATH, {"--help"}},
      {R38_PATH, {"--version"}},
      {R38_PATH, {"help"}},
      {R38_PATH, {"help", "merge"}},
      {R38_PATH, {"build", "--help"}},
      {R38_PATH, {"build", "-o", "-", "HELLO.BAS"}},
      {R38_PATH, {"list", "--help"}},
      {R38_PATH, {"list", "tape.r38"}},
      {R38_PATH, {"list", "--json", "tape.r38"}},
      {R38_PATH, {"extract", "--help"}},
      {R38_PATH, {"extract", "-C", "out", "tape.r38"}},
      {R38_PATH, {"import", "--help"}},
      {R38_PATH, {"import", "rec.wav", "-o", "back.r38"}},
      {R38_PATH, {"export", "--help"}},
      {R38_PATH, {"scope", "--help"}},
      {R38_PATH, {"scope", "tape.r38"}},
      {R38_PATH, {"scope", "rec.wav"}},
  };
  for (const Case& c : cases) {
    std::string line = fs::path(c.program).filename().string();
    for (const auto& a : c.args) line += " " + a;
    SCOPED_TRACE(line);
    const RunResult r = run_program(c.program, c.args, dir.path(), "/dev/full");
    EXPECT_EQ(r.status, 2);
    const std::string reason = c.program == R38DEC_PATH
                                   ? "Standard output write: No space left on device\n"
                                   : "r38: standard output: No space left on device\n";
    ASSERT_GE(r.err.size(), reason.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - reason.size()), reason) << r.err;
    EXPECT_EQ(r.err.find(reason), r.err.size() - reason.size()) << "said twice: " << r.err;
  }
}

// An argument that begins with '/' (or '-') is an option, whatever file it names; where it names
// one that exists, or looks like a path (a second '/'), a line on standard error says so. Standard
// output and the status stay those of the same run without the hint.
TEST(ConsoleOptions, AnExistingPathReadAsAnOptionIsPointedOut) {
  TempDir dir;
  TapeBuilder tape;
  tape.file(basic_file("HELLO", "10 END\r\n"));
  write_file(dir / "tape.r38", tape.bytes());
  write_file(dir / "-pr", {});
  const std::string absolute = (dir / "tape.r38").string();
  const auto hint = [](const std::string& arg) {
    return arg +
           ": read as an option, not as an image; name images by relative paths (./ or ../)\n";
  };
  struct Case {
    std::vector<std::string> args;
    std::string err;  // beyond what the run without the hint prints
  };
  const std::vector<Case> cases = {
      {{absolute}, hint(absolute)},
      {{"tape.r38", absolute}, hint(absolute)},
      {{"tape.r38", "-v", absolute, "/"}, hint(absolute) + hint("/")},
      {{"tape.r38", "-pr"}, hint("-pr")},
      {{"tape.r38", "/no/such/image.r38", "-v"}, hint("/no/such/image.r38")},
      {{"/home/me/game.r38"}, hint("/home/me/game.r38")},  // read as -h
      {{"tape.r38", "/data/x.r38"}, hint("/data/x.r38")},  // read as -d
      {{"tape.r38", "/x"}, ""},
      // A help option ends the scan: what follows it is never looked at.
      {{"-h", absolute}, ""},
  };
  // The same options, spelled so that they name nothing, in a directory without "-pr".
  TempDir elsewhere;
  write_file(elsewhere / "tape.r38", tape.bytes());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const RunResult r = run_r38dec(c.args, dir.path());
    std::vector<std::string> plain;
    for (const auto& a : c.args) plain.push_back(a[0] == '/' ? "-" + a.substr(1) : a);
    const RunResult without = run_r38dec(plain, elsewhere.path());
    EXPECT_EQ(r.status, without.status);
    EXPECT_EQ(r.out, without.out);
    EXPECT_EQ(r.err, c.err + without.err);
  }
}

}  // namespace
}  // namespace r38

// Opening a tape for a command: what it must be and what it holds decide whether it is read as
// an image, imported as a recording, or refused, and a refusal says which of the two failed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "extract/catalogue.h"
#include "input/tape.h"
#include "input/tape_scan.h"
#include "support/recording_file.h"
#include "support/run_program.h"
#include "support/tape_builder.h"

namespace r38 {
namespace {

using namespace test;
using input::Expect;
using Failed = input::Tape::Failed;

TEST(TapeOpening, WhatATapeMustBeAndWhatItHolds) {
  TempDir dir;
  const std::vector<std::uint8_t> image =
      TapeBuilder().file(basic_file("HELLO", "10 PRINT\r\n")).bytes();
  write_file(dir / "tape.r38", image);
  write_recording(dir / "tape.wav", image, 44100);
  write_samples(dir / "silence.wav", std::vector<float>(44100, 0.0f), 44100);
  write_file(dir / "junk", {'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o'});
  write_file(dir / "empty", {});
  struct Case {
    const char* name;
    Expect expect;
    Failed failed;
    const char* why_begins;  // when it fails
    bool recording;          // when it opens
    long files;              // what the image it reads holds
  };
  const Case cases[] = {
      {"tape.r38", Expect::ANY, Failed::NOTHING, "", false, 1},
      {"tape.r38", Expect::IMAGE, Failed::NOTHING, "", false, 1},
      {"tape.r38", Expect::RECORDING, Failed::TAPE, "not a readable recording", false, 0},
      {"tape.wav", Expect::ANY, Failed::NOTHING, "", true, 1},
      {"tape.wav", Expect::RECORDING, Failed::NOTHING, "", true, 1},
      {"tape.wav", Expect::IMAGE, Failed::TAPE, "not a tape image", false, 0},
      // No tape signal is a tape with nothing on it, not a failure.
      {"silence.wav", Expect::ANY, Failed::NOTHING, "", true, 0},
      {"junk", Expect::ANY, Failed::TAPE, "not a tape image, and not a readable recording", false,
       0},
      {"junk", Expect::RECORDING, Failed::TAPE, "not a readable recording", false, 0},
      {"empty", Expect::ANY, Failed::TAPE, "not a tape image, and not a readable recording", false,
       0},
      {"missing", Expect::ANY, Failed::TAPE, "No such file", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " expected as " +
                 std::to_string(static_cast<int>(c.expect)));
    input::TapeOptions options;
    options.expect = c.expect;
    input::Tape tape;
    const input::Tape::Opened opened = tape.open((dir / c.name).string(), options);
    EXPECT_EQ(opened.failed, c.failed);
    EXPECT_EQ(opened.why.rfind(c.why_begins, 0), 0u) << opened.why;
    if (!opened.ok()) continue;
    EXPECT_EQ(tape.from_recording(), c.recording);
    EXPECT_EQ(tape.imported() != nullptr, c.recording);
    TapeCatalogue catalogue;
    const input::TapeScan scan = input::scan_tape(tape, catalogue);
    EXPECT_EQ(scan.error, "");
    EXPECT_EQ(catalogue.file_count(), c.files);
    if (c.recording) {
      EXPECT_EQ(tape.imported()->imported.blocks.size(), c.files == 0 ? 0u : 3u);
    }
  }
}

// A recording's image goes straight into a file the caller gives, which every pass then reads;
// a failure to write it is the caller's file's, not the tape's.
TEST(TapeOpening, ARecordingsImageGoesIntoTheCallersFile) {
  TempDir dir;
  const std::vector<std::uint8_t> image =
      TapeBuilder().file(basic_file("HELLO", "10 PRINT\r\n")).bytes();
  write_recording(dir / "tape.wav", image, 44100);
  const std::string made = (dir / "made.r38").string();
  const int write_fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int read_fd = ::open(made.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(write_fd, 0);
  ASSERT_GE(read_fd, 0);
  {
    input::TapeOptions options;
    options.image = {write_fd, read_fd};
    input::Tape tape;
    ASSERT_TRUE(tape.open((dir / "tape.wav").string(), options).ok());
    TapeCatalogue catalogue;
    input::scan_tape(tape, catalogue);
    EXPECT_EQ(catalogue.file_count(), 1);
  }
  TapeCatalogue catalogue;
  input::scan_image(read_file(dir / "made.r38"), PHASE_NORMAL, catalogue);
  EXPECT_EQ(catalogue.file_count(), 1);
  ::close(write_fd);
  ::close(read_fd);

  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) GTEST_SKIP() << "no /dev/full";
  input::TapeOptions options;
  options.image = {full, full};
  input::Tape tape;
  const input::Tape::Opened opened = tape.open((dir / "tape.wav").string(), options);
  EXPECT_EQ(opened.failed, Failed::IMAGE);
  EXPECT_EQ(opened.why, std::strerror(ENOSPC));
  ::close(full);
}

}  // namespace
}  // namespace r38

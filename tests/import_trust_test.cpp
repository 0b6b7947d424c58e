// r38 import: a block is called good only on evidence beyond its 8-bit sum, every block the
// recording holds is accounted for, and the status is 0 only when every file came intact.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "audio/exporter.h"
#include "audio/recording.h"
#include "support/recording_file.h"
#include "support/run_program.h"
#include "support/tape_builder.h"

namespace r38 {
namespace {

using namespace test;

constexpr double RATE = 44100;

// A framed byte whose bit 4 is a long cycle with its falling edge a fraction of a count from the
// decision point: `reads` is what the decoder makes of it, on a close call either way.
void close_call_frame(TapeBuilder& tape, int value, int reads) {
  tape.bit(0);
  for (int i = 0; i < 8; ++i) {
    if (i != 4) {
      tape.bit((value >> i) & 1);
    } else if (reads) {
      tape.word(1, 35).word(0, 21);  // still high where the bit is sampled
    } else {
      tape.word(1, 34).word(0, 22);  // just low there
    }
  }
  tape.bit(1).bit(1);
}

const std::vector<std::uint8_t> HEADER = {'D', 'A', 'T', 'A', 0, 0, 0, 0, FILE_BASIC_DATA, 0, 0};

// A data file of three blocks of 200 bytes, with `middle` writing the second data block's
// frames (after its lead-in): the truth unless it says otherwise.
std::vector<std::uint8_t> three_block_file(const std::function<void(TapeBuilder&)>& middle = {},
                                           bool header = true) {
  TapeBuilder tape;
  tape.idle_bits(600);
  if (header) tape.good_block(BLOCK_HEADER, HEADER);
  tape.idle_bits(400).good_block(BLOCK_DATA, pattern_bytes(200, 1));
  tape.idle_bits(40);
  if (middle) {
    middle(tape);
  } else {
    tape.good_block(BLOCK_DATA, pattern_bytes(200, 2));
  }
  tape.idle_bits(40).good_block(BLOCK_DATA, pattern_bytes(200, 3));
  tape.idle_bits(40).good_block(BLOCK_END, {}).idle_bits(400);
  return tape.bytes();
}

// A data file of four like blocks (blank ones, say): none of them is an echo of another.
std::vector<std::uint8_t> blank_blocks() {
  TapeBuilder tape;
  tape.idle_bits(600).good_block(BLOCK_HEADER, HEADER).idle_bits(400);
  for (int i = 0; i < 4; ++i)
    tape.good_block(BLOCK_DATA, std::vector<std::uint8_t>(200)).idle_bits(40);
  tape.good_block(BLOCK_END, {}).idle_bits(400);
  return tape.bytes();
}

// Two bits read the wrong way that cancel in the sum: bit 4 set in one byte and cleared in the
// next, each on a close call. Its checksum passes; nothing else vouches for it.
void cancelling_errors(TapeBuilder& tape) {
  std::vector<std::uint8_t> data = pattern_bytes(200, 2);
  data[100] &= ~0x10;
  data[101] |= 0x10;
  tape.idle_bits(16).frames({SYNC_MARK_FIRST, SYNC_MARK_SECOND, BLOCK_DATA, 200});
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i == 100) {
      close_call_frame(tape, data[i], 1);
    } else if (i == 101) {
      close_call_frame(tape, data[i], 0);
    } else {
      tape.frame(data[i]);
    }
  }
  tape.frame(block_checksum(BLOCK_DATA, data));
}

// Bit 4 of byte 100 read the wrong way on a close call: the checksum fails in every reading.
void one_wrong_close_call(TapeBuilder& tape) {
  std::vector<std::uint8_t> data = pattern_bytes(200, 2);
  data[100] |= 0x10;
  tape.close_call_block(BLOCK_DATA, data, 100);
}

// A block whose lead-in and sync mark are gone: only the spacing of the blocks around it tells
// that it was there.
void unheard_block(TapeBuilder& tape) {
  tape.unheard_block(pattern_bytes(200, 2));
}

// Print-through: a copy of a data block, 14 dB down, in the pause after the file, where the
// tape holds no block. Read back, it passes its checksum. Beside its block it is the weaker of two
// like blocks a few seconds apart; where the block itself failed, it is still far weaker than the
// blocks on either side of it. Either way it is an echo, not a good block.
TEST(ImportTrust, AWeakerCopyOfABlockNearbyIsAnEcho) {
  const TempDir dir;
  const auto damaged_third = [](TapeBuilder& tape) {
    tape.good_block(BLOCK_DATA, pattern_bytes(200, 2));
    tape.idle_bits(40).block_with_checksum(BLOCK_DATA, pattern_bytes(200, 3), 0);
    tape.idle_bits(40).good_block(BLOCK_END, {}).idle_bits(400);
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> tape;
    std::string blocks;
  };
  TapeBuilder lost;
  lost.idle_bits(600).good_block(BLOCK_HEADER, HEADER).idle_bits(400);
  lost.good_block(BLOCK_DATA, pattern_bytes(200, 1)).idle_bits(40);
  damaged_third(lost);
  const std::vector<Case> cases = {
      {"beside its block", three_block_file(), "blocks     5 good, 1 uncertain, 0 damaged\n"},
      {"where its block failed", lost.bytes(), "blocks     4 good, 1 uncertain, 1 damaged\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> samples = play(c.tape, RATE);
    TapeBuilder echo;
    echo.idle_bits(100).good_block(BLOCK_DATA, pattern_bytes(200, 3)).idle_bits(100);
    const std::vector<float> copy = play(echo.bytes(), RATE);
    const std::size_t at = samples.size() + static_cast<std::size_t>(RATE / 2);
    samples.resize(at + copy.size() + static_cast<std::size_t>(RATE / 2), 0.0f);
    for (std::size_t i = 0; i < copy.size(); ++i) samples[at + i] += 0.2f * copy[i];
    write_samples(dir / "t.wav", samples, RATE);
    const RunResult run = run_r38({"import", "t.wav", "-o", "t.r38"}, dir.path());
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find(c.blocks), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("echo"), std::string::npos) << run.out;
  }
}

// Print-through ahead of a file whose header was lost: the header's copy lies among the copies
// of the blocks around it (one heard but lost, one read as damaged together with the lost
// header), so its nearest neighbours do not show it up; the clean blocks on either side do.
TEST(ImportTrust, AnEchoAmongEchoesIsWeighedAgainstTheCleanBlocksAround) {
  const TempDir dir;
  const std::vector<std::uint8_t> other = {'O', 'T', 'H', 'E', 'R', 0, 0, 0, FILE_BASIC_DATA, 0, 0};
  TapeBuilder first, echoes, second;
  first.idle_bits(600).good_block(BLOCK_HEADER, HEADER).idle_bits(40);
  first.good_block(BLOCK_DATA, pattern_bytes(200, 1)).idle_bits(40);
  first.good_block(BLOCK_END, {}).idle_bits(100);
  echoes.idle_bits(100).block_with_checksum(BLOCK_DATA, pattern_bytes(100, 4), 0).idle_bits(40);
  echoes.good_block(BLOCK_HEADER, other).idle_bits(40);
  echoes.block_with_checksum(BLOCK_DATA, pattern_bytes(100, 5), 0).idle_bits(100);
  second.idle_bits(600).block_with_checksum(BLOCK_HEADER, other, 0).idle_bits(40);
  second.good_block(BLOCK_DATA, pattern_bytes(200, 6)).idle_bits(40);
  second.good_block(BLOCK_END, {}).idle_bits(400);
  std::vector<float> samples = play(first.bytes(), RATE);
  for (const float s : play(echoes.bytes(), RATE)) samples.push_back(0.3f * s);
  for (const float s : play(second.bytes(), RATE)) samples.push_back(s);
  write_samples(dir / "t.wav", samples, RATE);
  const RunResult run = run_r38({"import", "t.wav", "-o", "t.r38"}, dir.path());
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("blocks     5 good, 1 uncertain, 1 damaged, 2 lost"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("much weaker than the blocks on either side"), std::string::npos)
      << run.out;
}

// Print-through a second after the blocks, with blocks between a block and its copy: as loud
// as its block (the levels do not tell which is the copy), and where the block itself was lost
// and the copy follows the copy of the end block (its neighbour after it is an echo too).
TEST(ImportTrust, EchoesAmongTheirOwnFilesBlocksAreNotTrusted) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> tape;
    std::vector<std::uint8_t> copied;  // what the print-through copies, after a pause
    float gain;
    std::string blocks, doubt;
  };
  TapeBuilder lost;
  lost.idle_bits(600).good_block(BLOCK_HEADER, HEADER).idle_bits(400);
  lost.good_block(BLOCK_DATA, pattern_bytes(200, 1)).idle_bits(40);
  lost.good_block(BLOCK_DATA, pattern_bytes(200, 2)).idle_bits(40);
  lost.unheard_block(pattern_bytes(200, 3)).idle_bits(40);
  lost.good_block(BLOCK_END, {}).idle_bits(100);
  TapeBuilder third, third_and_end;
  third.idle_bits(100).good_block(BLOCK_DATA, pattern_bytes(200, 3)).idle_bits(100);
  third_and_end.idle_bits(100).good_block(BLOCK_DATA, pattern_bytes(200, 3)).idle_bits(40);
  third_and_end.good_block(BLOCK_END, {}).idle_bits(100);
  const std::vector<Case> cases = {
      {"as loud as its block", three_block_file(), third.bytes(), 0.8f,
       "blocks     4 good, 2 uncertain, 0 damaged\n", "one of two like blocks close together"},
      {"its block lost", lost.bytes(), third_and_end.bytes(), 0.6f,
       "blocks     4 good, 2 uncertain, 0 damaged, 1 lost\n",
       "much weaker than the blocks on either side"},
  };
  const TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> samples = play(c.tape, RATE);
    samples.resize(samples.size() + static_cast<std::size_t>(RATE / 4), 0.0f);
    for (const float s : play(c.copied, RATE)) samples.push_back(c.gain * s);
    write_samples(dir / "t.wav", samples, RATE);
    const RunResult run = run_r38({"import", "t.wav", "-o", "t.r38"}, dir.path());
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find(c.blocks), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(c.doubt), std::string::npos) << run.out;
  }
}

TEST(ImportTrust, StatusIsZeroOnlyWhenEveryFileCameIntact) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> image;
    int status;
    std::string says;  // a line the report holds
  };
  const std::vector<Case> cases = {
      {"intact", three_block_file(), 0, "blocks     5 good, 0 damaged\n"},
      {"cancelling errors", three_block_file(cancelling_errors), 1,
       "blocks     4 good, 1 uncertain, 0 damaged\n"},
      {"a block without lead-in or sync mark", three_block_file(unheard_block), 1,
       "blocks     4 good, 0 damaged, 1 lost\n"},
      {"the header lost", three_block_file({}, false), 1,
       "files      0 of 0 intact, 4 stray blocks"},
      {"a run of like blocks", blank_blocks(), 0, "blocks     6 good, 0 damaged\n"},
  };
  const TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_recording(dir / "t.wav", c.image, RATE);
    const RunResult run = run_r38({"import", "t.wav", "-o", "t.r38"}, dir.path());
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
  }
}

// --repair turns the close call that makes a block whole (audio_repair_test.cpp holds its
// rules). The repaired block is written whole to the image, but it stays uncertain, named as
// repaired, and the status stays 1.
TEST(ImportTrust, RepairedBlocksAreWrittenWholeButStayUncertain) {
  struct Case {
    const char* name;
    bool repair;
    std::string blocks;
    std::string says;  // a line the report holds
  };
  const std::vector<Case> cases = {
      {"without --repair", false, "blocks     4 good, 1 damaged", "damaged    "},
      {"with --repair", true, "blocks     4 good, 1 uncertain, 0 damaged",
       "it was repaired: it failed in every reading, and turning the decision at 0:00:0"},
  };
  const TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_recording(dir / "t.wav", three_block_file(one_wrong_close_call), RATE);
    std::vector<std::string> args = {"import", "t.wav", "-o", "t.r38"};
    if (c.repair) args.push_back("--repair");
    const RunResult run = run_r38(args, dir.path());
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find(c.blocks), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
    // The image holds the block as repaired: whole, with the tape's bytes.
    const RunResult list = run_r38({"list", "-p", "normal", "t.r38"}, dir.path());
    EXPECT_EQ(list.status, c.blocks.find("uncertain") != std::string::npos ? 0 : 1) << list.out;
  }
}

}  // namespace
}  // namespace r38

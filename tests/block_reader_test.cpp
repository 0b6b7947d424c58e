// Finding sync marks and checking blocks, including damaged bytes in every field.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "decode/image_reader.h"
#include "decode/tape_decoder.h"
#include "support/tape_builder.h"

namespace r38 {
namespace {

using test::DAMAGED;
using test::TapeBuilder;

// Holds one call's outcome so a case compares it whole. A result below zero is a status such as
// END_OF_INPUT or CHECKSUM_ERROR, and block_type keeps whatever the call wrote there, or the
// caller's sentinel 77.
struct BlockResult {
  int result;
  int block_type;
  std::vector<std::uint8_t> data;  // the first `result` buffer bytes, or the first 4 on failure
  bool operator==(const BlockResult&) const = default;
};

// Prints bytes as numbers so that a failed comparison shows them readably rather than as raw
// characters.
std::ostream& operator<<(std::ostream& os, const BlockResult& r) {
  os << "{result " << r.result << ", type " << r.block_type << ", data";
  for (auto b : r.data) os << ' ' << int(b);
  return os << '}';
}

// Reads every block of a tape of frames: the results until END_OF_INPUT included, and in
// `read`, where given, the length and checksum bytes of each block before it.
std::vector<BlockResult> read_blocks(const std::vector<int>& frames,
                                     std::vector<BlockFrame>* read = nullptr) {
  // Eight idle bits come before the first frame, so the decoder has to find frame one's start bit
  // after a stretch of idle line.
  TapeBuilder tape;
  tape.idle_bits(8);
  tape.frames(frames);
  const auto image = tape.bytes();
  ImageReader reader(image.data(), image.size());
  reader.skip(IMAGE_DATA_OFFSET);
  TapeDecoder decoder(reader, PHASE_NORMAL);
  BlockBuffer buffer;
  std::vector<BlockResult> results;
  // The cap of 100 calls ends the loop even if END_OF_INPUT never comes; every case here needs far
  // fewer.
  for (int i = 0; i < 100; ++i) {
    int type = 77;  // a value no call would write, to see when the type is left untouched
    const int result = decoder.read_block(buffer, type);
    // On a failure the buffer is still shown, its first 4 bytes, so a case can check what a failed
    // block left there, such as 0x42 in the wrong-checksum case.
    const std::size_t shown = result >= 0 ? static_cast<std::size_t>(result) : 4;
    results.push_back({result, type, {buffer.bytes, buffer.bytes + shown}});
    if (result == END_OF_INPUT) break;
    // This is reached only after a call that ended a block, so `read` gets one entry per block and
    // none for the END_OF_INPUT call.
    if (read != nullptr) read->push_back(decoder.block_frame());
  }
  return results;
}

constexpr int END = END_OF_INPUT;

struct Case {
  const char* what;
  std::vector<int> frames;
  std::vector<BlockResult> blocks;
};

TEST(BlockReader, FindsSyncMarksAndChecksBlocks) {
  const std::vector<std::uint8_t> none = {0, 0, 0, 0};
  // The checksum is the 8-bit sum of the type, length and data bytes: 0x01+0x03+0x10+0x20+0x30 =
  // 0x64 in the first case, and 0xFF+0x02+0x80+0x90 = 529, which wraps to 0x11, in the second. A
  // damaged byte enters the sum as 0xFE, so with a damaged length 0x01+0xFE = 0xFF matches and the
  // block reads as empty.
  const std::vector<Case> cases = {
      {"lead-in skipped, worked checksum",
       {0x55, DAMAGED, 0x01, 0x3C, 0x01, 0x03, 0x10, 0x20, 0x30, 0x64},
       {{3, 0x01, {0x10, 0x20, 0x30}}, {END, 77, {0x10, 0x20, 0x30, 0}}}},
      {"checksum wraps at 8 bits",
       {0x01, 0x3C, 0xFF, 0x02, 0x80, 0x90, 0x11},
       {{2, 0xFF, {0x80, 0x90}}, {END, 77, {0x80, 0x90, 0, 0}}}},
      {"a run of 0x01 keeps the search ready",
       {0x01, 0x01, 0x3C, 0x05, 0x00, 0x05},
       {{0, 0x05, {}}, {END, 77, none}}},
      {"a damaged byte between 0x01 and 0x3C is no sync mark",
       {0x01, DAMAGED, 0x3C, 0x01, 0x3C, 0xFF, 0x00, 0xFF},
       {{0, 0xFF, {}}, {END, 77, none}}},
      {"a sync mark is read within one call",
       {0x01, 0x3C, 0x01, 0x00, 0x01, 0x3C, 0x01, 0x3C, 0xFF, 0x00, 0xFF},
       {{0, 0x01, {}}, {0, 0xFF, {}}, {END, 77, none}}},
      {"damaged type counts as 0xFE",
       {0x01, 0x3C, DAMAGED, 0x00, 0xFE},
       {{0, FRAMING_ERROR, {}}, {END, 77, none}}},
      {"damaged length reads no data",
       {0x01, 0x3C, 0x01, DAMAGED, 0xFF},
       {{0, 0x01, {}}, {END, 77, none}}},
      {"damaged data byte stored as 0xFE",
       {0x01, 0x3C, 0x01, 0x02, DAMAGED, 0x10, (0x01 + 0x02 + 0xFE + 0x10) & 0xFF},
       {{2, 0x01, {0xFE, 0x10}}, {END, 77, {0xFE, 0x10, 0, 0}}}},
      {"damaged checksum never matches",
       {0x01, 0x3C, 0x01, 0x00, DAMAGED},
       {{CHECKSUM_ERROR, 0x01, none}, {END, 77, none}}},
      {"wrong checksum",
       {0x01, 0x3C, 0x01, 0x01, 0x42, 0x45},
       {{CHECKSUM_ERROR, 0x01, {0x42, 0, 0, 0}}, {END, 77, {0x42, 0, 0, 0}}}},
      {"end during the sync search", {0x01}, {{END, 77, none}}},
      {"end while the type is read", {0x01, 0x3C}, {{END, END, none}}},
      {"end while the length is read", {0x01, 0x3C, 0x07}, {{END, 0x07, none}}},
      {"end inside the data", {0x01, 0x3C, 0x07, 0x03, 0xAA}, {{END, 0x07, {0xAA, 0, 0, 0}}}},
      {"end at the checksum", {0x01, 0x3C, 0x07, 0x01, 0xAA}, {{END, 0x07, {0xAA, 0, 0, 0}}}},
  };
  // The type stays 77 on calls that end during the sync search. When input ends where the type
  // byte should be, the type is written as END_OF_INPUT. Once the type has been read it is kept,
  // even when the block never completes.
  for (const auto& c : cases) EXPECT_EQ(read_blocks(c.frames), c.blocks) << c.what;
}

// A block that failed keeps what was read of it: its data in the buffer (above), and its length
// and checksum bytes as read, for whoever would check its bytes again.
TEST(BlockReader, TellsTheLengthAndChecksumBytesRead) {
  std::vector<BlockFrame> read;
  read_blocks({0x01, 0x3C, 0x01, 0x01,    0x42,    0x45,   // wrong checksum
               0x01, 0x3C, 0x01, 0x00,    DAMAGED,         // damaged checksum
               0x01, 0x3C, 0x01, DAMAGED, 0xFF,            // damaged length
               0x01, 0x3C, 0x01, 0x01,    0x42,    0x44},  // good
              &read);
  // There are four blocks and four frames, because the fifth call meets the end and records
  // nothing.
  ASSERT_EQ(read.size(), 4u);
  // These are the length and checksum as read, per block. A damaged byte reads as FRAMING_ERROR in
  // either field, though it counts as 0xFE in the sum. The good block's 0x44 is 0x01+0x01+0x42,
  // and the wrong block's 0x45 misses that by one.
  const std::pair<int, int> expected[] = {
      {1, 0x45}, {0, FRAMING_ERROR}, {FRAMING_ERROR, 0xFF}, {1, 0x44}};
  for (std::size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(read[i].length, expected[i].first) << i;
    EXPECT_EQ(read[i].checksum, expected[i].second) << i;
  }
}

TEST(BlockReader, LeavesBufferPositionsPastTheDataAsTheyWere) {
  // The first block fills buffer bytes 1, 2, 3, 4 (checksum 1+4+1+2+3+4 = 0x0F); the second writes
  // only its one byte 9 (checksum 1+1+9 = 0x0B).
  const auto blocks = read_blocks({0x01, 0x3C, 0x01, 0x04, 1, 2, 3, 4, 0x0F,  //
                                   0x01, 0x3C, 0x01, 0x01, 9, 0x0B});
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[1].data, (std::vector<std::uint8_t>{9}));
  // The END_OF_INPUT call shows four bytes: the 9 written over the first byte, then 2, 3, 4 left
  // from the first block, untouched by the one-byte block.
  EXPECT_EQ(blocks[2].data, (std::vector<std::uint8_t>{9, 2, 3, 4}));
}

TEST(BlockReader, ReportsTheOffsetOfEachBlock) {
  TapeBuilder tape;
  tape.good_block(BLOCK_DATA, {1, 2, 3});
  // This is the image's size once the first block is in, which is where the second block's bytes
  // start; it is compared with block_offset below.
  const std::size_t second_at = tape.image().size();
  tape.good_block(BLOCK_END, {});
  const auto image = tape.bytes();
  ImageReader reader(image.data(), image.size());
  reader.skip(IMAGE_DATA_OFFSET);
  TapeDecoder decoder(reader, PHASE_NORMAL);
  BlockBuffer buffer;
  int type = 0;
  ASSERT_EQ(decoder.read_block(buffer, type), 3);
  const std::uint64_t first = decoder.block_offset();
  // An end block with no data reads as a successful block of length 0.
  ASSERT_EQ(decoder.read_block(buffer, type), 0);
  // Each call reports its own block's offset: the first lies before where the second was appended,
  // the second at or past it.
  EXPECT_LT(first, second_at);
  EXPECT_GE(decoder.block_offset(), second_at);
}

}  // namespace
}  // namespace r38

// The merge's rules on small hand-made reads: which blocks it places, where it keeps the loss in
// view, and when it calls the merged tape intact. A read is written as a line of blocks:
//   A      the header of the data file named A
//   1 2 …  data block n of the file, good (its bytes tell n apart)
//   1'     data block 1 with other bytes than the tape's
//   ?2     data block 2, its checksum passed but its reading not trusted
//   x      a damaged block (a data block, or noise read as one) whose length byte was damaged
//   2!3+5  data block 2 damaged: its byte 3 read 5 more than it is; `!c-1` its checksum byte
//          one less; `!short` its last data byte missing; several such in one copy: 2!0+1!c+1
//   E      the end block
//   ^      something was heard here that no block was read from (the next block's lost_before)
// The merged files are written the same way, one letter a place: G good, D damaged, M missing,
// C in conflict, U uncertain, B combined from damaged copies; where the file's length is unknown,
// `|` parts what is placed from the header from what is placed from the end block back.
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "decode/image_reader.h"
#include "decode/tape_decoder.h"
#include "encode/tape_encoder.h"
#include "extract/merge.h"
#include "support/tape_builder.h"

namespace r38 {
namespace {

ReadTape read_of(const std::string& line) {
  ReadTape tape;
  tape.measure_gaps = false;  // the offsets below are made up
  std::istringstream words(line);
  std::string word;
  bool lost = false;
  while (words >> word) {
    if (word == "^") {
      lost = true;
      continue;
    }
    ReadBlock block;
    block.lost_before = std::exchange(lost, false);
    block.offset = 1000 * (tape.blocks.size() + 1);
    block.good = word != "x" && word.find('!') == std::string::npos;
    if (word == "x") {
      block.type = BLOCK_DATA;
    } else if (!block.good) {
      // The block's data and checksum byte, as read.
      std::istringstream spoils(word);
      std::string spoil;
      std::getline(spoils, spoil, '!');
      block.type = BLOCK_DATA;
      block.data.assign(8, static_cast<std::uint8_t>(std::stoi(spoil)));
      block.data.push_back(static_cast<std::uint8_t>(block_checksum(BLOCK_DATA, block.data)));
      while (std::getline(spoils, spoil, '!')) {
        if (spoil == "short") {
          block.data.erase(block.data.end() - 2);
          continue;
        }
        const std::size_t at = spoil[0] == 'c' ? block.data.size() - 1 : std::stoul(spoil);
        block.data[at] = static_cast<std::uint8_t>(block.data[at] + std::stoi(spoil.substr(1)));
      }
    } else if (word == "E") {
      block.type = BLOCK_END;
    } else if (std::isalpha(static_cast<unsigned char>(word[0]))) {
      block.type = BLOCK_HEADER;
      const auto header = header_block_data(test::data_file(word, {}));
      block.data.assign(header.begin(), header.end());
    } else {
      block.uncertain = word[0] == '?';
      if (block.uncertain) word.erase(0, 1);
      block.type = BLOCK_DATA;
      const bool other = word.back() == '\'';
      const auto n = static_cast<std::uint8_t>(std::stoi(word) + (other ? 100 : 0));
      block.data.assign(8, n);
    }
    tape.blocks.push_back(block);
  }
  return tape;
}

std::string letters(const std::vector<MergedBlock>& blocks) {
  std::string text;
  for (const MergedBlock& b : blocks) text += "GDMCUB"[static_cast<int>(b.status)];
  return text;
}

std::string merged(const MergeResult& result) {
  std::string text;
  for (const MergedFile& f : result.files) {
    if (!text.empty()) text += ' ';
    text += letters(f.blocks);
    if (!f.length_known()) text += '|' + letters(f.tail);
  }
  return text;
}

struct Case {
  const char* what;
  std::vector<std::string> reads;
  const char* files;  // as the merge places them
  bool intact;
  int unexplained_runs = 0;
  bool unshared = false;
};

TEST(MergeRules, PlacesBlocksOnlyWhereTheirPlaceIsCertain) {
  const Case cases[] = {
      {"a damaged block in each read leaves the length unknown",
       {"A 1 x 3 E", "A 1 2 x E"},
       "GGG|GG",
       false},
      {"a read where every block passed sets the length", {"A 1 x E", "A 1 2 3 E"}, "GGGGG", true},
      {"two reads that each lost a block behind a damaged one leave the middle lost",
       {"A 1 x 4 E", "A x 3 4 E"},
       "GG|GGG",
       false},
      {"noise read as a block, and a read without its end block",
       {"A 1 x 2 E", "A 1 2"},
       "GGG|GG",
       false},
      {"a block heard but not read keeps the reads apart from there",
       {"A 1 ^ 3 E", "A 1 x 3 E"},
       "GG|GG",
       false},
      {"an uncertain block alone stays uncertain", {"A 1 ?2 E"}, "GGUG", false},
      {"a second read with the same bytes confirms an uncertain block",
       {"A 1 ?2 E", "A x 2 E"},
       "GGGG",
       true},
      {"reads that disagree on a block's bytes are in conflict",
       {"A 1 2 E", "A 1' 2 E"},
       "GCGG",
       false},
      {"a read that lost the header keeps its blocks in view",
       {"x 1 2 E", "A 1 x E"},
       "GG|G",
       false,
       1},
      {"reads of two tapes share no file", {"A 1 E", "B 1 E"}, "GGG GGG", false, 0, true},
      // Where no read has a block good, its damaged copies combine only on evidence beyond the
      // checksum alone: a strict majority at every byte of three or more copies, or the only one
      // of the combinations of two copies' differing bytes (a few at most) that passes.
      {"three reads damage the block in different bytes: each byte by majority",
       {"A 1 2!0+1 E", "A 1 2!3+7 E", "A 1 2!c+1 E"},
       "GGB|G",
       false},
      {"a byte without a strict majority",
       {"A 1 2!0+1 E", "A 1 2!0+2 E", "A 1 2!3+7 E"},
       "GG|G",
       false},
      {"two against two at a byte",
       {"A 1 2!0+1 E", "A 1 2!0+1 E", "A 1 2!5+1 E", "A 1 2!5+1 E"},
       "GG|G",
       false},
      {"a copy whose length byte was damaged",
       {"A 1 2!0+1 E", "A 1 2!3+7 E", "A 1 x E"},
       "GG|G",
       false},
      {"a copy of another length", {"A 1 2!0+1 E", "A 1 2!3+7 E", "A 1 2!short E"}, "GG|G", false},
      {"two reads, a byte wrong in each", {"A 1 2!0+1 E", "A 1 2!5-3 E"}, "GGB|G", false},
      {"a data byte wrong in one read, the checksum byte in the other",
       {"A 1 2!4+9 E", "A 1 2!c+1 E"},
       "GGB|G",
       false},
      {"three differing bytes", {"A 1 2!0+1!1+1 E", "A 1 2!2+1 E"}, "GGB|G", false},
      {"four differing bytes are too many", {"A 1 2!0+1!1+1 E", "A 1 2!2+1!3-3 E"}, "GG|G", false},
      {"two copies that differ in one byte: each failed as read",
       {"A 1 2!0+1 E", "A 1 2!0+2 E"},
       "GG|G",
       false},
      {"two combinations pass", {"A 1 2!0+5 E", "A 1 2!1-5 E"}, "GG|G", false},
      {"a read that has it good wins", {"A 1 2!0+1 E", "A 1 2!3+7 E", "A 1 2 E"}, "GGGG", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ReadTape> reads;
    for (const std::string& line : c.reads) reads.push_back(read_of(line));
    const MergeResult result = merge_reads(reads);
    EXPECT_EQ(merged(result), c.files);
    EXPECT_EQ(result.intact(), c.intact);
    EXPECT_EQ(static_cast<int>(result.unexplained.size()), c.unexplained_runs);
    EXPECT_EQ(!result.unshared_reads.empty(), c.unshared);
    for (const MergedFile& f : result.files) {
      for (std::size_t i = 0; i < f.blocks.size(); ++i) {
        if (f.blocks[i].status != MergedStatus::COMBINED) continue;
        EXPECT_EQ(std::vector<std::uint8_t>(f.blocks[i].data.begin(), f.blocks[i].data.end()),
                  std::vector<std::uint8_t>(8, static_cast<std::uint8_t>(i)));
      }
    }
  }
}

// A damaged block's bytes are kept as read, the checksum byte last, for combining its copies;
// nothing where its length byte was damaged, so that no data was read.
TEST(MergeRules, ReadsKeepADamagedBlocksBytesAsRead) {
  test::TapeBuilder tape;
  tape.idle_bits(8);
  tape.frames({0x01, 0x3C, 0x01, 0x02, 0x42, test::DAMAGED, 0x45,  // damaged data byte, wrong sum
               0x01, 0x3C, 0x01, test::DAMAGED, 0x44,              // damaged length
               0x01, 0x3C, 0x01, 0x01, 0x42, 0x44});               // good
  const std::vector<std::uint8_t> image = tape.bytes();
  ImageReader reader(image.data() + IMAGE_DATA_OFFSET, image.size() - IMAGE_DATA_OFFSET);
  TapeDecoder decoder(reader, PHASE_NORMAL);
  const ReadTape read = read_tape_blocks(decoder);
  ASSERT_EQ(read.blocks.size(), 3u);
  EXPECT_FALSE(read.blocks[0].good);
  EXPECT_EQ(read.blocks[0].data, (std::vector<std::uint8_t>{0x42, 0xFE, 0x45}));
  EXPECT_FALSE(read.blocks[1].good);
  EXPECT_TRUE(read.blocks[1].data.empty());
  EXPECT_TRUE(read.blocks[2].good);
  EXPECT_EQ(read.blocks[2].data, (std::vector<std::uint8_t>{0x42}));
}

// The merged files in tape order, each as its name and the reads that hold it: "A12 B2".
std::string lined_up(const MergeResult& result) {
  std::string text;
  for (const MergedFile& f : result.files) {
    if (!text.empty()) text += ' ';
    text += static_cast<char>(f.header.front());
    for (int r : f.reads) text += std::to_string(r + 1);
  }
  return text;
}

TEST(MergeRules, LinesReadsUpInTapeOrder) {
  const struct {
    const char* what;
    std::vector<std::string> reads;
    const char* files;
    const char* blocks;
  } cases[] = {
      {"a file one read lacks goes between the files both hold",
       {"A 1 E C 1 E", "A 1 E B 1 E C 1 E"},
       "A12 B2 C12",
       "GGG GGG GGG"},
      {"a file before every shared one goes first", {"B 1 E", "A 1 E B 1 E"}, "A2 B12", "GGG GGG"},
      {"a save goes with the save whose blocks it agrees with",
       {"A 1 E A 2 E", "A 2 E"},
       "A1 A12",
       "GGG GGG"},
      {"a save that agrees with two goes with the first",
       {"A 1 E A 1 E", "A 1 E"},
       "A12 A1",
       "GGG GGG"},
      {"of two files in the other order, the later of the first read's is kept in line",
       {"A 1 E B 1 E", "B 1 E A 1 E"},
       "B2 A12 B1",
       "GGG GGG GGG"},
      {"a save in conflict still lines up when no other agrees",
       {"A 1 E B 1 E A 2 E", "A 1' E A 2 E"},
       "A12 B1 A12",
       "GCG GGG GGG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ReadTape> reads;
    for (const std::string& line : c.reads) reads.push_back(read_of(line));
    const MergeResult result = merge_reads(reads);
    EXPECT_EQ(lined_up(result), c.files);
    EXPECT_EQ(merged(result), c.blocks);
  }
}

}  // namespace
}  // namespace r38

// Merging several reads of one tape: each block of each file taken from whichever read got it
// through its checksum, with what is still lost or disputed said plainly.
//
// A block's identity is its place in the tape's structure: the file it belongs to and its index
// within that file (0 the header block, then the data blocks, the last one the end block). A
// file is known by the bytes of its header block, which must have passed its checksum, and,
// where the tape holds several saves under the same header, by which of them it is (the first,
// the second, ... in tape order). Blocks that follow a damaged header belong to no file in that
// read and are never placed by position alone.
//
// Which blocks a file has is fixed by the reads in which its end block passed: the end block's
// index says how many blocks came before it. A read counts a damaged block as one block, so a
// damaged block that swallowed the sync mark of the next one (or noise read as a block) shifts
// every later index in that read. Such a read disagrees with the others on where the end block
// lies; it is not used for that file. A read in which every block of the file passed settles
// the layout; when no such read exists and the reads that saw the end block disagree, the file
// is in conflict and nothing of it is merged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "decode/tape_decoder.h"
#include "decode/tape_format.h"

namespace r38 {

// One block as one read got it.
struct ReadBlock {
  bool good = false;               // its checksum passed
  int type = 0;                    // the type byte as read (FRAMING_ERROR when damaged)
  std::vector<std::uint8_t> data;  // a good block's data; empty for a damaged one
  std::uint64_t offset = 0;        // image offset of the word in which its sync mark begins
};

// A file as one read got it: its good header block and the blocks after it, up to its end
// block, the next good header block or the end of the read.
struct ReadFile {
  std::vector<ReadBlock> blocks;  // blocks[0] is the header
  bool ended = false;             // the last block is an end block that passed
};

// Blocks of one read that belong to no file of that read: damaged blocks and stray blocks
// outside files, or what follows a file past its end. `after_file` is the index of the read's
// file they follow, or -1 before the first.
struct UnplacedRun {
  int after_file = -1;
  int good = 0;
  int damaged = 0;
};

struct ReadTape {
  std::vector<ReadFile> files;
  std::vector<UnplacedRun> unplaced;
  int good_blocks = 0;
  int damaged_blocks = 0;
};

// Reads every block of a tape and groups them into files: a good header block opens a file (and
// closes an open one whose end block was lost), a good end block closes it.
ReadTape read_tape_blocks(TapeDecoder& decoder);

enum class MergedStatus {
  GOOD,      // passed in at least one read, and every read in which it passed agrees
  DAMAGED,   // copies exist, none passed its checksum
  MISSING,   // no read has anything at this place
  CONFLICT,  // passed in two or more reads with different bytes
};

struct MergedBlock {
  MergedStatus status = MergedStatus::MISSING;
  int source = -1;  // GOOD: the first read (0-based) in which it passed
  int type = 0;     // GOOD: the type byte; DAMAGED: as the first damaged copy read it
  std::vector<std::uint8_t> data;         // GOOD: its data
  std::vector<int> good_in;               // reads in which it passed
  std::vector<int> damaged_in;            // reads in which it failed its checksum
  std::vector<std::uint64_t> damaged_at;  // where it begins in each of them (image offset)
  // CONFLICT: for each read in good_in, which distinct content it had (0, 1, ...).
  std::vector<int> variant;
};

struct MergedFile {
  std::vector<std::uint8_t> header;  // the header block's data as read: name, type, ...
  int save = 0;                      // 0 for the first save under this header, 1, ...
  std::vector<int> reads;            // reads in which its header passed
  // Reads whose blocks of this file are not used: they disagree on where its end block lies.
  std::vector<int> misaligned;
  // The reads that saw the end block disagree on where it lies and none of them is whole:
  // nothing of the file is merged. `end_index_by_read` holds each such read's index (-1 for
  // the others).
  bool layout_conflict = false;
  std::vector<int> end_index_by_read;
  bool end_known = false;           // some usable read saw the end block pass
  std::vector<MergedBlock> blocks;  // by index; the end block is last when end_known

  // Every block passed and the end block came.
  bool complete() const;
  int lost_blocks() const;  // blocks not GOOD (a missing end block counts)
  int conflicts() const;
};

// Blocks of one read that no file explains: they lie between two files of the merged tape with
// no file there that this read lacks, so they may be all that is left of a file no read could
// identify.
struct UnexplainedRun {
  int read = 0;
  int after_file = -1;  // index in MergeResult::files, or -1 before the first
  int good = 0;
  int damaged = 0;
};

struct MergeResult {
  std::vector<MergedFile> files;  // in tape order
  std::vector<UnexplainedRun> unexplained;

  // Nothing lost, nothing in conflict, nothing unexplained, and at least one file.
  bool complete() const;
};

// Merges the reads, in the order given; read numbers in the result index this list.
MergeResult merge_reads(const std::vector<ReadTape>& reads);

// The merged tape as an image of standard cells. Every block that could not be recovered
// (damaged, missing, in conflict) is written as a block that fails its checksum, so that
// whoever reads the image sees the loss where it lies instead of a silently shorter file; a
// file whose end block no read recovered is closed with an end block after such a block, so that
// the next file stays apart. A file in layout conflict is left out.
std::vector<std::uint8_t> encode_merged(const MergeResult& result);

}  // namespace r38

// Merging several reads of one tape: each block of each file taken from whichever read got it
// through its checksum, placed only where its place is certain, with what is still lost,
// disputed or doubtful said plainly.
//
// A block's identity is its place in the tape's structure: the file it belongs to and its index
// within that file (0 the header block, then the data blocks, the last one the end block). A
// file is known by the bytes of its header block, which must have passed its checksum. Where
// the tape holds several saves under the same header, the reads' files are lined up in tape
// order, each read's file going to the save whose blocks it agrees with.
//
// A read counts a damaged block as one block, but a damaged block may have swallowed the sync
// mark of the next one, or be noise read as a block: after it, that read's indices may be out of
// step, even when two such reads agree on a wrong length. So a read's block is placed only where
// its place is certain:
//  - from the header on, up to the read's first damaged block (or the first gap in which a block
//    must have been lost, see ReadBlock::lost_before);
//  - from the read's end block back, down to its last damaged block or gap, when the end block
//    can be trusted to be this file's: nothing among the blocks in between hints at a header or
//    an end block lost there (which would make the end block that of a later file), and, where
//    the file's length is known, the read does not hold more blocks than the file has.
// A file's length is known from a read in which every block of it passed (all such reads must
// agree), or else, for a machine-language program, from the length its preamble gives, when
// every block placed has the size the preamble's layout gives it. Where the length is unknown,
// the blocks placed from the end are kept apart from those placed from the header, and what lies
// between is lost.
//
// A block that passed its checksum but whose reading is not trusted (ReadBlock::uncertain)
// counts as good only where another read has the same bytes there; alone, it stays uncertain.
//
// Where no read has a block good but two or more reads have damaged copies of it at its place,
// the copies are combined (see MergedStatus::COMBINED): they must agree on the type byte and
// the length, and
//  - three or more copies: each byte (the checksum byte too) is the one a strict majority of
//    the copies read there; a byte without one leaves the block damaged;
//  - two copies: of the combinations of the bytes in which they differ, at most
//    MAX_PAIR_DIFFERENCES of them, exactly one besides the two copies themselves must pass.
// The result must pass the block's checksum and be none of the copies as read (each failed),
// and the place must be one for a data block (or the end block, for the end block's place).
// Where a file's length is unknown, the place right after those placed from the header on,
// where the reads' first damaged blocks lie, is placed too when they combine. A block so
// combined rests on damaged copies and on an 8-bit sum alone, so it counts as an uncertain
// block does: written, but never intact.
//
// Two copies that differ in d bytes make 2^d combinations, two of them the copies as read,
// which failed. A wrong combination passes an 8-bit sum about once in 256 tries. Where the two
// copies got the same byte wrong, no combination is right, and one of the 2^d - 2 wrong ones
// passes alone about once in 43 such blocks at d = 3 (once in 18 at d = 4, once in 8 at d = 5);
// three covers the usual damage, a byte or two in one copy and another in the other, or a
// damaged byte in one and a damaged checksum byte in the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "decode/tape_decoder.h"
#include "decode/tape_format.h"
#include "extract/short_list.h"

namespace r38 {

// One block as one read got it.
struct ReadBlock {
  bool good = false;       // its checksum passed
  bool uncertain = false;  // it passed its checksum, but its reading is not trusted
  // Something was heard between the block before and this one that no block was read from:
  // whoever reads the read knows (a recording's lead-in without a block), or the gap is too
  // long for the read's own spacing.
  bool lost_before = false;
  int type = 0;  // the type byte as read (FRAMING_ERROR when unreadable)
  // A good block's data. A damaged block's bytes as read, for combining its copies: its data
  // bytes, then its checksum byte (a damaged byte as 0xFE, as the sum counts it); empty where
  // its length byte was damaged, so that no data was read.
  std::vector<std::uint8_t> data;
  std::uint64_t offset = 0;      // image offset of the word in which its sync mark begins
  std::uint64_t end_offset = 0;  // image offset right after its last word; 0 when unknown
};

struct ReadTape {
  // In tape order. A deque, so that the blocks stay where they are while the read grows: a read
  // of many blocks is never held twice over while its list is moved to a larger one.
  std::deque<ReadBlock> blocks;
  // Whether the gaps between blocks tell where blocks were lost: true for an image read as it
  // is. A recording's image may carry noise in its lead-ins, so its gaps are not measured; the
  // importer says where blocks were lost instead (ReadBlock::lost_before).
  bool measure_gaps = true;

  int good_blocks() const;  // passed their checksum and trusted
  int uncertain_blocks() const;
  int damaged_blocks() const;
  int file_count() const;  // header blocks that passed
};

// Reads every block of a tape.
ReadTape read_tape_blocks(TapeDecoder& decoder);

// The most bytes (the checksum byte among them) in which two damaged copies may differ and
// still be combined.
inline constexpr int MAX_PAIR_DIFFERENCES = 3;

enum class MergedStatus {
  GOOD,       // passed, trusted or confirmed by a second read, and every read agrees
  DAMAGED,    // copies lie about here, none passed its checksum
  MISSING,    // no read has anything that can be placed here
  CONFLICT,   // passed in two or more reads with different bytes
  UNCERTAIN,  // passed in one read only, and that reading is not trusted
  COMBINED,   // no read has it good: its damaged copies, combined, pass its checksum
};

// What a MergedBlock's lists hold where they hold nothing.
template <typename T>
const ShortList<T>& no_reads() {
  static const ShortList<T> empty;
  return empty;
}

// Made for every place of a file (and kept for every file of the tape by merge_reads), so kept
// small: the lists hold a few reads in place, those most often empty are held apart and only
// where they are not, and the data is that of the read's own block, not a copy.
struct MergedBlock {
  MergedStatus status = MergedStatus::MISSING;
  int source = -1;  // GOOD, UNCERTAIN: the first read (0-based) taken from
  // GOOD, UNCERTAIN, COMBINED: the type byte; DAMAGED: as the first damaged copy read it
  int type = 0;
  // GOOD, UNCERTAIN: its data, in the read's block; COMBINED: in Rare::combined
  std::span<const std::uint8_t> data;
  ShortList<int> good_in;  // reads in which it passed (trusted or not)

  struct Rare {
    ShortList<int> uncertain_in;          // reads in good_in whose reading is not trusted
    ShortList<int> damaged_in;            // reads with a damaged copy about here
    ShortList<std::uint64_t> damaged_at;  // where it begins in each of them (image offset)
    // CONFLICT: for each read in good_in, which distinct content it had (0, 1, ...).
    ShortList<int> variant;
    // COMBINED: the data its copies in damaged_in (all of them) make.
    std::vector<std::uint8_t> combined;

    bool empty() const {
      return uncertain_in.empty() && damaged_in.empty() && damaged_at.empty() && variant.empty() &&
             combined.empty();
    }
  };
  std::shared_ptr<const Rare> rare;  // none where every list of it is empty

  const ShortList<int>& uncertain_in() const { return rare ? rare->uncertain_in : no_reads<int>(); }
  const ShortList<int>& damaged_in() const { return rare ? rare->damaged_in : no_reads<int>(); }
  const ShortList<std::uint64_t>& damaged_at() const {
    return rare ? rare->damaged_at : no_reads<std::uint64_t>();
  }
  const ShortList<int>& variant() const { return rare ? rare->variant : no_reads<int>(); }

  // Its bytes are known and pass its checksum: written to the merged image as they are.
  bool passed() const {
    return status == MergedStatus::GOOD || status == MergedStatus::UNCERTAIN ||
           status == MergedStatus::COMBINED;
  }
};

enum class LengthSource { UNKNOWN, WHOLE_READ, PREAMBLE };

struct MergedFile {
  // The header block's data as read (name, type, ...), in the first read that has it.
  std::span<const std::uint8_t> header;
  int save = 0;          // 0 for the first save under this header, 1, ...
  ShortList<int> reads;  // reads in which its header passed
  // Reads whose blocks after a damaged one could not be placed from the end block back.
  ShortList<int> misaligned;
  // Reads in which every block passed disagree on the file's length (or a read runs on past
  // it with good blocks): `end_index_by_read` holds the index of each read's end block (-1 for
  // reads without one).
  bool layout_conflict = false;
  std::vector<int> end_index_by_read;
  LengthSource length = LengthSource::UNKNOWN;
  long preamble_length = -1;  // LengthSource::PREAMBLE: the program length it gives
  // Known length: every place, the end block last. Unknown length: the places from the header
  // on that are certain; an unknown number of blocks, lost, follows them.
  std::vector<MergedBlock> blocks;
  // Unknown length only: the blocks placed from the end block back, the end block last.
  std::vector<MergedBlock> tail;

  bool length_known() const { return length != LengthSource::UNKNOWN; }
  // Its length is known and every block passed its checksum in some read, none in conflict.
  bool complete() const;
  // Complete, with nothing uncertain or combined.
  bool intact() const;
  // Places not recovered; an unknown length counts as one more (the blocks between).
  int lost_blocks() const;
  int conflicts() const;
  int uncertain_blocks() const;
  int combined_blocks() const;
  bool end_block() const;  // its end block passed in some read
};

// Blocks of one read that no file explains: outside its files where the merged tape holds no
// file this read lacks, or within a file where they cannot be placed and their bytes are no
// block of it. They are written to the merged image after the file they follow, as read.
struct UnexplainedRun {
  int read = 0;
  int after_file = -1;  // index in MergeResult::files of the file they follow, or -1
  bool within = false;  // they lay within the read's copy of after_file
  int good = 0;         // passed their checksum (trusted or not)
  int damaged = 0;
  std::uint64_t offset = 0;       // where the first of them begins in the read
  std::vector<ReadBlock> blocks;  // as read
  bool written = false;           // written to the merged image (not a repeat of another read's)
};

struct MergeResult {
  std::vector<MergedFile> files;  // in tape order
  std::vector<UnexplainedRun> unexplained;
  // Reads that hold files, none of which any other read holds: perhaps a read of another tape.
  std::vector<int> unshared_reads;
  // The files' headers and blocks refer to the data of the reads' blocks: the reads merged must
  // outlive the result.

  // At least one file, every file intact, nothing unexplained, every read shares a file: the
  // merged image holds exactly the tape's files.
  bool intact() const;
};

// The merge of the reads, in the order given (read numbers index this list), kept file by file:
// which read's copy goes with which file of the merged tape, the blocks no file explains and the
// reads that share no file are settled over the whole tape, but a file's blocks are placed only
// when it is asked for, the same every time: whoever takes the files in turn holds one placed file
// at a time. It refers to the reads: they must outlive it where they are (neither a temporary nor
// moved).
class MergedTape {
 public:
  explicit MergedTape(const std::vector<ReadTape>& reads);
  explicit MergedTape(const std::vector<ReadTape>&& reads) = delete;
  MergedTape(const MergedTape&) = delete;
  MergedTape& operator=(const MergedTape&) = delete;
  ~MergedTape();

  std::size_t file_count() const;
  // File `f` in tape order, its blocks placed.
  MergedFile file(std::size_t f) const;
  // As MergeResult holds them.
  const std::vector<UnexplainedRun>& unexplained() const;
  const std::vector<int>& unshared_reads() const;

 private:
  struct Lineup;
  std::unique_ptr<Lineup> lineup_;
};

// The same merge with every file placed and held, for tapes small by nature.
MergeResult merge_reads(const std::vector<ReadTape>& reads);
MergeResult merge_reads(const std::vector<ReadTape>&& reads) = delete;

// The merged tape as an image of standard cells. Every place not recovered (damaged, missing,
// in conflict) is written as a block that fails its checksum, so that whoever reads the image
// sees the loss where it lies; an uncertain block is written as read, a combined one as its
// copies make it. A file of unknown length
// gets one such block between what is placed from its header and what is placed from its end;
// a file whose end block is not recovered is closed with an end block after a failing block, so
// that the next file stays apart. Unexplained blocks follow the file they follow in their read.
// The image is handed to `write` in pieces as it is encoded, so that it is never held whole;
// encoding stops at the first piece `write` refuses (returns false), and so does this.
using ImageSink = std::function<bool(std::span<const std::uint8_t> piece)>;
bool encode_merged(const MergeResult& result, const ImageSink& write);
// The same, each file placed in turn; `visit` (when given) is handed each file, with its index,
// once its blocks and the runs that follow it are encoded.
using FileVisitor = std::function<void(std::size_t f, const MergedFile& file)>;
bool encode_merged(const MergedTape& tape, const ImageSink& write, const FileVisitor& visit = {});
// The same image whole, for tapes small by nature.
std::vector<std::uint8_t> encode_merged(const MergeResult& result);

}  // namespace r38

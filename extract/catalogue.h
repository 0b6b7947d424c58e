// A catalogue of a tape: what the extractor recognised, kept for a listing rather than written.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "decode/tape_format.h"
#include "extract/extractor.h"
#include "extract/record_spool.h"

namespace r38 {

struct CatalogueFile {
  std::array<std::uint8_t, 8> file_name{};  // exactly as stored
  std::size_t name_length = 0;              // bytes before the first zero byte
  int file_type = 0;
  bool known_type = false;
  bool ascii = false;  // FILE_BASIC stored as ASCII text
  const char* extension = "";
  char output_name[13] = {};  // the name the converter writes the file under
  std::uint64_t offset = 0;   // image offset at which the header block begins
  long size = 0;              // bytes that went to the output file
  int data_blocks = 0;
  int checksum_errors = 0;  // blocks lost to checksum errors while the file was open
  bool complete = false;    // its end block came
  // Known only from whoever made the image (see ReadDoubts): blocks of the file that passed
  // their checksum on too little evidence, and blocks heard inside it but not read at all.
  int uncertain_blocks = 0;
  int lost_blocks = 0;
  // Machine-language programs only. They carry over from earlier files, as the converter
  // reports them, when this one brought no preamble or trailer of its own.
  unsigned load_address = 0;
  unsigned end_address = 0;  // of the last byte, from the preamble's length, wrapping at 16 bits
  unsigned exec_address = 0;
  bool has_preamble = false;
  bool has_trailer = false;
  // The program length this file's own preamble gives, or -1. A whole data block lost without a
  // checksum error (its sync mark swallowed by a damaged neighbour) shows only here.
  long preamble_length = -1;
  bool length_disagrees() const { return preamble_length >= 0 && preamble_length != size; }
  // Every block of it came and passed, and nothing says its bytes are wrong: the header, every
  // data block and the end block passed their checksums, no block is lost or uncertain, and a
  // machine-language program is as long as its preamble says.
  bool intact() const {
    return complete && checksum_errors == 0 && lost_blocks == 0 && uncertain_blocks == 0 &&
           !length_disagrees();
  }
  // Nothing of it is known lost, but a block of it is uncertain.
  bool uncertain() const {
    return uncertain_blocks > 0 && complete && checksum_errors == 0 && lost_blocks == 0 &&
           !length_disagrees();
  }
};

// What the maker of an image knows of its blocks that the image cannot show: a recording's
// import. Both lists ascend.
struct ReadDoubts {
  // Image offsets of blocks whose checksum passed but whose reading is not trusted.
  std::vector<std::uint64_t> uncertain;
  // For each block heard but not read, the image offset of the first block read after it
  // (UINT64_MAX when none was): it lies between that block and the one before.
  std::vector<std::uint64_t> lost_before;
};

// A good block the recogniser had no use for: outside any file, or a header or unknown block
// inside one (a header there means the open file's end block was lost).
struct StrayBlock {
  std::uint64_t offset;
  int block_type;  // 0..255, or FRAMING_ERROR
  int length;
  bool in_file;
  // A data or end block, or one whose type byte did not read, outside any file: the header of
  // the file it belongs to was lost.
  bool header_lost() const {
    return !in_file && (block_type == BLOCK_DATA || block_type == BLOCK_END || block_type < 0);
  }
};

// How much of a catalogue is kept.
enum class CatalogueMemory {
  WHOLE,    // every file and block in memory, for files(), stray_blocks(), damaged_blocks()
  BOUNDED,  // a batch in memory, the rest in a temporary file: walk them with for_each_*()
  COUNTS,   // nothing but the totals (what choosing a phase needs)
};

class TapeCatalogue : public ExtractorEvents {
 public:
  explicit TapeCatalogue(CatalogueMemory memory = CatalogueMemory::WHOLE, std::size_t batch = 4096);
  CatalogueMemory memory() const { return memory_; }
  // Before the recogniser runs: what the image's maker knows of its blocks. Each uncertain or
  // lost block is counted against the file it lies in, or outside files.
  void expect_doubts(ReadDoubts doubts);

  void checksum_error(bool in_file, std::uint64_t offset) override;
  bool file_started(const FileHeader& header) override;
  void file_refused(const FileHeader& header) override;
  void file_data(const std::uint8_t*, std::size_t) override {}
  void file_ended(const FileSummary& summary) override;
  void block_dropped(ExtractorState state, int block_type, int length,
                     std::uint64_t offset) override;
  void input_ended(const FileSummary* open_file) override;

  // Everything, once the recogniser has run, when the catalogue is WHOLE.
  const std::vector<CatalogueFile>& files() const { return files_.held(); }
  const std::vector<StrayBlock>& stray_blocks() const { return stray_blocks_.held(); }
  // Offsets of blocks that failed their checksum while no file was open.
  const std::vector<std::uint64_t>& damaged_blocks() const { return damaged_blocks_.held(); }

  // The same in any memory but COUNTS, in tape order. False when a temporary file could not be
  // read back whole.
  template <typename Fn>
  bool for_each_file(Fn&& fn) const {
    return files_.for_each(fn);
  }
  template <typename Fn>
  bool for_each_stray_block(Fn&& fn) const {
    return stray_blocks_.for_each(fn);
  }
  template <typename Fn>
  bool for_each_damaged_block(Fn&& fn) const {
    return damaged_blocks_.for_each(fn);
  }

  long file_count() const { return static_cast<long>(files_.size()) + (open_ ? 1 : 0); }
  // Files whose end block came.
  long complete_files() const { return complete_files_ + (open_ && open_->complete ? 1 : 0); }
  long intact_files() const { return intact_files_ + (open_ && open_->intact() ? 1 : 0); }
  long uncertain_files() const { return uncertain_files_ + (open_ && open_->uncertain() ? 1 : 0); }
  long stray_block_count() const { return static_cast<long>(stray_blocks_.size()); }
  // Stray blocks that mean a header was lost (see StrayBlock::header_lost).
  long headerless_block_count() const { return headerless_blocks_; }
  // Uncertain and lost blocks (see expect_doubts), in files and outside them.
  long uncertain_block_count() const { return uncertain_blocks_; }
  long lost_block_count() const { return lost_blocks_; }
  long damaged_block_count() const { return static_cast<long>(damaged_blocks_.size()); }
  // Bytes that went to the files' outputs.
  long bytes() const { return bytes_ + (open_ ? open_->size : 0); }
  // Blocks whose checksum matched, whatever became of them.
  long good_blocks() const;
  // Checksum errors anywhere on the tape.
  long checksum_errors() const;
  // Whether every file is intact (see CatalogueFile::intact) and no block failed its checksum
  // anywhere.
  bool all_intact() const;
  // Whether every block the tape holds was read and belongs to an intact file: all_intact(), no
  // stray block, and no block uncertain or lost outside files either.
  bool all_accounted_for() const;
  // Whether not a single block, good or damaged, was found: no tape signal at all.
  bool empty() const { return good_blocks() == 0 && checksum_errors() == 0; }

 private:
  void finish(const FileSummary& summary, bool complete);
  // Counts the doubtful blocks that lie before the block at `offset`, which the recogniser
  // reports with its offset; the blocks between that it does not report so are the open file's
  // data and end blocks.
  void settle_doubts_before(std::uint64_t offset);
  // Whether the block at `offset` is uncertain (each is answered once).
  bool uncertain_at(std::uint64_t offset);
  // Puts the open file, now that nothing more can change it, with the others.
  void close_file();

  CatalogueMemory memory_;
  // The latest file stays open until the next begins or the tape ends: a refused file's data
  // and end blocks, and checksum errors, still come to it.
  std::optional<CatalogueFile> open_;
  RecordSpool<CatalogueFile> files_;
  RecordSpool<StrayBlock> stray_blocks_;
  RecordSpool<std::uint64_t> damaged_blocks_;
  long complete_files_ = 0;
  long intact_files_ = 0;
  long uncertain_files_ = 0;
  long headerless_blocks_ = 0;
  long uncertain_blocks_ = 0;
  long lost_blocks_ = 0;
  ReadDoubts doubts_;
  std::size_t next_uncertain_ = 0;
  std::size_t next_lost_ = 0;
  long bytes_ = 0;
  long file_blocks_ = 0;       // good blocks of the files put away
  long file_errors_ = 0;       // checksum errors inside them
  bool refused_open_ = false;  // the latest header was refused and its end block has not come
};

}  // namespace r38

// A catalogue of a tape: what the extractor recognised, kept for a listing rather than written.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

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
};

// A good block the recogniser had no use for: outside any file, or a header or unknown block
// inside one (a header there means the open file's end block was lost).
struct StrayBlock {
  std::uint64_t offset;
  int block_type;  // 0..255, or FRAMING_ERROR
  int length;
  bool in_file;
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
  long complete_files() const { return complete_files_ + (open_ && open_->complete ? 1 : 0); }
  long stray_block_count() const { return static_cast<long>(stray_blocks_.size()); }
  long damaged_block_count() const { return static_cast<long>(damaged_blocks_.size()); }
  // Bytes that went to the files' outputs.
  long bytes() const { return bytes_ + (open_ ? open_->size : 0); }
  // Blocks whose checksum matched, whatever became of them.
  long good_blocks() const;
  // Checksum errors anywhere on the tape.
  long checksum_errors() const;
  // Whether every file came whole: no checksum error anywhere, every end block present, and
  // every machine-language program as long as its preamble says.
  bool all_intact() const;
  // Whether not a single block, good or damaged, was found: no tape signal at all.
  bool empty() const { return good_blocks() == 0 && checksum_errors() == 0; }

 private:
  void finish(const FileSummary& summary, bool complete);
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
  long intact_files_ = 0;  // complete, and as long as a preamble says
  long bytes_ = 0;
  long file_blocks_ = 0;       // good blocks of the files put away
  long file_errors_ = 0;       // checksum errors inside them
  bool refused_open_ = false;  // the latest header was refused and its end block has not come
};

}  // namespace r38

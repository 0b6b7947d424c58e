#include "extract/catalogue.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace r38 {
namespace {

std::size_t kept(CatalogueMemory memory, std::size_t batch) {
  switch (memory) {
    case CatalogueMemory::WHOLE:
      return RecordSpool<CatalogueFile>::UNLIMITED;
    case CatalogueMemory::BOUNDED:
      return std::max<std::size_t>(batch, 1);
    case CatalogueMemory::COUNTS:
      break;
  }
  return 0;
}

long good_blocks_of(const CatalogueFile& file) {
  return 1 + file.data_blocks + (file.complete ? 1 : 0);
}

}  // namespace

TapeCatalogue::TapeCatalogue(CatalogueMemory memory, std::size_t batch)
    : memory_(memory),
      files_(kept(memory, batch)),
      stray_blocks_(kept(memory, batch)),
      damaged_blocks_(kept(memory, batch)) {}

void TapeCatalogue::expect_doubts(ReadDoubts doubts) {
  doubts_ = std::move(doubts);
  next_uncertain_ = next_lost_ = 0;
}

void TapeCatalogue::settle_doubts_before(std::uint64_t offset) {
  const auto& uncertain = doubts_.uncertain;
  for (; next_uncertain_ < uncertain.size() && uncertain[next_uncertain_] < offset;
       ++next_uncertain_) {
    // A block the recogniser reported without its offset: a data or end block of the open file.
    ++uncertain_blocks_;
    if (open_) ++open_->uncertain_blocks;
  }
  const auto& lost = doubts_.lost_before;
  for (; next_lost_ < lost.size() && lost[next_lost_] <= offset; ++next_lost_) {
    ++lost_blocks_;
    // Lost before one of the open file's own blocks, it was that file's. Lost just before the
    // block at `offset`, it was the open file's too while its end block had not come; after it,
    // a block between files: a header or a whole file may have gone with it.
    const bool before_a_block_of_the_file = lost[next_lost_] < offset;
    if (open_ && (before_a_block_of_the_file || !open_->complete)) ++open_->lost_blocks;
  }
}

bool TapeCatalogue::uncertain_at(std::uint64_t offset) {
  const auto& uncertain = doubts_.uncertain;
  if (next_uncertain_ == uncertain.size() || uncertain[next_uncertain_] != offset) return false;
  ++next_uncertain_;
  ++uncertain_blocks_;
  return true;
}

void TapeCatalogue::checksum_error(bool in_file, std::uint64_t offset) {
  settle_doubts_before(offset);
  uncertain_at(offset);  // a block that failed its checksum is damaged, not uncertain
  // The extractor counts the errors inside a file in its summary.
  if (refused_open_) {
    ++open_->checksum_errors;
  } else if (!in_file) {
    damaged_blocks_.push_back(offset);
  }
}

bool TapeCatalogue::file_started(const FileHeader& header) {
  settle_doubts_before(header.offset);
  close_file();
  refused_open_ = false;
  CatalogueFile& file = open_.emplace();
  if (uncertain_at(header.offset)) ++file.uncertain_blocks;
  std::copy(std::begin(header.file_name), std::end(header.file_name), file.file_name.begin());
  file.name_length = static_cast<std::size_t>(
      std::find(file.file_name.begin(), file.file_name.end(), 0) - file.file_name.begin());
  file.file_type = header.file_type;
  file.known_type = header.known_type;
  file.ascii = header.ascii;
  file.extension = header.extension;
  std::copy(std::begin(header.output_name), std::end(header.output_name), file.output_name);
  file.offset = header.offset;
  return true;
}

void TapeCatalogue::file_refused(const FileHeader& header) {
  file_started(header);
  refused_open_ = true;
}

void TapeCatalogue::file_ended(const FileSummary& summary) {
  finish(summary, true);
}

void TapeCatalogue::block_dropped(ExtractorState state, int block_type, int length,
                                  std::uint64_t offset) {
  settle_doubts_before(offset);
  const bool uncertain = uncertain_at(offset);
  // The data and end blocks of a refused file are dropped as the search for a header goes on;
  // they are still that file's blocks.
  if (refused_open_ && (block_type == BLOCK_DATA || block_type == BLOCK_END)) {
    if (uncertain) ++open_->uncertain_blocks;
    if (block_type == BLOCK_DATA) {
      ++open_->data_blocks;
    } else {
      open_->complete = true;
      refused_open_ = false;
    }
    return;
  }
  const StrayBlock stray{offset, block_type, length, state == IN_FILE};
  if (stray.header_lost()) ++headerless_blocks_;
  stray_blocks_.push_back(stray);
}

void TapeCatalogue::input_ended(const FileSummary* open_file) {
  settle_doubts_before(UINT64_MAX);
  if (open_file != nullptr) finish(*open_file, false);
  close_file();
  refused_open_ = false;
}

void TapeCatalogue::finish(const FileSummary& summary, bool complete) {
  CatalogueFile& file = *open_;
  file.size = summary.bytes_written;
  file.data_blocks = summary.data_blocks;
  file.checksum_errors = summary.checksum_errors;
  file.complete = complete;
  file.load_address = summary.load_address & 0xFFFF;
  file.end_address = (summary.program_length + summary.load_address - 1) & 0xFFFF;
  file.exec_address = summary.exec_address & 0xFFFF;
  file.has_preamble = summary.has_preamble;
  file.has_trailer = summary.has_trailer;
  if (summary.file_type == FILE_MACHINE && summary.has_preamble)
    file.preamble_length = static_cast<long>(summary.program_length);
}

void TapeCatalogue::close_file() {
  if (!open_) return;
  const CatalogueFile& file = *open_;
  complete_files_ += file.complete ? 1 : 0;
  intact_files_ += file.intact() ? 1 : 0;
  uncertain_files_ += file.uncertain() ? 1 : 0;
  bytes_ += file.size;
  file_blocks_ += good_blocks_of(file);
  file_errors_ += file.checksum_errors;
  files_.push_back(file);
  open_.reset();
}

long TapeCatalogue::good_blocks() const {
  return static_cast<long>(stray_blocks_.size()) + file_blocks_ +
         (open_ ? good_blocks_of(*open_) : 0);
}

long TapeCatalogue::checksum_errors() const {
  return static_cast<long>(damaged_blocks_.size()) + file_errors_ +
         (open_ ? open_->checksum_errors : 0);
}

bool TapeCatalogue::all_intact() const {
  return checksum_errors() == 0 && intact_files() == file_count();
}

bool TapeCatalogue::all_accounted_for() const {
  return all_intact() && stray_block_count() == 0 && uncertain_blocks_ == 0 && lost_blocks_ == 0;
}

}  // namespace r38

#include "extract/catalogue.h"

#include <algorithm>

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

void TapeCatalogue::checksum_error(bool in_file, std::uint64_t offset) {
  // The extractor counts the errors inside a file in its summary.
  if (refused_open_) {
    ++open_->checksum_errors;
  } else if (!in_file) {
    damaged_blocks_.push_back(offset);
  }
}

bool TapeCatalogue::file_started(const FileHeader& header) {
  close_file();
  refused_open_ = false;
  CatalogueFile& file = open_.emplace();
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
  // The data and end blocks of a refused file are dropped as the search for a header goes on;
  // they are still that file's blocks.
  if (refused_open_ && block_type == BLOCK_DATA) {
    ++open_->data_blocks;
    return;
  }
  if (refused_open_ && block_type == BLOCK_END) {
    open_->complete = true;
    refused_open_ = false;
    return;
  }
  stray_blocks_.push_back({offset, block_type, length, state == IN_FILE});
}

void TapeCatalogue::input_ended(const FileSummary* open_file) {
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
  intact_files_ += file.complete && !file.length_disagrees() ? 1 : 0;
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
  const auto intact = [](const CatalogueFile& f) { return f.complete && !f.length_disagrees(); };
  return checksum_errors() == 0 &&
         intact_files_ + (open_ && intact(*open_) ? 1 : 0) == file_count();
}

}  // namespace r38

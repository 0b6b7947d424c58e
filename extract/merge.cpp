#include "extract/merge.h"

#include <algorithm>
#include <span>

#include "encode/tape_encoder.h"

namespace r38 {

ReadTape read_tape_blocks(TapeDecoder& decoder) {
  ReadTape tape;
  BlockBuffer buffer;
  bool in_file = false;
  auto unplaced = [&](bool good) {
    const int after = static_cast<int>(tape.files.size()) - 1;
    if (tape.unplaced.empty() || tape.unplaced.back().after_file != after) {
      tape.unplaced.push_back({after, 0, 0});
    }
    (good ? tape.unplaced.back().good : tape.unplaced.back().damaged) += 1;
  };
  for (;;) {
    int type = 0;
    const int result = decoder.read_block(buffer, type);
    if (result == END_OF_INPUT) return tape;
    ReadBlock block;
    block.good = result != CHECKSUM_ERROR;
    block.type = type;
    block.offset = decoder.block_offset();
    (block.good ? tape.good_blocks : tape.damaged_blocks) += 1;
    // Of a damaged block only its type byte is kept: its bytes cannot be told from noise.
    if (block.good) block.data.assign(buffer.bytes, buffer.bytes + result);
    if (block.good && type == BLOCK_HEADER) {
      tape.files.emplace_back().blocks.push_back(std::move(block));
      in_file = true;
      continue;
    }
    if (!in_file) {
      unplaced(block.good);
      continue;
    }
    const bool closes = block.good && type == BLOCK_END;
    tape.files.back().blocks.push_back(std::move(block));
    if (closes) {
      tape.files.back().ended = true;
      in_file = false;
    }
  }
}

bool MergedFile::complete() const {
  return !layout_conflict && end_known &&
         std::all_of(blocks.begin(), blocks.end(),
                     [](const MergedBlock& b) { return b.status == MergedStatus::GOOD; });
}

int MergedFile::lost_blocks() const {
  if (layout_conflict) return 0;
  int lost = end_known ? 0 : 1;
  for (const MergedBlock& block : blocks) lost += block.status != MergedStatus::GOOD ? 1 : 0;
  return lost;
}

int MergedFile::conflicts() const {
  return static_cast<int>(std::count_if(blocks.begin(), blocks.end(), [](const MergedBlock& b) {
    return b.status == MergedStatus::CONFLICT;
  }));
}

bool MergeResult::complete() const {
  return !files.empty() && unexplained.empty() &&
         std::all_of(files.begin(), files.end(), [](const MergedFile& f) { return f.complete(); });
}

namespace {

// One read's copy of a merged file.
struct Copy {
  int read;
  const ReadFile* file;
};

bool same_block(const ReadBlock& a, const ReadBlock& b) {
  return a.type == b.type && a.data == b.data;
}

bool whole(const ReadFile& file) {
  return file.ended && std::all_of(file.blocks.begin(), file.blocks.end(),
                                   [](const ReadBlock& b) { return b.good; });
}

// Decides which blocks the file has and which copies may be lined up by index. Returns the
// number of blocks to merge; copies that cannot be used are dropped from `copies`, and what
// lies past the file's end in a usable copy is handed to `past_end`.
template <typename PastEnd>
std::size_t settle_layout(MergedFile& merged, std::vector<Copy>& copies, int read_count,
                          PastEnd past_end) {
  std::optional<std::size_t> end;
  bool disputed = false;
  auto agree = [&](bool (*which)(const ReadFile&)) {
    for (const Copy& copy : copies) {
      if (!which(*copy.file)) continue;
      const std::size_t index = copy.file->blocks.size() - 1;
      if (!end) end = index;
      if (*end != index) disputed = true;
    }
  };
  // A read in which every block passed cannot have lost a block unseen, so it settles the
  // layout; otherwise the reads that saw the end block must agree.
  agree(whole);
  if (!end) agree([](const ReadFile& f) { return f.ended; });
  if (disputed) {
    merged.layout_conflict = true;
    merged.end_index_by_read.assign(static_cast<std::size_t>(read_count), -1);
    for (const Copy& copy : copies) {
      if (copy.file->ended) {
        merged.end_index_by_read[static_cast<std::size_t>(copy.read)] =
            static_cast<int>(copy.file->blocks.size()) - 1;
      }
    }
    copies.clear();
    return 0;
  }
  if (!end) {
    std::size_t longest = 0;
    for (const Copy& copy : copies) longest = std::max(longest, copy.file->blocks.size());
    return longest;
  }
  merged.end_known = true;
  std::erase_if(copies, [&](const Copy& copy) {
    const auto& blocks = copy.file->blocks;
    // An end block elsewhere, or a block that passed where the end block should be, puts the
    // read's indices out of step with the tape.
    const bool out_of_step =
        copy.file->ended ? blocks.size() - 1 != *end : blocks.size() > *end && blocks[*end].good;
    if (out_of_step) {
      merged.misaligned.push_back(copy.read);
    } else if (blocks.size() > *end + 1) {
      past_end(copy, std::span(blocks).subspan(*end + 1));
    }
    return out_of_step;
  });
  return *end + 1;
}

MergedBlock merge_block(const std::vector<Copy>& copies, std::size_t index) {
  MergedBlock merged;
  std::vector<const ReadBlock*> variants;
  for (const Copy& copy : copies) {
    if (index >= copy.file->blocks.size()) continue;
    const ReadBlock& block = copy.file->blocks[index];
    if (!block.good) {
      if (merged.damaged_in.empty()) merged.type = block.type;
      merged.damaged_in.push_back(copy.read);
      merged.damaged_at.push_back(block.offset);
      continue;
    }
    auto known = std::find_if(variants.begin(), variants.end(),
                              [&](const ReadBlock* v) { return same_block(*v, block); });
    merged.variant.push_back(static_cast<int>(known - variants.begin()));
    if (known == variants.end()) variants.push_back(&block);
    merged.good_in.push_back(copy.read);
  }
  if (variants.size() > 1) {
    merged.status = MergedStatus::CONFLICT;
  } else if (variants.size() == 1) {
    // Good never gives way to damaged: the copy that passed is the block.
    merged.status = MergedStatus::GOOD;
    merged.source = merged.good_in.front();
    merged.type = variants.front()->type;
    merged.data = variants.front()->data;
    merged.variant.clear();
  } else if (!merged.damaged_in.empty()) {
    merged.status = MergedStatus::DAMAGED;
  }
  return merged;
}

}  // namespace

MergeResult merge_reads(const std::vector<ReadTape>& reads) {
  MergeResult result;
  // Which merged file each file of each read is, by header bytes and save number.
  std::vector<std::vector<std::size_t>> place(reads.size());
  std::vector<std::vector<Copy>> copies;
  for (std::size_t r = 0; r < reads.size(); ++r) {
    std::size_t cursor = 0;
    for (const ReadFile& file : reads[r].files) {
      const std::vector<std::uint8_t>& header = file.blocks.front().data;
      int save = 0;
      for (std::size_t i = 0; i < place[r].size(); ++i) {
        save += reads[r].files[i].blocks.front().data == header ? 1 : 0;
      }
      auto found = std::find_if(result.files.begin(), result.files.end(), [&](const auto& m) {
        return m.header == header && m.save == save;
      });
      std::size_t at = static_cast<std::size_t>(found - result.files.begin());
      if (found == result.files.end()) {
        // A file no earlier read identified goes after the last one this read shared.
        at = cursor;
        MergedFile merged;
        merged.header = header;
        merged.save = save;
        result.files.insert(result.files.begin() + static_cast<std::ptrdiff_t>(at),
                            std::move(merged));
        copies.insert(copies.begin() + static_cast<std::ptrdiff_t>(at), std::vector<Copy>{});
        for (auto& earlier : place) {
          for (std::size_t& p : earlier) p += p >= at ? 1 : 0;
        }
      }
      cursor = std::max(cursor, at + 1);
      place[r].push_back(at);
      result.files[at].reads.push_back(static_cast<int>(r));
      copies[at].push_back({static_cast<int>(r), &file});
    }
  }

  // Runs of blocks outside files, per read, before they are checked against the merged files.
  std::vector<UnexplainedRun> runs;
  for (std::size_t r = 0; r < reads.size(); ++r) {
    for (const UnplacedRun& run : reads[r].unplaced) {
      runs.push_back({static_cast<int>(r), run.after_file, run.good, run.damaged});
    }
  }
  for (std::size_t f = 0; f < result.files.size(); ++f) {
    MergedFile& merged = result.files[f];
    const std::size_t count =
        settle_layout(merged, copies[f], static_cast<int>(reads.size()),
                      [&](const Copy& copy, std::span<const ReadBlock> beyond) {
                        const auto& own = place[static_cast<std::size_t>(copy.read)];
                        const auto index = std::find(own.begin(), own.end(), f) - own.begin();
                        const auto good = std::count_if(beyond.begin(), beyond.end(),
                                                        [](const auto& b) { return b.good; });
                        runs.push_back({copy.read, static_cast<int>(index), static_cast<int>(good),
                                        static_cast<int>(beyond.size()) - static_cast<int>(good)});
                      });
    for (std::size_t i = 0; i < count; ++i) merged.blocks.push_back(merge_block(copies[f], i));
  }

  // A run is explained when the merged tape holds a file, between the read's own neighbours of
  // the run, that this read did not identify: the run is what is left of it there.
  for (const UnexplainedRun& run : runs) {
    const auto& own = place[static_cast<std::size_t>(run.read)];
    const long low = run.after_file < 0 ? -1 : static_cast<long>(own[run.after_file]);
    const std::size_t next = static_cast<std::size_t>(run.after_file + 1);
    const long high =
        next < own.size() ? static_cast<long>(own[next]) : static_cast<long>(result.files.size());
    bool explained = false;
    for (long j = low + 1; j < high && !explained; ++j) {
      const auto& seen = result.files[static_cast<std::size_t>(j)].reads;
      explained = std::find(seen.begin(), seen.end(), run.read) == seen.end();
    }
    if (!explained)
      result.unexplained.push_back({run.read, static_cast<int>(low), run.good, run.damaged});
  }
  return result;
}

namespace {

// A block whose checksum is sure to fail, for a block that could not be recovered.
void lost_block(TapeEncoder& encoder, int type, const std::vector<std::uint8_t>& data) {
  const int stored_type = type & 0xFF;
  encoder.idle_bits(BLOCK_LEAD_IN_BITS);
  encoder.byte(SYNC_MARK_FIRST).byte(SYNC_MARK_SECOND).byte(stored_type);
  encoder.byte(static_cast<int>(data.size()));
  for (std::uint8_t b : data) encoder.byte(b);
  encoder.byte(block_checksum(stored_type, data) ^ 0xFF);
}

}  // namespace

std::vector<std::uint8_t> encode_merged(const MergeResult& result) {
  TapeEncoder encoder;
  for (const MergedFile& file : result.files) {
    if (file.layout_conflict) continue;
    for (std::size_t i = 0; i < file.blocks.size(); ++i) {
      const MergedBlock& block = file.blocks[i];
      const bool last = file.end_known && i + 1 == file.blocks.size();
      if (block.status == MergedStatus::GOOD) {
        encoder.block(block.type, block.data, i == 0 ? HEADER_LEAD_IN_BITS : BLOCK_LEAD_IN_BITS);
      } else if (block.status == MergedStatus::DAMAGED) {
        lost_block(encoder, block.type, {});
      } else {
        lost_block(encoder, last ? BLOCK_END : BLOCK_DATA, {});
      }
    }
    if (!file.end_known) {
      // What came after the last block any read saw is unknown: a block that fails marks it,
      // and an end block keeps the next file from running into this one.
      lost_block(encoder, BLOCK_DATA, {});
      encoder.block(BLOCK_END, {});
    }
    encoder.idle_bits(8);
  }
  return encoder.take();
}

}  // namespace r38

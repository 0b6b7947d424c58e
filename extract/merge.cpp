#include "extract/merge.h"

#include <algorithm>
#include <memory>
#include <numeric>
#include <span>
#include <string_view>

#include "encode/tape_encoder.h"

namespace r38 {

ReadTape read_tape_blocks(TapeDecoder& decoder) {
  ReadTape tape;
  BlockBuffer buffer;
  for (;;) {
    int type = 0;
    const int result = decoder.read_block(buffer, type);
    if (result == END_OF_INPUT) return tape;
    ReadBlock& block = tape.blocks.emplace_back();
    block.good = result != CHECKSUM_ERROR;
    block.type = type;
    block.offset = decoder.block_offset();
    block.end_offset = decoder.offset();
    if (block.good) {
      block.data.assign(buffer.bytes, buffer.bytes + result);
    } else if (const BlockFrame frame = decoder.block_frame(); frame.length >= 0) {
      // Alone its bytes cannot be told from noise; beside other reads' copies of it, they may
      // make it whole (see combine_copies).
      block.data.reserve(static_cast<std::size_t>(frame.length) + 1);
      block.data.assign(buffer.bytes, buffer.bytes + frame.length);
      block.data.push_back(static_cast<std::uint8_t>(frame.checksum & 0xFF));
    }
  }
}

int ReadTape::good_blocks() const {
  return static_cast<int>(std::count_if(blocks.begin(), blocks.end(),
                                        [](const ReadBlock& b) { return b.good && !b.uncertain; }));
}

int ReadTape::uncertain_blocks() const {
  return static_cast<int>(std::count_if(blocks.begin(), blocks.end(),
                                        [](const ReadBlock& b) { return b.good && b.uncertain; }));
}

int ReadTape::damaged_blocks() const {
  return static_cast<int>(
      std::count_if(blocks.begin(), blocks.end(), [](const ReadBlock& b) { return !b.good; }));
}

int ReadTape::file_count() const {
  return static_cast<int>(std::count_if(blocks.begin(), blocks.end(), [](const ReadBlock& b) {
    return b.good && b.type == BLOCK_HEADER;
  }));
}

bool MergedFile::complete() const {
  return length_known() && !layout_conflict &&
         std::all_of(blocks.begin(), blocks.end(), [](const MergedBlock& b) { return b.passed(); });
}

bool MergedFile::intact() const {
  return complete() && uncertain_blocks() == 0 && combined_blocks() == 0;
}

namespace {

// How many blocks of the file, placed from either end, `which` holds for.
template <typename Which>
int count_blocks(const MergedFile& file, Which which) {
  int count = 0;
  for (const auto* part : {&file.blocks, &file.tail})
    count += static_cast<int>(std::count_if(part->begin(), part->end(), which));
  return count;
}

}  // namespace

int MergedFile::lost_blocks() const {
  return (length_known() ? 0 : 1) +
         count_blocks(*this, [](const MergedBlock& b) { return !b.passed(); });
}

int MergedFile::conflicts() const {
  return count_blocks(*this,
                      [](const MergedBlock& b) { return b.status == MergedStatus::CONFLICT; });
}

int MergedFile::uncertain_blocks() const {
  return count_blocks(*this,
                      [](const MergedBlock& b) { return b.status == MergedStatus::UNCERTAIN; });
}

int MergedFile::combined_blocks() const {
  return count_blocks(*this,
                      [](const MergedBlock& b) { return b.status == MergedStatus::COMBINED; });
}

bool MergedFile::end_block() const {
  const std::vector<MergedBlock>& last = length_known() ? blocks : tail;
  return !last.empty() && last.back().passed() && last.back().type == BLOCK_END;
}

bool MergeResult::intact() const {
  return !files.empty() && unexplained.empty() && unshared_reads.empty() &&
         std::all_of(files.begin(), files.end(), [](const MergedFile& f) { return f.intact(); });
}

namespace {

bool same_block(const ReadBlock& a, const ReadBlock& b) {
  return a.type == b.type && a.data == b.data;
}

// Where blocks of the read must have been lost between two it has: the reader says so, or the
// gap before a block is too long for the read's own spacing. The spacing is that between good
// blocks within files; a lost block adds at least its own lead-in and five bytes to the gap.
// The gap before a header that passed is not measured: a file may follow after any pause.
std::vector<char> gaps_of(const ReadTape& tape) {
  const std::deque<ReadBlock>& blocks = tape.blocks;
  std::vector<char> lost(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) lost[i] = blocks[i].lost_before;
  if (!tape.measure_gaps) return lost;
  auto gap = [&](std::size_t i) -> std::optional<std::uint64_t> {
    if (i == 0 || blocks[i - 1].end_offset == 0 || blocks[i].offset < blocks[i - 1].end_offset)
      return std::nullopt;
    return blocks[i].offset - blocks[i - 1].end_offset;
  };
  std::vector<std::uint64_t> spacing;
  for (std::size_t i = 1; i < blocks.size(); ++i) {
    if (blocks[i - 1].good && blocks[i].good && blocks[i].type != BLOCK_HEADER) {
      if (const auto g = gap(i)) spacing.push_back(*g);
    }
  }
  if (spacing.empty()) return lost;
  const auto middle = spacing.begin() + static_cast<std::ptrdiff_t>(spacing.size() / 2);
  std::nth_element(spacing.begin(), middle, spacing.end());
  const std::uint64_t limit = 2 * *middle + 64;
  for (std::size_t i = 1; i < blocks.size(); ++i) {
    if (blocks[i].good && blocks[i].type == BLOCK_HEADER) continue;
    if (const auto g = gap(i); g && *g > limit) lost[i] = true;
  }
  return lost;
}

// Blocks that lie one after another in a read: `count` of them from `start` on.
struct BlockRun {
  const std::deque<ReadBlock>* read = nullptr;
  std::size_t start = 0;
  std::size_t count = 0;

  const ReadBlock* operator[](std::size_t i) const { return &(*read)[start + i]; }
  const ReadBlock* front() const { return &(*read)[start]; }
  std::size_t size() const { return count; }
};

// One read's copy of a file: its good header block and the blocks after it, up to its end
// block that passed, the next header that passed or the end of the read.
struct Copy {
  int read = 0;
  bool ended = false;    // the last block is an end block that passed
  bool whole = false;    // every block passed, the end block came, no gap
  bool back_ok = false;  // nothing between front and back hints at a lost header or end block
  // Set when the file is placed: whether blocks[back, end] were placed from the end block.
  bool back_used = false;
  BlockRun blocks;             // blocks[0] is the header
  const char* lost = nullptr;  // lost[i]: blocks were lost right before blocks[i]
  // blocks[0, front) lie at their own index: every block before them passed, with no gap.
  std::size_t front = 1;
  // Ended copies: blocks[back, end] passed with no gap, so they lie as far from the end block
  // as they are in this read.
  std::size_t back = 0;

  std::size_t last() const { return blocks.size() - 1; }

  void settle() {
    const std::size_t limit = ended ? last() : blocks.size();
    while (front < limit && blocks[front]->good && !lost[front]) ++front;
    whole = ended && front == last() && !lost[last()];
    if (!ended) return;
    back = last();
    while (back > 1 && blocks[back - 1]->good && !lost[back]) --back;
    back_ok = true;
    if (whole) return;
    for (std::size_t i = front; i <= back && back_ok; ++i) {
      const ReadBlock& block = *blocks[i];
      if (lost[i]) back_ok = false;
      // A damaged block that could be a header or an end block: the end block that passed may
      // be that of a later file whose header was lost.
      if (!block.good && (block.type == BLOCK_HEADER || block.type == BLOCK_END || block.type < 0))
        back_ok = false;
    }
  }
};

// The copies that go with one merged file: most often one for each read, so a short list.
using CopyList = ShortList<Copy*>;

// Blocks of one read outside its files. `after` is the index of the read's copy they follow, or
// -1 before the first.
struct Outside {
  int after = -1;
  std::vector<const ReadBlock*> blocks;
  bool lost = false;  // blocks were lost before or among them
};

struct ReadPlan {
  std::vector<char> lost;  // per block of the read: blocks were lost right before it
  std::vector<Copy> copies;
  std::vector<Outside> outside;
};

ReadPlan plan_read(const ReadTape& tape, int read) {
  ReadPlan plan;
  plan.lost = gaps_of(tape);
  const std::vector<char>& lost = plan.lost;
  plan.copies.reserve(static_cast<std::size_t>(tape.file_count()));
  bool in_file = false;
  for (std::size_t i = 0; i < tape.blocks.size(); ++i) {
    const ReadBlock& block = tape.blocks[i];
    if (block.good && block.type == BLOCK_HEADER) {
      Copy& copy = plan.copies.emplace_back();
      copy.read = read;
      copy.blocks = {&tape.blocks, i, 1};
      copy.lost = lost.data() + i;
      in_file = true;
      continue;
    }
    if (!in_file) {
      const int after = static_cast<int>(plan.copies.size()) - 1;
      if (plan.outside.empty() || plan.outside.back().after != after) {
        plan.outside.push_back({after, {}, false});
      }
      plan.outside.back().blocks.push_back(&block);
      plan.outside.back().lost = plan.outside.back().lost || lost[i];
      continue;
    }
    Copy& copy = plan.copies.back();
    ++copy.blocks.count;
    if (block.good && block.type == BLOCK_END) {
      copy.ended = true;
      in_file = false;
    }
  }
  for (Copy& copy : plan.copies) copy.settle();
  return plan;
}

// A copy placed at one place of a file.
struct Entry {
  int read;
  const ReadBlock* block;
};

// Combines the damaged copies of a block by the rules in merge.h: its data bytes, or nothing.
// `type` is the type a block must have at its place (-1: none may be combined there). A copy's
// bytes are its data bytes, then its checksum byte (see ReadBlock::data).
std::optional<std::vector<std::uint8_t>> combine_copies(const std::vector<Entry>& damaged,
                                                        int type) {
  if (damaged.size() < 2 || type < 0) return std::nullopt;
  const std::vector<std::uint8_t>& first = damaged.front().block->data;
  for (const Entry& entry : damaged) {
    const ReadBlock& copy = *entry.block;
    if (copy.type != type || copy.data.empty() || copy.data.size() != first.size())
      return std::nullopt;
  }
  const std::size_t size = first.size();  // the data, then the checksum byte
  auto passes = [&](const std::vector<std::uint8_t>& bytes) {
    return block_checksum(type, std::span(bytes).first(size - 1)) == bytes.back();
  };
  // Each copy as read failed its checksum; none of them can be the block.
  auto is_a_copy = [&](const std::vector<std::uint8_t>& bytes) {
    return std::any_of(damaged.begin(), damaged.end(),
                       [&](const Entry& e) { return e.block->data == bytes; });
  };
  std::vector<std::uint8_t> result(size);
  if (damaged.size() >= 3) {
    for (std::size_t i = 0; i < size; ++i) {
      // The one value that can hold a strict majority, then whether it does.
      std::uint8_t value = 0;
      std::size_t lead = 0;
      for (const Entry& entry : damaged) {
        const std::uint8_t byte = entry.block->data[i];
        if (lead == 0) {
          value = byte;
          lead = 1;
        } else {
          lead = byte == value ? lead + 1 : lead - 1;
        }
      }
      const auto votes = std::count_if(damaged.begin(), damaged.end(),
                                       [&](const Entry& e) { return e.block->data[i] == value; });
      if (2 * static_cast<std::size_t>(votes) <= damaged.size()) return std::nullopt;
      result[i] = value;
    }
    if (!passes(result) || is_a_copy(result)) return std::nullopt;
  } else {
    const std::vector<std::uint8_t>& second = damaged.back().block->data;
    std::vector<std::size_t> differ;
    for (std::size_t i = 0; i < size; ++i) {
      if (first[i] != second[i]) differ.push_back(i);
    }
    if (differ.size() > static_cast<std::size_t>(MAX_PAIR_DIFFERENCES)) return std::nullopt;
    // Each combination by the copy each differing byte is taken from, a bit for each; the
    // first (none from the second copy) and the last (all from it) are the copies themselves.
    const unsigned all = (1u << differ.size()) - 1;
    int found = 0;
    std::vector<std::uint8_t> candidate = first;
    for (unsigned pick = 1; pick < all; ++pick) {
      for (std::size_t k = 0; k < differ.size(); ++k)
        candidate[differ[k]] = ((pick >> k) & 1) ? second[differ[k]] : first[differ[k]];
      if (passes(candidate) && ++found == 1) result = candidate;
    }
    if (found != 1) return std::nullopt;
  }
  result.pop_back();  // the checksum byte
  return result;
}

// `type`: the type a combined block must have at this place (-1: none may be combined there).
MergedBlock merge_entries(const std::vector<Entry>& passed, const std::vector<Entry>& damaged,
                          int type) {
  MergedBlock merged;
  MergedBlock::Rare rare;
  for (const Entry& entry : damaged) {
    if (rare.damaged_in.empty()) merged.type = entry.block->type;
    rare.damaged_in.push_back(entry.read);
    rare.damaged_at.push_back(entry.block->offset);
  }
  std::vector<const ReadBlock*> variants;
  bool trusted = false;
  for (const Entry& entry : passed) {
    auto known = std::find_if(variants.begin(), variants.end(),
                              [&](const ReadBlock* v) { return same_block(*v, *entry.block); });
    rare.variant.push_back(static_cast<int>(known - variants.begin()));
    if (known == variants.end()) variants.push_back(entry.block);
    merged.good_in.push_back(entry.read);
    if (entry.block->uncertain) {
      rare.uncertain_in.push_back(entry.read);
    } else if (!trusted) {
      trusted = true;
      merged.source = entry.read;
    }
  }
  if (variants.size() > 1) {
    merged.status = MergedStatus::CONFLICT;
    merged.source = -1;
  } else if (variants.size() == 1) {
    // Good never gives way to damaged: the copy that passed is the block. A reading that is
    // not trusted needs a second read with the same bytes.
    merged.status =
        trusted || merged.good_in.size() > 1 ? MergedStatus::GOOD : MergedStatus::UNCERTAIN;
    if (merged.source < 0) merged.source = merged.good_in.front();
    merged.type = variants.front()->type;
    merged.data = variants.front()->data;
    rare.variant.clear();
  } else if (auto combined = combine_copies(damaged, type)) {
    merged.status = MergedStatus::COMBINED;
    merged.type = type;
    rare.combined = std::move(*combined);
  } else if (!rare.damaged_in.empty()) {
    merged.status = MergedStatus::DAMAGED;
  }
  if (!rare.empty()) {
    merged.rare = std::make_shared<const MergedBlock::Rare>(std::move(rare));
    if (merged.status == MergedStatus::COMBINED) merged.data = merged.rare->combined;
  }
  return merged;
}

// The places of one file: which copies lie where.
struct Places {
  std::vector<std::vector<Entry>> passed;
  std::vector<std::vector<Entry>> damaged;

  explicit Places(std::size_t count) : passed(count), damaged(count) {}
  // `end`: the end block's place, where the file's length is known.
  std::vector<MergedBlock> merged(std::optional<std::size_t> end = std::nullopt) const {
    std::vector<MergedBlock> blocks;
    blocks.reserve(passed.size());
    for (std::size_t p = 0; p < passed.size(); ++p) {
      const int type = p == 0 ? -1 : p == end ? BLOCK_END : BLOCK_DATA;
      blocks.push_back(merge_entries(passed[p], damaged[p], type));
    }
    return blocks;
  }
};

// A copy's first damaged block lies at the first place its front does not cover.
void mark_first_damaged(const Copy& copy, Places& places) {
  if (copy.front < copy.blocks.size() && !copy.blocks[copy.front]->good &&
      copy.front < places.damaged.size())
    places.damaged[copy.front].push_back({copy.read, copy.blocks[copy.front]});
}

// Places the copies in a file of `end` + 1 blocks. Returns false when a copy contradicts that
// length: one whole with another length, or one whose blocks from the header on run past it.
bool place_known(MergedFile& file, CopyList& copies, std::size_t end) {
  for (const Copy* copy : copies) {
    if ((copy->whole && copy->last() != end) || copy->front > end) return false;
  }
  Places places(end + 1);
  for (Copy* copy : copies) {
    for (std::size_t i = 0; i < copy->front; ++i)
      places.passed[i].push_back({copy->read, copy->blocks[i]});
    mark_first_damaged(*copy, places);
    const std::size_t last = copy->last();
    // A read that holds more blocks than the file has gained some (noise) or ran on into a
    // later file: its end block is not trusted to be this file's.
    copy->back_used = copy->whole || (copy->ended && copy->back_ok && last <= end &&
                                      end - (last - copy->back) >= copy->front);
    if (!copy->back_used) continue;
    for (std::size_t i = std::max(copy->back, copy->front); i <= last; ++i)
      places.passed[end - (last - i)].push_back({copy->read, copy->blocks[i]});
    if (!copy->whole && !copy->blocks[copy->back - 1]->good) {
      const std::size_t p = end - (last - copy->back) - 1;
      if (p > copy->front) places.damaged[p].push_back({copy->read, copy->blocks[copy->back - 1]});
    }
  }
  file.blocks = places.merged(end);
  file.tail.clear();
  return true;
}

// Places the copies in a file of unknown length: from the header on, and from the end back.
void place_unknown(MergedFile& file, CopyList& copies) {
  std::size_t front = 0;
  std::size_t back = 0;
  for (Copy* copy : copies) {
    copy->back_used = copy->ended && copy->back_ok;
    front = std::max(front, copy->front);
    if (copy->back_used) back = std::max(back, copy->last() - copy->back + 1);
  }
  // One place more, for the copies' first damaged blocks: kept only where they combine.
  Places from_header(front + 1);
  Places from_end(back);  // by distance from the end block, the end block first
  for (Copy* copy : copies) {
    for (std::size_t i = 0; i < copy->front; ++i)
      from_header.passed[i].push_back({copy->read, copy->blocks[i]});
    mark_first_damaged(*copy, from_header);
    if (!copy->back_used) continue;
    for (std::size_t i = copy->back; i <= copy->last(); ++i)
      from_end.passed[copy->last() - i].push_back({copy->read, copy->blocks[i]});
  }
  file.blocks = from_header.merged();
  if (file.blocks.back().status != MergedStatus::COMBINED) file.blocks.pop_back();
  file.tail = from_end.merged();
  std::reverse(file.tail.begin(), file.tail.end());
}

// The data block sizes of a machine-language program of `length` bytes as it is saved: blocks
// of MAX_BLOCK_DATA bytes, its trailer never split.
std::vector<std::size_t> machine_block_sizes(std::size_t length) {
  TapeFile file;
  file.file_type = FILE_MACHINE;
  file.data.assign(length, 0);
  std::vector<std::size_t> sizes;
  for (const auto& block : file_data_blocks(file)) sizes.push_back(block.size());
  return sizes;
}

// Every block placed has the type and size the preamble's layout gives its place.
bool fits_layout(const MergedFile& file, const std::vector<std::size_t>& sizes) {
  for (std::size_t p = 1; p < file.blocks.size(); ++p) {
    const MergedBlock& block = file.blocks[p];
    if (!block.passed()) continue;
    const bool end = p == sizes.size() + 1;
    if (end ? block.type != BLOCK_END
            : block.type != BLOCK_DATA || block.data.size() != sizes[p - 1])
      return false;
  }
  return true;
}

void place_file(MergedFile& file, CopyList& copies, int read_count) {
  // A read in which every block passed cannot have lost or gained one unseen.
  std::optional<std::size_t> whole;
  bool disputed = false;
  for (const Copy* copy : copies) {
    if (!copy->whole) continue;
    if (whole && *whole != copy->last()) disputed = true;
    if (!whole) whole = copy->last();
  }
  if (whole && !disputed) {
    if (place_known(file, copies, *whole)) {
      file.length = LengthSource::WHOLE_READ;
    } else {
      disputed = true;
    }
  }
  if (disputed) {
    file.layout_conflict = true;
    file.end_index_by_read.assign(static_cast<std::size_t>(read_count), -1);
    for (const Copy* copy : copies) {
      if (copy->ended)
        file.end_index_by_read[static_cast<std::size_t>(copy->read)] =
            static_cast<int>(copy->last());
    }
  }
  if (!file.length_known()) place_unknown(file, copies);
  if (whole || file.header.size() <= 8 || file.header[8] != FILE_MACHINE) return;

  // A machine-language program's first data block gives its length, and the layout in which
  // it was saved gives the number and sizes of its blocks. The first data block must lie where
  // it is certain, and every block placed must fit that layout.
  if (file.blocks.size() < 2 || file.blocks[1].status != MergedStatus::GOOD ||
      file.blocks[1].type != BLOCK_DATA || file.blocks[1].data.size() < 3)
    return;
  const std::span<const std::uint8_t> preamble = file.blocks[1].data;
  const long length = preamble[1] * 256L + preamble[2];
  const std::vector<std::size_t> sizes = machine_block_sizes(static_cast<std::size_t>(length));
  MergedFile placed = file;
  if (place_known(placed, copies, sizes.size() + 1) && fits_layout(placed, sizes)) {
    placed.length = LengthSource::PREAMBLE;
    placed.preamble_length = length;
    file = std::move(placed);
  } else {
    place_unknown(file, copies);  // back_used as the unknown length has it
  }
}

// How well a read's copy agrees with the copies of a merged file: < 1 when some block that
// both place with certainty differs, more the more such blocks agree.
double agreement(const Copy& copy, const CopyList& others) {
  int agree = 0;
  int differ = 0;
  auto compare = [&](const ReadBlock& a, const ReadBlock& b) {
    (same_block(a, b) ? agree : differ) += 1;
  };
  for (const Copy* other : others) {
    for (std::size_t i = 1; i < std::min(copy.front, other->front); ++i)
      compare(*copy.blocks[i], *other->blocks[i]);
    if (copy.ended && copy.back_ok && other->ended && other->back_ok) {
      const std::size_t n = std::min(copy.last() - copy.back, other->last() - other->back);
      for (std::size_t d = 1; d <= n; ++d)
        compare(*copy.blocks[copy.last() - d], *other->blocks[other->last() - d]);
    }
  }
  if (differ > 0) return 0.5;
  return 1.0 + static_cast<double>(agree) / (agree + 1);
}

std::string_view bytes_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The indices from 0 to `count` - 1 in the order of key(index), those of equal keys in their own
// order: 8 bytes an index where a hash table of the keys would take some 70 to 100 an entry.
template <typename Key>
std::vector<std::size_t> sorted_by(std::size_t count, const Key& key) {
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
  return order;
}

// The indices of `order` (sorted by key(index), as sorted_by() gives them) whose key is `value`.
template <typename Key, typename Value>
std::span<const std::size_t> with_key(const std::vector<std::size_t>& order, const Value& value,
                                      const Key& key) {
  const auto first = std::partition_point(order.begin(), order.end(),
                                          [&](std::size_t i) { return key(i) < value; });
  const auto last =
      std::partition_point(first, order.end(), [&](std::size_t i) { return !(value < key(i)); });
  return {order.data() + (first - order.begin()), static_cast<std::size_t>(last - first)};
}

// A merged file's header: that of the copy it was first identified by.
std::span<const std::uint8_t> header_of(const CopyList& copies) {
  return copies.front()->blocks.front()->data;
}

// Lines the copies of one read up with the merged files so far, in tape order: each pair must
// share the header's bytes, and the pairs are chosen so that their agreement is greatest.
// Returns, per copy, the merged file it goes with, or -1.
//
// Of all the lines with the greatest agreement, the one taken is the one a walk back from the
// last file and copy finds when it passes over a file whenever the agreement stays the same
// without it, then over a copy, and pairs the two where neither can go. Only pairs that share a
// header can agree, so the agreement is worked out for those alone, file by file, the best line
// before each pair found among the pairs before it; the walk back goes from pair to pair.
std::vector<int> line_up(const std::vector<Copy>& copies, const std::vector<CopyList>& files) {
  const std::size_t k = copies.size();
  std::vector<int> match(k, -1);
  if (files.empty() || k == 0) return match;
  // The copies by their header's bytes, those of one header in copy order.
  auto header = [&](std::size_t j) { return bytes_of(copies[j].blocks.front()->data); };
  const std::vector<std::size_t> by_header = sorted_by(k, header);

  // The pairs in file order, then copy order: the agreement of the best line that ends with
  // the pair, and that of the best line before it.
  struct Pair {
    std::size_t file;
    std::size_t copy;
    double line;
    double before;
  };
  std::vector<Pair> pairs;
  // best[c]: the greatest agreement of a line among the files done whose last copy is below c
  // (a Fenwick tree of maxima over the copies).
  std::vector<double> best(k + 1, 0.0);
  auto best_below = [&](std::size_t c) {
    double most = 0.0;
    for (; c > 0; c -= c & (~c + 1)) most = std::max(most, best[c]);
    return most;
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto same = with_key(by_header, bytes_of(header_of(files[i])), header);
    if (same.empty()) continue;
    const std::size_t first = pairs.size();
    for (const std::size_t j : same) {
      const double before = best_below(j);
      pairs.push_back({i, j, before + agreement(copies[j], files[i]), before});
    }
    for (std::size_t p = first; p < pairs.size(); ++p) {
      for (std::size_t c = pairs[p].copy + 1; c <= k; c += c & (~c + 1))
        best[c] = std::max(best[c], pairs[p].line);
    }
  }

  // The pairs by the agreement of their line, those of one agreement in pair order.
  auto line_of = [&](std::size_t p) { return pairs[p].line; };
  const std::vector<std::size_t> by_line = sorted_by(pairs.size(), line_of);
  double line = by_line.empty() ? 0.0 : std::max(0.0, pairs[by_line.back()].line);
  // Walking back from (files, copies) with the agreement `line`: the files are passed over down
  // to the first one at which a pair with that agreement ends, then the copies down to that
  // pair's copy.
  for (std::size_t files_left = files.size(), copies_left = k; line > 0.0;) {
    const auto same = with_key(by_line, line, line_of);
    const auto at = std::find_if(same.begin(), same.end(), [&](std::size_t p) {
      return pairs[p].file < files_left && pairs[p].copy < copies_left;
    });
    const Pair& pair = pairs[*at];
    match[pair.copy] = static_cast<int>(pair.file);
    files_left = pair.file;
    copies_left = pair.copy;
    line = pair.before;
  }
  return match;
}

bool in_file(const MergedFile& file, const ReadBlock& block) {
  for (const auto* part : {&file.blocks, &file.tail}) {
    for (const MergedBlock& merged : *part) {
      if (merged.passed() && merged.type == block.type &&
          std::ranges::equal(merged.data, block.data))
        return true;
    }
  }
  return false;
}

UnexplainedRun run_of(int read, int after_file, bool within,
                      std::span<const ReadBlock* const> blocks) {
  UnexplainedRun run;
  run.read = read;
  run.after_file = after_file;
  run.within = within;
  run.offset = blocks.front()->offset;
  for (const ReadBlock* block : blocks) {
    (block->good ? run.good : run.damaged) += 1;
    // A damaged block's bytes serve only to combine copies at a place of a file.
    ReadBlock& kept = run.blocks.emplace_back();
    kept = block->good ? *block
                       : ReadBlock{.good = false,
                                   .uncertain = block->uncertain,
                                   .lost_before = block->lost_before,
                                   .type = block->type,
                                   .data = {},
                                   .offset = block->offset,
                                   .end_offset = block->end_offset};
  }
  return run;
}

}  // namespace

struct MergedTape::Lineup {
  int read_count = 0;
  std::vector<ReadPlan> plans;
  std::vector<CopyList> file_copies;  // the copies that go with each merged file, in tape order
  std::vector<int> saves;             // MergedFile::save of each
  std::vector<UnexplainedRun> unexplained;
  std::vector<int> unshared_reads;
};

MergedTape::~MergedTape() = default;

std::size_t MergedTape::file_count() const {
  return lineup_->file_copies.size();
}

const std::vector<UnexplainedRun>& MergedTape::unexplained() const {
  return lineup_->unexplained;
}

const std::vector<int>& MergedTape::unshared_reads() const {
  return lineup_->unshared_reads;
}

MergedFile MergedTape::file(std::size_t f) const {
  CopyList& copies = lineup_->file_copies[f];
  MergedFile file;
  file.header = header_of(copies);
  file.save = lineup_->saves[f];
  for (const Copy* copy : copies) file.reads.push_back(copy->read);
  place_file(file, copies, lineup_->read_count);
  for (const Copy* copy : copies) {
    if (copy->ended && !copy->back_used) file.misaligned.push_back(copy->read);
  }
  return file;
}

MergeResult merge_reads(const std::vector<ReadTape>& reads) {
  const MergedTape tape(reads);
  MergeResult result;
  result.files.reserve(tape.file_count());
  for (std::size_t f = 0; f < tape.file_count(); ++f) result.files.push_back(tape.file(f));
  result.unexplained = tape.unexplained();
  result.unshared_reads = tape.unshared_reads();
  return result;
}

MergedTape::MergedTape(const std::vector<ReadTape>& reads) : lineup_(std::make_unique<Lineup>()) {
  lineup_->read_count = static_cast<int>(reads.size());
  std::vector<ReadPlan>& plans = lineup_->plans;
  for (std::size_t r = 0; r < reads.size(); ++r)
    plans.push_back(plan_read(reads[r], static_cast<int>(r)));

  // Which merged file each copy goes with, the merged files in tape order.
  std::vector<CopyList>& file_copies = lineup_->file_copies;
  for (ReadPlan& plan : plans) {
    const std::vector<int> match = line_up(plan.copies, file_copies);
    // A file no earlier read identified goes after the last one this read shared.
    std::vector<CopyList> copies_of;
    // Exactly: a list is held for every file of the tape.
    copies_of.reserve(file_copies.size() +
                      static_cast<std::size_t>(std::count(match.begin(), match.end(), -1)));
    std::size_t next = 0;  // the first file so far not yet taken over
    auto take_up_to = [&](std::size_t end) {
      for (; next < end; ++next) copies_of.push_back(std::move(file_copies[next]));
    };
    for (std::size_t j = 0; j < plan.copies.size(); ++j) {
      if (match[j] >= 0) {
        take_up_to(static_cast<std::size_t>(match[j]) + 1);
      } else {
        copies_of.emplace_back();
      }
      copies_of.back().push_back(&plan.copies[j]);
    }
    take_up_to(file_copies.size());
    file_copies = std::move(copies_of);
  }
  const std::size_t file_count = file_copies.size();
  // Whether read r holds merged file f: has a copy of it.
  auto holds = [&](std::size_t f, int r) {
    return std::any_of(file_copies[f].begin(), file_copies[f].end(),
                       [&](const Copy* copy) { return copy->read == r; });
  };

  // Where each read's copies went.
  std::vector<std::vector<int>> place(reads.size());
  for (std::size_t r = 0; r < reads.size(); ++r) place[r].resize(plans[r].copies.size(), -1);
  {
    // The saves under each header are counted in tape order.
    auto header = [&](std::size_t f) { return bytes_of(header_of(file_copies[f])); };
    const std::vector<std::size_t> by_header = sorted_by(file_count, header);
    std::vector<int>& saves = lineup_->saves;
    saves.resize(file_count);
    for (std::size_t i = 0; i < file_count; ++i) {
      const std::size_t f = by_header[i];
      const bool again = i > 0 && header(by_header[i - 1]) == header(f);
      saves[f] = again ? saves[by_header[i - 1]] + 1 : 0;
    }
  }
  for (std::size_t f = 0; f < file_count; ++f) {
    for (Copy* copy : file_copies[f]) {
      const auto& own = plans[static_cast<std::size_t>(copy->read)].copies;
      place[static_cast<std::size_t>(copy->read)][static_cast<std::size_t>(copy - own.data())] =
          static_cast<int>(f);
    }
  }

  // Whether some read shows that nothing lies between merged files `low` and `high`: it holds
  // both, one right after the other, every block of the first passed, and no block lies between.
  std::vector<bool> followed(file_count);  // by the next file, as some read shows
  for (std::size_t s = 0; s < reads.size(); ++s) {
    const auto& theirs = place[s];
    std::vector<bool> between(theirs.size());
    for (const Outside& o : plans[s].outside) {
      if (o.after >= 0) between[static_cast<std::size_t>(o.after)] = true;
    }
    for (std::size_t k = 0; k + 1 < theirs.size(); ++k) {
      if (theirs[k] >= 0 && theirs[k + 1] == theirs[k] + 1 && plans[s].copies[k].whole &&
          !between[k])
        followed[static_cast<std::size_t>(theirs[k])] = true;
    }
  }
  auto adjacent = [&](int low, int high) {
    if (low < 0 || high != low + 1 || high >= static_cast<int>(file_count)) return false;
    return static_cast<bool>(followed[static_cast<std::size_t>(low)]);
  };
  // Whether a file could hide among blocks that may cover at most `cover` places, beside the
  // `places` they are known to stand for: a damaged block may stand for two (it swallowed the
  // next one's sync mark), and a file needs two places at least, its header and its end block.
  auto room_for_a_file = [](std::size_t cover, std::size_t places) { return cover >= places + 2; };
  constexpr std::size_t UNBOUNDED = std::size_t{1} << 40;

  // Blocks of a copy that could not be placed are explained when every one that passed is a
  // block of the file, nothing among them hints at a lost header or end block, and no other
  // file can hide among them: they lie between blocks of the file placed from either end, or
  // they cannot cover the places the file has left and two more, or a read shows that the next
  // file follows right after this one. A copy in which every block passed is placed whole.
  std::vector<UnexplainedRun>& unexplained = lineup_->unexplained;
  for (std::size_t f = 0; f < file_count; ++f) {
    if (std::all_of(file_copies[f].begin(), file_copies[f].end(),
                    [](const Copy* copy) { return copy->whole; }))
      continue;
    const MergedFile file = this->file(f);
    for (const Copy* copy : file_copies[f]) {
      const std::size_t stop = copy->back_used ? copy->back : copy->blocks.size();
      if (stop <= copy->front) continue;
      bool explained = true;
      std::size_t cover = 0;
      for (std::size_t i = copy->front; i < stop && explained; ++i) {
        const ReadBlock& block = *copy->blocks[i];
        cover += copy->lost[i] ? UNBOUNDED : block.good ? 1 : 2;
        if (block.good) {
          explained = in_file(file, block);
        } else {
          explained = block.type != BLOCK_HEADER && (block.type != BLOCK_END || i == copy->last());
        }
      }
      if (explained && !copy->back_used && file.length_known()) {
        const std::size_t left = file.blocks.size() - copy->front;
        explained =
            !room_for_a_file(cover, left) || adjacent(static_cast<int>(f), static_cast<int>(f) + 1);
      }
      if (!explained) {
        std::vector<const ReadBlock*> blocks;
        for (std::size_t i = copy->front; i < stop; ++i) blocks.push_back(copy->blocks[i]);
        unexplained.push_back(run_of(copy->read, static_cast<int>(f), true, blocks));
      }
    }
  }

  // Blocks outside a read's files are explained when the merged tape holds files, between that
  // read's own neighbours of them, that this read did not identify, every block of them that
  // passed is a block of those files, and no other file can hide among them. Damaged blocks
  // alone are also explained where a read shows that nothing lies between the two neighbours.
  for (std::size_t r = 0; r < reads.size(); ++r) {
    const auto& own = place[r];
    for (const Outside& run : plans[r].outside) {
      const int low = run.after < 0 ? -1 : own[static_cast<std::size_t>(run.after)];
      const std::size_t next = static_cast<std::size_t>(run.after + 1);
      const int high = next < own.size() ? own[next] : static_cast<int>(file_count);
      // The candidates are placed one at a time, each block that passed marked once one of
      // them holds it.
      bool candidates = false;
      std::size_t places = 0;
      std::vector<char> held(run.blocks.size());
      for (int j = low + 1; j < high; ++j) {
        if (holds(static_cast<std::size_t>(j), static_cast<int>(r))) continue;
        const MergedFile file = this->file(static_cast<std::size_t>(j));
        candidates = true;
        places += file.length_known() ? file.blocks.size() : UNBOUNDED;
        for (std::size_t b = 0; b < run.blocks.size(); ++b) {
          if (!held[b] && run.blocks[b]->good) held[b] = in_file(file, *run.blocks[b]);
        }
      }
      std::size_t cover = run.lost ? UNBOUNDED : 0;
      bool good = false;
      bool explained = true;
      for (std::size_t b = 0; b < run.blocks.size(); ++b) {
        cover += run.blocks[b]->good ? 1 : 2;
        if (!run.blocks[b]->good) continue;
        good = true;
        explained = explained && held[b];
      }
      if (candidates) {
        explained = explained && !room_for_a_file(cover, places);
      } else {
        explained = !good && adjacent(low, high);
      }
      if (!explained) {
        unexplained.push_back(run_of(static_cast<int>(r), low, false, std::span(run.blocks)));
      }
    }
  }
  std::stable_sort(
      unexplained.begin(), unexplained.end(),
      [](const UnexplainedRun& a, const UnexplainedRun& b) { return a.after_file < b.after_file; });
  // The image holds each run once: a later read's run at the same place only when it brings a
  // block that passed and that no run written there has.
  std::unordered_multimap<std::string_view, const ReadBlock*> written_there;  // that passed
  bool any_written = false;
  for (std::size_t i = 0; i < unexplained.size(); ++i) {
    UnexplainedRun& run = unexplained[i];
    if (i == 0 || unexplained[i - 1].after_file != run.after_file) {
      written_there.clear();
      any_written = false;
    }
    bool brings_new = false;
    for (const ReadBlock& block : run.blocks) {
      if (!block.good) continue;
      const auto [from, to] = written_there.equal_range(bytes_of(block.data));
      brings_new = brings_new || std::none_of(from, to, [&](const auto& seen) {
                     return same_block(*seen.second, block);
                   });
    }
    run.written = brings_new || !any_written;
    if (!run.written) continue;
    any_written = true;
    for (const ReadBlock& block : run.blocks) {
      if (block.good) written_there.emplace(bytes_of(block.data), &block);
    }
  }

  // A read whose files no other read holds may be a read of another tape.
  for (std::size_t r = 0; r < reads.size(); ++r) {
    if (plans[r].copies.empty()) continue;
    const bool others_hold_files = std::any_of(plans.begin(), plans.end(), [&](const ReadPlan& p) {
      return &p != &plans[r] && !p.copies.empty();
    });
    const bool shared = std::any_of(place[r].begin(), place[r].end(), [&](int f) {
      return file_copies[static_cast<std::size_t>(f)].size() > 1;
    });
    if (others_hold_files && !shared) lineup_->unshared_reads.push_back(static_cast<int>(r));
  }
}

namespace {

// A block whose checksum is sure to fail, for a place that could not be recovered.
void lost_block(TapeEncoder& encoder, int type) {
  const int stored_type = type & 0xFF;
  encoder.idle_bits(BLOCK_LEAD_IN_BITS);
  encoder.byte(SYNC_MARK_FIRST).byte(SYNC_MARK_SECOND).byte(stored_type).byte(0);
  encoder.byte(block_checksum(stored_type, {}) ^ 0xFF);
}

void write_run(TapeEncoder& encoder, const UnexplainedRun& run) {
  for (const ReadBlock& block : run.blocks) {
    if (block.good) {
      encoder.block(block.type, block.data);
    } else {
      lost_block(encoder, block.type < 0 ? BLOCK_DATA : block.type);
    }
  }
}

// The image of `count` files, `file_at(f)` the f-th, and the runs `unexplained` (in the order
// of the file they follow).
template <typename FileAt>
bool encode_files(std::size_t count, const FileAt& file_at,
                  const std::vector<UnexplainedRun>& unexplained, const ImageSink& write_piece,
                  const FileVisitor& visit) {
  // The image goes out in pieces of about this size, each file whole in one.
  constexpr std::size_t PIECE = 512 * 1024;
  TapeEncoder encoder;
  std::size_t next_run = 0;
  auto runs_after = [&](int after) {
    for (; next_run < unexplained.size() && unexplained[next_run].after_file == after; ++next_run) {
      if (unexplained[next_run].written) write_run(encoder, unexplained[next_run]);
    }
  };
  auto flush = [&](std::size_t at_least) {
    if (encoder.image().size() < at_least) return true;
    const std::vector<std::uint8_t> piece = encoder.take();
    return write_piece(piece);
  };
  runs_after(-1);
  for (std::size_t f = 0; f < count; ++f) {
    const MergedFile& file = file_at(f);
    bool closed = false;
    bool last_failed = false;
    auto write = [&](const MergedBlock& block, int type, int lead_in) {
      if (block.passed()) {
        encoder.block(block.type, block.data, lead_in);
      } else {
        lost_block(encoder, type);
      }
      closed = block.passed() && block.type == BLOCK_END;
      last_failed = !block.passed();
    };
    for (std::size_t i = 0; i < file.blocks.size(); ++i) {
      const bool end = file.length_known() && i + 1 == file.blocks.size();
      write(file.blocks[i],
            i == 0 ? BLOCK_HEADER
            : end  ? BLOCK_END
                   : BLOCK_DATA,
            i == 0 ? HEADER_LEAD_IN_BITS : BLOCK_LEAD_IN_BITS);
    }
    if (!file.length_known()) {
      // An unknown number of blocks lies between what is placed from either end.
      lost_block(encoder, BLOCK_DATA);
      last_failed = true;
      for (std::size_t i = 0; i < file.tail.size(); ++i) {
        write(file.tail[i], i + 1 == file.tail.size() ? BLOCK_END : BLOCK_DATA, BLOCK_LEAD_IN_BITS);
      }
    }
    if (!closed) {
      // The end block was not recovered: a block that fails marks it, and an end block keeps
      // the next file from running into this one.
      if (!last_failed) lost_block(encoder, BLOCK_DATA);
      encoder.block(BLOCK_END, {});
    }
    runs_after(static_cast<int>(f));
    encoder.idle_bits(8);
    if (visit) visit(f, file);
    if (!flush(PIECE)) return false;
  }
  return flush(0);
}

}  // namespace

bool encode_merged(const MergeResult& result, const ImageSink& write) {
  return encode_files(result.files.size(),
                      [&](std::size_t f) -> const MergedFile& { return result.files[f]; },
                      result.unexplained, write, {});
}

bool encode_merged(const MergedTape& tape, const ImageSink& write, const FileVisitor& visit) {
  return encode_files(
      tape.file_count(), [&](std::size_t f) { return tape.file(f); }, tape.unexplained(), write,
      visit);
}

std::vector<std::uint8_t> encode_merged(const MergeResult& result) {
  std::vector<std::uint8_t> image;
  encode_merged(result, [&](std::span<const std::uint8_t> piece) {
    image.insert(image.end(), piece.begin(), piece.end());
    return true;
  });
  return image;
}

}  // namespace r38

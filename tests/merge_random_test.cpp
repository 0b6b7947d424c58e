// Merging random damaged reads of random tapes: whenever the merge calls the result intact,
// the merged image must hold exactly the tape's blocks, and no block any read got through its
// checksum may be missing from the image.
//
// Reads go wrong the way reads of a worn tape do: a block fails its checksum (now and then with
// its type byte misread), noise is read as a damaged block, a damaged block swallows the next
// one's sync mark (the next block is then not read at all: spliced out, or its time left as a
// silent gap), the read stops early, and a block passes its checksum on a reading that is not
// trusted, now and then with wrong bytes.
//
// R38_MERGE_CASES sets the number of tapes merged (default 400, a second or so); the seed is
// fixed, R38_MERGE_SEED changes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "decode/image_reader.h"
#include "decode/tape_decoder.h"
#include "extract/merge.h"
#include "support/run_program.h"
#include "support/tape_builder.h"

namespace r38 {
namespace {

using namespace test;

struct Block {
  int type;
  std::vector<std::uint8_t> data;
  bool operator<(const Block& other) const {
    return std::tie(type, data) < std::tie(other.type, other.data);
  }
  bool operator==(const Block& other) const = default;
};

class Cases {
 public:
  explicit Cases(std::uint64_t seed) : rng_(seed) {}

  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }

  std::vector<std::uint8_t> bytes(std::size_t count) {
    std::vector<std::uint8_t> data(count);
    // Now and then every byte alike, so that data blocks repeat and cannot be told apart.
    const bool same = chance(0.15);
    const auto fill = static_cast<std::uint8_t>(between(0, 255));
    for (auto& b : data) b = same ? fill : static_cast<std::uint8_t>(between(0, 255));
    return data;
  }

  std::vector<TapeFile> tape() {
    std::vector<TapeFile> files;
    const int count = between(1, 3);
    for (int k = 0; k < count; ++k) {
      const std::string name = chance(0.8) ? "F" + std::to_string(k) : "SAME";
      static const std::size_t sizes[] = {0, 10, 255, 300, 600, 900, 2000};
      const std::size_t size = sizes[between(0, 6)];
      switch (between(0, 2)) {
        case 0:
          files.push_back(data_file(name, bytes(size)));
          break;
        case 1:
          files.push_back(basic_file(name, std::string(size, 'x')));
          files.back().data = bytes(size);
          break;
        default:
          files.push_back(machine_file(name, bytes(size), 0x8000, 0x8010));
          break;
      }
    }
    return files;
  }

  // One read of the tape's blocks. `uncertain` receives, for each block of the read in order,
  // whether its reading is not to be trusted; `heard` is set for each block of the tape the read
  // holds, good or damaged.
  std::vector<std::uint8_t> read(const std::vector<Block>& blocks, std::vector<bool>& uncertain,
                                 std::vector<bool>& heard) {
    heard.resize(blocks.size());
    TapeBuilder tape;
    const std::size_t cut =
        chance(0.7) ? blocks.size()
                    : static_cast<std::size_t>(between(1, static_cast<int>(blocks.size())));
    bool swallowed = false;
    for (std::size_t i = 0; i < cut; ++i) {
      const Block& block = blocks[i];
      const int lead_in = block.type == BLOCK_HEADER ? HEADER_LEAD_IN_BITS : BLOCK_LEAD_IN_BITS;
      if (chance(0.05)) {
        const std::vector<std::uint8_t> noise = {'n', 'o', 'i', 's', 'e'};
        tape.block_with_checksum(BLOCK_DATA, noise, block_checksum(BLOCK_DATA, noise) ^ 0x21);
        uncertain.push_back(false);
      }
      heard[i] = !swallowed;
      if (swallowed) {
        swallowed = false;
        // Not heard at all; a recording keeps the time it took.
        if (chance(0.5)) tape.idle_bits(lead_in + 11 * (5 + static_cast<int>(block.data.size())));
      } else if (chance(0.15)) {
        const int type = chance(0.1) ? between(0, 255) : block.type;
        tape.idle_bits(lead_in - BLOCK_LEAD_IN_BITS);
        tape.block_with_checksum(type, block.data, block_checksum(type, block.data) ^ 0x5A);
        uncertain.push_back(false);
        swallowed = chance(0.3);
      } else if (chance(0.05)) {
        // Passed on a doubtful reading; in a few of them the bytes are wrong.
        std::vector<std::uint8_t> data = block.data;
        if (!data.empty() && chance(0.5))
          data[static_cast<std::size_t>(between(0, static_cast<int>(data.size()) - 1))] ^= 0x10;
        tape.block(block.type, data, lead_in);
        uncertain.push_back(true);
      } else {
        tape.block(block.type, block.data, lead_in);
        uncertain.push_back(false);
      }
      if (block.type == BLOCK_END) tape.idle_bits(8);
    }
    return tape.bytes();
  }

 private:
  std::mt19937_64 rng_;
};

std::vector<Block> blocks_of(const std::vector<TapeFile>& files) {
  std::vector<Block> blocks;
  for (const TapeFile& file : files) {
    const auto header = header_block_data(file);
    blocks.push_back({BLOCK_HEADER, {header.begin(), header.end()}});
    for (auto& data : file_data_blocks(file)) blocks.push_back({BLOCK_DATA, data});
    blocks.push_back({BLOCK_END, {}});
  }
  return blocks;
}

ReadTape read_image(const std::vector<std::uint8_t>& image) {
  ImageReader reader(image.data() + IMAGE_DATA_OFFSET, image.size() - IMAGE_DATA_OFFSET);
  TapeDecoder decoder(reader, PHASE_NORMAL);
  return read_tape_blocks(decoder);
}

std::vector<Block> passed_blocks(const std::vector<std::uint8_t>& image) {
  std::vector<Block> blocks;
  for (const ReadBlock& block : read_image(image).blocks) {
    if (block.good) blocks.push_back({block.type, block.data});
  }
  return blocks;
}

// A file of which no read holds a single block, good or damaged, cannot be missed by anyone.
bool every_file_heard(const std::vector<Block>& truth, const std::vector<bool>& heard) {
  bool file_heard = false;
  for (std::size_t i = 0; i < truth.size(); ++i) {
    file_heard = file_heard || heard[i];
    if (truth[i].type == BLOCK_END) {
      if (!file_heard) return false;
      file_heard = false;
    }
  }
  return true;
}

std::uint64_t from_environment(const char* name, std::uint64_t otherwise) {
  const char* value = std::getenv(name);
  return value ? std::strtoull(value, nullptr, 10) : otherwise;
}

TEST(MergeRandomReads, AnIntactMergeHoldsExactlyTheTapesBlocksAndNoPassedBlockIsDropped) {
  const std::uint64_t count = from_environment("R38_MERGE_CASES", 400);
  Cases cases(from_environment("R38_MERGE_SEED", 1));
  std::uint64_t intact = 0;
  std::uint64_t wrong = 0;
  std::uint64_t dropped = 0;
  for (std::uint64_t c = 0; c < count; ++c) {
    const std::vector<TapeFile> files = cases.tape();
    const std::vector<Block> truth = blocks_of(files);
    std::vector<ReadTape> reads;
    const int read_count = cases.between(1, 3);
    std::vector<bool> heard(truth.size());
    for (int r = 0; r < read_count; ++r) {
      std::vector<bool> uncertain;
      std::vector<bool> heard_here;
      reads.push_back(read_image(cases.read(truth, uncertain, heard_here)));
      for (std::size_t i = 0; i < truth.size(); ++i) heard[i] = heard[i] || heard_here[i];
      ASSERT_EQ(reads.back().blocks.size(), uncertain.size());
      for (std::size_t i = 0; i < uncertain.size(); ++i) {
        reads.back().blocks[i].uncertain = reads.back().blocks[i].good && uncertain[i];
      }
    }
    const MergeResult result = merge_reads(reads);
    const std::vector<std::uint8_t> image = encode_merged(result);
    const std::vector<Block> merged = passed_blocks(image);
    if (result.intact() && every_file_heard(truth, heard)) {
      ++intact;
      if (merged != truth || read_image(image).damaged_blocks() != 0) {
        ++wrong;
        ADD_FAILURE() << "case " << c << ": called intact, but the image is not the tape's";
        if (std::getenv("R38_MERGE_SHOW")) {
          for (const TapeFile& f : files)
            std::printf("file type %d size %zu\n", f.file_type, f.data.size());
          for (std::size_t r = 0; r < reads.size(); ++r) {
            std::printf("read %zu:", r);
            for (const ReadBlock& b : reads[r].blocks) {
              int at = -1;
              for (std::size_t t = 0; t < truth.size(); ++t)
                if (truth[t].type == b.type && truth[t].data == b.data) {
                  at = static_cast<int>(t);
                  break;
                }
              std::printf(" %s%s%d(t%d)", b.good ? "" : "D", b.uncertain ? "U" : "", at, b.type);
            }
            std::printf("\n");
          }
          std::printf("truth %zu blocks, merged %zu\n", truth.size(), merged.size());
        }
      }
    }
    // Every block that passed in some read is in the image, unless reads disagree on it.
    const bool disputed = std::any_of(result.files.begin(), result.files.end(),
                                      [](const MergedFile& f) { return f.conflicts() > 0; });
    const std::set<Block> kept(merged.begin(), merged.end());
    for (const ReadTape& read : reads) {
      for (const ReadBlock& block : read.blocks) {
        if (block.good && !disputed && !kept.contains({block.type, block.data})) {
          ++dropped;
          ADD_FAILURE() << "case " << c << ": a block that passed is missing from the image";
        }
      }
    }
  }
  std::printf("%llu merges, %llu intact, %llu of them wrong, %llu passed blocks dropped\n",
              static_cast<unsigned long long>(count), static_cast<unsigned long long>(intact),
              static_cast<unsigned long long>(wrong), static_cast<unsigned long long>(dropped));
  // Enough of them come out intact for the check to mean something.
  EXPECT_GT(intact * 10, count);
}

// The same through the real executable, for a few tapes: its status says intact exactly when
// the library does, its image is the library's, and the files r38 extract writes from it are
// the tape's.
TEST(MergeRandomReads, TheCommandAgreesWithTheLibrary) {
  Cases cases(7);
  int intact = 0;
  for (int c = 0; c < 12; ++c) {
    const TempDir dir;
    const std::vector<TapeFile> files = cases.tape();
    const std::vector<Block> truth = blocks_of(files);
    std::vector<ReadTape> reads;
    std::vector<std::string> args = {"merge", "-q"};
    std::vector<bool> heard(truth.size());
    for (int r = 0; r < 2; ++r) {
      std::vector<bool> uncertain;
      std::vector<bool> heard_here;
      const std::string name = "read" + std::to_string(r) + ".r38";
      write_file(dir / name, cases.read(truth, uncertain, heard_here));
      for (std::size_t i = 0; i < truth.size(); ++i) heard[i] = heard[i] || heard_here[i];
      reads.push_back(read_image(read_file(dir / name)));
      args.push_back(name);
    }
    args.insert(args.end(), {"-o", "out.r38"});
    const MergeResult result = merge_reads(reads);
    const RunResult run = run_r38(args, dir.path());
    EXPECT_EQ(run.status, result.intact() ? 0 : 1) << run.out << run.err;
    EXPECT_EQ(read_file(dir / "out.r38"), encode_merged(result));
    if (!result.intact() || !every_file_heard(truth, heard)) continue;
    ++intact;
    TapeBuilder tape;
    for (const TapeFile& file : files) tape.file(file);
    write_file(dir / "truth.r38", tape.bytes());
    for (const char* image : {"out.r38", "truth.r38"}) {
      std::filesystem::create_directory(dir / (std::string(image) + ".d"));
      EXPECT_EQ(
          run_r38({"extract", "-q", "-C", std::string(image) + ".d", image}, dir.path()).status, 0);
    }
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> got, want;
    for (auto [list, folder] : {std::pair{&got, "out.r38.d"}, std::pair{&want, "truth.r38.d"}}) {
      for (const auto& entry : std::filesystem::directory_iterator(dir / folder))
        list->emplace_back(entry.path().filename().string(), read_file(entry.path()));
      std::sort(list->begin(), list->end());
    }
    EXPECT_EQ(got, want) << "case " << c;
  }
  EXPECT_GT(intact, 0);
}

}  // namespace
}  // namespace r38

// r38 merge: several reads of one tape, each damaged somewhere else, to one clean image; what
// stays lost or disputed is reported and keeps the status at 1.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "audio/exporter.h"
#include "audio/recording.h"
#include "decode/image_reader.h"
#include "decode/tape_decoder.h"
#include "extract/merge.h"
#include "support/run_program.h"
#include "support/tape_builder.h"

namespace r38 {
namespace {

using namespace test;

// Files of the tape by their number in tape order, with their blocks: 0 the header, then data
// blocks, the last one the end block.
enum { HELLO, SCORES, GAME };

std::vector<TapeFile> tape_files() {
  return {basic_file("HELLO", "10 PRINT \"HI\"\r\n"),                    // blocks 0-2
          data_file("SCORES", pattern_bytes(700, 3)),                    // blocks 0-4
          machine_file("GAME", pattern_bytes(600, 4), 0xC000, 0xC010)};  // blocks 0-4
}

using Place = std::pair<int, int>;  // file, block index

// How one read of the tape went wrong.
struct Spoil {
  std::set<Place> damaged = {};               // failed their checksum
  std::map<Place, std::size_t> garbled = {};  // failed their checksum: this data byte read wrong
  std::set<Place> vanished = {};              // not there at all
  std::map<Place, std::vector<std::uint8_t>> other = {};  // passed, with other bytes
  std::set<Place> noise = {};       // noise read as a damaged block comes before them
  std::optional<Place> cut = {};    // the read ends before this block
  std::vector<TapeFile> tape = {};  // a read of another tape than the one merged
};

std::vector<std::uint8_t> read_of(const Spoil& spoil,
                                  const std::vector<TapeFile>& files = tape_files()) {
  TapeBuilder tape;
  for (int f = 0; f < static_cast<int>(files.size()); ++f) {
    std::vector<std::pair<int, std::vector<std::uint8_t>>> blocks;
    const auto header = header_block_data(files[f]);
    blocks.push_back({BLOCK_HEADER, {header.begin(), header.end()}});
    for (auto& data : file_data_blocks(files[f])) blocks.push_back({BLOCK_DATA, data});
    blocks.push_back({BLOCK_END, {}});
    for (int i = 0; i < static_cast<int>(blocks.size()); ++i) {
      auto [type, data] = blocks[i];
      const Place place{f, i};
      if (spoil.cut && place >= *spoil.cut) return tape.bytes();
      if (spoil.noise.contains(place)) {
        const std::vector<std::uint8_t> noise = {'n', 'o', 'i', 's', 'e'};
        tape.block_with_checksum(BLOCK_DATA, noise, block_checksum(BLOCK_DATA, noise) ^ 0x21);
      }
      if (spoil.vanished.contains(place)) continue;
      if (spoil.other.contains(place)) data = spoil.other.at(place);
      if (spoil.damaged.contains(place)) {
        if (i == 0) tape.idle_bits(HEADER_LEAD_IN_BITS - BLOCK_LEAD_IN_BITS);
        tape.block_with_checksum(type, data, block_checksum(type, data) ^ 0x5A);
      } else if (spoil.garbled.contains(place)) {
        std::vector<std::uint8_t> read = data;
        read.at(spoil.garbled.at(place)) ^= 0x24;
        tape.block_with_checksum(type, read, block_checksum(type, data));
      } else {
        tape.block(type, data, i == 0 ? HEADER_LEAD_IN_BITS : BLOCK_LEAD_IN_BITS);
      }
    }
    tape.idle_bits(8);
  }
  return tape.bytes();
}

// Runs r38dec on the merged image out.r38 in `dir` and checks every file it writes against the
// tape's files.
void expect_files_exact(const TempDir& dir) {
  std::filesystem::create_directory(dir / "decoded");
  const RunResult r = run_r38dec({"../out.r38"}, dir / "decoded");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("Check sum error"), std::string::npos) << r.out;
  const auto files = tape_files();
  EXPECT_EQ(read_file(dir / "decoded" / "HELLO.BAS"), files[HELLO].data);
  EXPECT_EQ(read_file(dir / "decoded" / "SCORES.TXT"), files[SCORES].data);
  EXPECT_EQ(read_file(dir / "decoded" / "GAME.BIN"), files[GAME].data);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "decoded"), {}), 3);
}

RunResult merge(const TempDir& dir, const std::vector<Spoil>& spoils,
                std::vector<std::string> options = {},
                const std::vector<TapeFile>& files = tape_files()) {
  options.insert(options.begin(), "merge");
  for (std::size_t r = 0; r < spoils.size(); ++r) {
    const std::string name = "read" + std::to_string(r + 1) + ".r38";
    write_file(dir / name, read_of(spoils[r], spoils[r].tape.empty() ? files : spoils[r].tape));
    options.push_back(name);
  }
  options.insert(options.end(), {"-o", "out.r38"});
  return run_r38(options, dir.path());
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(R38Merge, ReadsThatAreEachIncompleteMakeTogetherTheWholeTape) {
  const TempDir dir;
  // The first read loses a header too, so that its blocks of that file belong to no file of
  // its own and are not used.
  const std::vector<Spoil> spoils = {{.damaged = {{HELLO, 0}, {SCORES, 2}, {GAME, 2}}},
                                     {.damaged = {{SCORES, 3}, {GAME, 4}}},
                                     {.damaged = {{GAME, 1}, {HELLO, 2}}}};
  const RunResult r = merge(dir, spoils);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "read 1: read1.r38 (image, phase normal): 2 files, 10 good blocks, 3 damaged\n"
            "read 2: read2.r38 (image, phase normal): 3 files, 11 good blocks, 2 damaged\n"
            "read 3: read3.r38 (image, phase normal): 3 files, 11 good blocks, 2 damaged\n"
            "\"HELLO\"  BASIC ASCII: 3 blocks: intact\n"
            "  from read 2: 0-2\n"
            "\"SCORES\"  data: 5 blocks: intact\n"
            "  from read 1: 0-1 3-4\n"
            "  from read 2: 2\n"
            "\"GAME\"  machine: 5 blocks (from its preamble: 600 bytes): intact\n"
            "  from read 1: 0-1 3-4\n"
            "  from read 2: 2\n"
            "3 files (3 intact), 0 blocks lost, 0 uncertain, 0 conflicts, written to out.r38\n");
  for (const char* read : {"read1.r38", "read2.r38", "read3.r38"}) {
    EXPECT_EQ(run_r38({"list", read}, dir.path()).status, 1) << read << " is whole by itself";
  }
  // Standard cells and lead-ins throughout: the very image the tape's files make.
  EXPECT_EQ(read_file(dir / "out.r38"), read_of({}));
  expect_files_exact(dir);
}

// Saving a program twice under the same name leaves two files with the same header on the tape:
// they are told apart by their order and by their blocks, also where a read lost the header of
// the first save.
TEST(R38Merge, RepeatedSavesUnderOneHeaderStayApart) {
  const TempDir dir;
  const std::vector<TapeFile> files = {data_file("LOG", pattern_bytes(300, 5)),
                                       data_file("LOG", pattern_bytes(300, 6))};
  write_file(dir / "read1.r38", read_of({.damaged = {{0, 1}}}, files));
  write_file(dir / "read2.r38", read_of({.damaged = {{1, 2}}}, files));
  const RunResult r = run_r38({"merge", "read1.r38", "read2.r38", "-o", "out.r38"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out,
                       "\"LOG\"  data: 4 blocks: intact\n"
                       "  from read 1: 0 2-3\n"
                       "  from read 2: 1\n"
                       "\"LOG\"  data  (save 2): 4 blocks: intact\n"
                       "  from read 1: 0-3\n"))
      << r.out;
  EXPECT_EQ(read_file(dir / "out.r38"), read_of({}, files));

  // A read that lost the first save's header has no first save of its own: its save of the
  // second content goes with the second save of the other read.
  const std::vector<TapeFile> saves = {data_file("SCORES", std::vector<std::uint8_t>(300, '1')),
                                       data_file("SCORES", std::vector<std::uint8_t>(600, '2'))};
  write_file(dir / "bad.r38", read_of({.damaged = {{0, 0}}}, saves));
  write_file(dir / "good.r38", read_of({}, saves));
  const RunResult both = run_r38({"merge", "bad.r38", "good.r38", "-o", "saves.r38"}, dir.path());
  EXPECT_EQ(both.status, 0) << both.out << both.err;
  EXPECT_EQ(read_file(dir / "saves.r38"), read_of({}, saves));
}

TEST(R38Merge, RecordingsOfTheTapeMergeAsImagesDo) {
  const TempDir dir;
  const std::vector<Spoil> spoils = {{.damaged = {{SCORES, 3}}}, {.damaged = {{GAME, 1}}}};
  for (std::size_t r = 0; r < spoils.size(); ++r) {
    audio::RecordingWriter writer;
    ASSERT_EQ(writer.open((dir / ("read" + std::to_string(r + 1) + ".wav")).string(), 44100,
                          audio::SampleType::PCM_16),
              "");
    ASSERT_EQ(
        audio::export_image(read_of(spoils[r]), {},
                            [&](std::span<const float> chunk) { return writer.write(chunk); }),
        "");
    ASSERT_EQ(writer.close(), "");
  }
  const RunResult r = run_r38({"merge", "read1.wav", "read2.wav", "-o", "out.r38"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out,
                       "read 1: read1.wav (recording, phase normal): 3 files, 12 good "
                       "blocks, 1 damaged\n"))
      << r.out;
  EXPECT_TRUE(contains(r.out,
                       "\"SCORES\"  data: 5 blocks: intact\n"
                       "  from read 1: 0-2 4\n"
                       "  from read 2: 3\n"))
      << r.out;
  expect_files_exact(dir);
}

// What cannot be recovered, or cannot be placed with certainty, each time with what the report
// says and what the merged image shows a reader: a block that fails its checksum where a block
// is lost or disputed, the blocks no file explains as stray blocks, and every file any read saw.
// A read is out of step after a damaged block that swallowed the next one or after noise read as
// a block, even where two such reads agree on a wrong length.
TEST(R38Merge, LostAndDoubtfulBlocksAreReportedAndMarkedInTheImage) {
  const auto letters = [](int count) {
    std::vector<std::uint8_t> data;
    for (int i = 0; i < count; ++i)
      data.insert(data.end(), 255, static_cast<std::uint8_t>('A' + i));
    return data;
  };
  const std::vector<TapeFile> four = {data_file("DATA", letters(4))};  // H A B C D E
  const std::vector<TapeFile> two = {data_file("DATA", letters(2))};   // H A B E
  const std::vector<TapeFile> other = {data_file("OTHER", letters(2))};
  const std::vector<TapeFile> hidden = {data_file("A", pattern_bytes(100, 1)),
                                        data_file("B", pattern_bytes(300, 2))};
  const std::vector<TapeFile> code = {
      machine_file("CODE", pattern_bytes(2000, 3), 0x8000, 0x8010)};  // 8 data blocks: the end at 9
  struct Case {
    const char* name;
    std::vector<TapeFile> files;
    std::vector<Spoil> spoils;
    int status;
    std::vector<std::string> report;   // lines the report must hold
    int checksum_errors;               // in the merged image, as r38 list counts them
    std::map<std::string, int> sizes;  // of the merged image's files, by name
    int stray_blocks = 0;
  };
  const std::vector<std::uint8_t> other_bytes = pattern_bytes(255, 9);
  const std::map<std::string, int> whole_tape = {{"HELLO", 15}, {"SCORES", 700}, {"GAME", 600}};
  const std::vector<Case> cases = {
      {"damaged in every read: after it, neither read's place is certain",
       tape_files(),
       {{.damaged = {{SCORES, 2}}}, {.damaged = {{SCORES, 2}, {GAME, 1}}}},
       1,
       {"\"SCORES\"  data: length unknown: 2 blocks from the header on, 2 counted back from the "
        "end block, 1 lost: incomplete\n  from read 1: 0-1\n  blocks after 1 lost: how many lie "
        "there is not certain\n  from read 1: end-1 to end\n",
        "3 files (2 intact), 1 block lost, 0 uncertain, 0 conflicts"},
       1,
       {{"HELLO", 15}, {"SCORES", 445}, {"GAME", 600}}},
      {"passed in two reads with different bytes",
       tape_files(),
       {{.other = {{{SCORES, 2}, other_bytes}}}, {}},
       1,
       {"\"SCORES\"  data: 5 blocks, 1 lost: incomplete\n  from read 1: 0-1 3-4\n  block 2 "
        "conflict: passed with different bytes in read 1, 2\n",
        "3 files (2 intact), 1 block lost, 0 uncertain, 1 conflict"},
       1,
       {{"HELLO", 15}, {"SCORES", 445}, {"GAME", 600}}},
      {"a read that swallowed a block is placed from its end block back, by a whole read's length",
       tape_files(),
       {{.damaged = {{GAME, 2}}}, {.damaged = {{SCORES, 1}}, .vanished = {{SCORES, 2}}}},
       0,
       {"\"SCORES\"  data: 5 blocks: intact\n  from read 1: 0-4\n",
        "\"GAME\"  machine: 5 blocks: intact\n  from read 1: 0-1 3-4\n  from read 2: 2\n"},
       0,
       whole_tape},
      {"reads that disagree on a file's length, none of them whole",
       tape_files(),
       {{.damaged = {{SCORES, 1}}, .vanished = {{SCORES, 2}}}, {.damaged = {{SCORES, 3}}}},
       1,
       {"\"SCORES\"  data: length unknown: 3 blocks from the header on, 2 counted back from the "
        "end block, 1 lost: incomplete\n"},
       1,
       {{"HELLO", 15}, {"SCORES", 700}, {"GAME", 600}}},
      {"a header lost in every read: its blocks are kept as stray blocks",
       tape_files(),
       {{.damaged = {{HELLO, 0}}}, {.damaged = {{HELLO, 0}}}},
       1,
       {"read 1: 2 good and 1 damaged blocks from offset 2068 before the first file belong to no "
        "file any read identified; written to the image there\n",
        "read 2: 2 good and 1 damaged blocks from offset 2068 before the first file belong to no "
        "file any read identified\n"},
       1,
       {{"SCORES", 700}, {"GAME", 600}},
       2},
      {"an end block lost in every read: the preamble still counts the blocks",
       tape_files(),
       {{.damaged = {{GAME, 4}}}, {.damaged = {{GAME, 4}}}},
       1,
       {"\"GAME\"  machine: 5 blocks (from its preamble: 600 bytes), 1 lost: incomplete\n  from "
        "read 1: 0-3\n  block 4 lost: damaged in read 1 at offset 104604, read 2 at offset "
        "104604\n"},
       1,
       whole_tape},
      {"each read swallowed a different block: their ends agree, the middle is not certain",
       four,
       {{.damaged = {{0, 2}}, .vanished = {{0, 3}}}, {.damaged = {{0, 1}}, .vanished = {{0, 2}}}},
       1,
       {"\"DATA\"  data: length unknown: 2 blocks from the header on, 3 counted back from the end "
        "block, 1 lost: incomplete\n"},
       1,
       {{"DATA", 765}}},
      {"noise read as a block in a read that also lost its end",
       two,
       {{.damaged = {{0, 2}}}, {.damaged = {{0, 2}}, .noise = {{0, 1}}, .cut = {{0, 3}}}},
       1,
       {"\"DATA\"  data: length unknown: 2 blocks from the header on, 1 counted back from the end "
        "block, 1 lost: incomplete\n"},
       1,
       {{"DATA", 255}}},
      {"the good blocks of a file whose header one read lost stay in the image",
       hidden,
       {{.damaged = {{0, 2}, {1, 0}}}, {.tape = {hidden[0]}}},
       1,
       {"\"A\"  data: 3 blocks: intact\n", "3 good and 2 damaged blocks from offset ",
        "within \"A\"  data could not be placed in it; written to the image there\n"},
       2,
       {{"A", 100}},
       3},
      {"reads of two tapes",
       four,
       {{}, {.tape = other}},
       1,
       {"read 1 shares no file with the other reads: is it a read of another tape?\n"},
       0,
       {{"DATA", 1020}, {"OTHER", 510}}},
      {"swallowed blocks in two reads that agree on a wrong length; the preamble says where the "
       "end block lies",
       code,
       {{.damaged = {{0, 1}, {0, 3}, {0, 5}, {0, 7}}, .vanished = {{0, 2}, {0, 4}, {0, 6}, {0, 8}}},
        {.damaged = {{0, 1}, {0, 3}, {0, 5}, {0, 7}}, .vanished = {{0, 2}, {0, 4}, {0, 6}, {0, 8}}},
        {.damaged = {{0, 7}}}},
       1,
       {"\"CODE\"  machine: 10 blocks (from its preamble: 2000 bytes), 1 lost: incomplete\n  from "
        "read 1: 0 9\n  from read 3: 1-6 8\n  block 7 lost: damaged in read 3 at offset "},
       1,
       {{"CODE", 1750}}},
      {"with the preamble's length, a read that lost a block is placed from its end block back",
       code,
       {{.damaged = {{0, 5}}}, {.damaged = {{0, 6}}, .vanished = {{0, 7}}}},
       0,
       {"\"CODE\"  machine: 10 blocks (from its preamble: 2000 bytes): intact\n  from read 1: 0-4 "
        "6-9\n  from read 2: 5\n"},
       0,
       {{"CODE", 2000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const RunResult r = merge(dir, c.spoils, {}, c.files);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const std::string& line : c.report) EXPECT_TRUE(contains(r.out, line)) << r.out;
    const RunResult listed = run_r38({"list", "--json", "out.r38"}, dir.path());
    const auto doc = nlohmann::json::parse(listed.out);
    EXPECT_EQ(doc["totals"]["checksum_errors"], c.checksum_errors) << listed.out;
    EXPECT_EQ(doc["totals"]["stray_blocks"], c.stray_blocks) << listed.out;
    std::map<std::string, int> sizes;
    for (const auto& file : doc["files"]) sizes[file["name"]] = file["size"];
    EXPECT_EQ(sizes, c.sizes) << listed.out;
    if (c.status == 0) {
      EXPECT_EQ(read_file(dir / "out.r38"), read_of({}, c.files));
    }
  }
}

// A block that passed its checksum on a reading that is not trusted counts as good only where
// a second read has the same bytes there; alone, it is written as read and keeps the file from
// being intact.
TEST(R38Merge, AnUncertainBlockNeedsASecondReadWithTheSameBytes) {
  const auto read = [](const Spoil& spoil, const std::set<Place>& uncertain) {
    const std::vector<std::uint8_t> image = read_of(spoil);
    ImageReader reader(image.data() + IMAGE_DATA_OFFSET, image.size() - IMAGE_DATA_OFFSET);
    TapeDecoder decoder(reader, PHASE_NORMAL);
    ReadTape tape = read_tape_blocks(decoder);
    // Blocks in tape order: HELLO 0-2, SCORES 0-4, GAME 0-4.
    const int first[] = {0, 3, 8};
    for (const auto& [file, index] : uncertain)
      tape.blocks[static_cast<std::size_t>(first[file] + index)].uncertain = true;
    return tape;
  };
  const std::vector<std::uint8_t> other_bytes = pattern_bytes(255, 9);
  struct Case {
    const char* name;
    std::vector<ReadTape> reads;
    MergedStatus status;  // of SCORES block 2
  };
  const std::vector<Case> cases = {
      {"in one read only", {read({}, {{SCORES, 2}})}, MergedStatus::UNCERTAIN},
      {"the other read lost it",
       {read({}, {{SCORES, 2}}), read({.damaged = {{SCORES, 2}}}, {})},
       MergedStatus::UNCERTAIN},
      {"the other read has it good", {read({}, {{SCORES, 2}}), read({}, {})}, MergedStatus::GOOD},
      {"both readings doubtful, byte for byte alike",
       {read({}, {{SCORES, 2}}), read({}, {{SCORES, 2}})},
       MergedStatus::GOOD},
      {"the other read has other bytes there",
       {read({.other = {{{SCORES, 2}, other_bytes}}}, {{SCORES, 2}}), read({}, {})},
       MergedStatus::CONFLICT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MergeResult result = merge_reads(c.reads);
    ASSERT_EQ(result.files.size(), 3u);
    const MergedFile& scores = result.files[SCORES];
    EXPECT_EQ(scores.blocks[2].status, c.status);
    EXPECT_EQ(scores.intact(), c.status == MergedStatus::GOOD);
    EXPECT_EQ(scores.complete(), c.status != MergedStatus::CONFLICT);
    EXPECT_EQ(result.intact(), c.status == MergedStatus::GOOD);
    // Kept as read where nothing contradicts it.
    const bool kept = c.status != MergedStatus::CONFLICT;
    EXPECT_EQ(encode_merged(result) == read_of({}), kept);
  }
}

// Where every read damaged a block, each in other bytes, the copies together make it whole: it
// is written so, but reported as combined, and it keeps the status at 1.
TEST(R38Merge, DamagedCopiesCombineIntoTheBlock) {
  const TempDir dir;
  const std::vector<Spoil> spoils = {{.garbled = {{{GAME, 2}, 10}}},
                                     {.garbled = {{{GAME, 2}, 100}}},
                                     {.garbled = {{{GAME, 2}, 200}}}};
  const RunResult r = merge(dir, spoils, {"-v"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.out,
                       "\"GAME\"  machine: 5 blocks (from its preamble: 600 bytes), 1 combined: "
                       "uncertain\n"
                       "  from read 1: 0-1 3-4\n"
                       "  block 2 combined from its damaged copies (read 1 at offset 79444, read "
                       "2 at offset 79444, read 3 at offset 79444): each byte as most of them "
                       "read it; only its 8-bit checksum vouches for it\n"))
      << r.out;
  EXPECT_TRUE(contains(r.out,
                       "3 files (2 intact), 0 blocks lost, 0 uncertain, 1 combined, 0 "
                       "conflicts, written to out.r38\n"))
      << r.out;
  EXPECT_EQ(read_file(dir / "out.r38"), read_of({}));
  expect_files_exact(dir);

  const RunResult json = merge(dir, spoils, {"--json"});
  EXPECT_EQ(json.status, 1) << json.err;
  const auto doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["files"][GAME]["state"], "uncertain");
  EXPECT_EQ(doc["files"][GAME]["combined_blocks"], 1);
  EXPECT_EQ(doc["files"][GAME]["blocks"][2]["status"], "combined");
  EXPECT_EQ(doc["files"][GAME]["blocks"][2]["read"], nullptr);
  EXPECT_EQ(doc["files"][GAME]["blocks"][2]["combined_from"], nlohmann::json::parse("[1, 2, 3]"));
  EXPECT_EQ(doc["files"][GAME]["blocks"][2]["combined_by"], "majority");
  EXPECT_EQ(doc["totals"]["combined_blocks"], 1);
}

TEST(R38Merge, JsonNamesWhereEachBlockCameFrom) {
  const TempDir dir;
  const RunResult r =
      merge(dir, {{.damaged = {{SCORES, 2}}}, {.other = {{{GAME, 1}, pattern_bytes(255, 9)}}}},
            {"--json"});
  EXPECT_EQ(r.status, 1) << r.err;
  // Written a piece at a time, laid out as one document.
  EXPECT_EQ(r.out, nlohmann::ordered_json::parse(r.out).dump(2) + "\n");
  const auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["version"], 2);
  EXPECT_EQ(doc["output"], "out.r38");
  ASSERT_EQ(doc["reads"].size(), 2u);
  EXPECT_EQ(doc["reads"][1]["path"], "read2.r38");
  EXPECT_EQ(doc["reads"][0]["damaged_blocks"], 1);
  ASSERT_EQ(doc["files"].size(), 3u);
  const auto& scores = doc["files"][SCORES];
  EXPECT_EQ(scores["name"], "SCORES");
  EXPECT_EQ(scores["output_name"], "SCORES.TXT");
  EXPECT_EQ(scores["status"], "complete");
  EXPECT_EQ(scores["intact"], true);
  EXPECT_EQ(scores["state"], "intact");
  EXPECT_EQ(scores["length_from"], "whole read");
  EXPECT_EQ(scores["blocks"][2], nlohmann::json::parse(R"({"index": 2, "status": "good",
      "read": 2, "good_in": [2], "damaged_in": [1],
      "damaged_at": [{"read": 1, "offset": 26500}]})"));
  const auto& game = doc["files"][GAME];
  EXPECT_EQ(game["status"], "conflict");
  EXPECT_EQ(game["intact"], false);
  EXPECT_EQ(game["state"], "incomplete");
  EXPECT_EQ(game["blocks"][1]["status"], "conflict");
  EXPECT_EQ(game["blocks"][1]["read"], nullptr);
  EXPECT_EQ(game["blocks"][1]["variant"], nlohmann::json::parse("[0, 1]"));
  EXPECT_EQ(doc["totals"], nlohmann::json::parse(R"({"files": 3, "complete": 2, "blocks": 13,
      "lost_blocks": 1, "conflicts": 1, "unplaced_runs": 0, "intact": 2,
      "uncertain_blocks": 0, "combined_blocks": 0})"));
}

// The report is made file by file as the image is written and shown once the image is whole:
// where no temporary file can be made it is kept in memory, the same to the byte, and nothing of
// it is shown when the image cannot be written.
TEST(R38Merge, TheReportFollowsTheWholeImage) {
  const TempDir dir;
  const std::vector<Spoil> reads = {{.damaged = {{SCORES, 2}}}, {.noise = {{GAME, 3}}}};
  for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"--json"}}) {
    const RunResult kept_aside = merge(dir, reads, options);
    const std::vector<std::uint8_t> image = read_file(dir / "out.r38");
    EXPECT_TRUE(contains(kept_aside.out, "SCORES")) << kept_aside.out;
    // $TMPDIR names no directory for the run alone.
    std::vector<std::string> args = {"TMPDIR=no-such-directory", R38_PATH, "merge"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"read1.r38", "read2.r38", "-o", "out.r38"});
    const RunResult in_memory = run_program("/usr/bin/env", args, dir.path());
    EXPECT_EQ(in_memory.status, kept_aside.status);
    EXPECT_EQ(in_memory.out, kept_aside.out);
    EXPECT_EQ(in_memory.err, kept_aside.err);
    EXPECT_EQ(read_file(dir / "out.r38"), image);
  }
  for (const char* option : {"-v", "--json"}) {
    const RunResult unwritten = run_r38(
        {"merge", option, "read1.r38", "read2.r38", "-o", "no-such-directory/out.r38"}, dir.path());
    EXPECT_EQ(unwritten.status, 2);
    EXPECT_EQ(unwritten.out, "") << option;
  }
}

TEST(R38Merge, RefusesToOverwriteAReadAndReportsUnreadableOnes) {
  const TempDir dir;
  write_file(dir / "a.r38", read_of({}));
  std::filesystem::create_hard_link(dir / "a.r38", dir / "link.r38");
  write_file(dir / "noise.r38", image_with({0, 1, 2, 3}));

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"merge", "a.r38", "-o", "a.r38"},
       2,
       "r38: a.r38: is one of the reads; name another output\n"},
      {{"merge", "a.r38", "-o", "link.r38"},
       2,
       "r38: link.r38: is one of the reads; name another output\n"},
      {{"merge", "a.r38", "gone.r38", "-o", "out.r38"},
       2,
       "r38: gone.r38: No such file or directory\n"},
      {{"merge", "noise.r38", "-o", "out.r38"},
       1,
       "r38: merge: no read holds a file whose header block passed its checksum; nothing "
       "written\n"},
      {{"merge", "-o", "out.r38"},
       2,
       "r38: merge: no read named\nTry 'r38 merge --help' for more information.\n"},
      {{"merge", "a.r38"},
       2,
       "r38: merge: name the image to write with -o\nTry 'r38 merge --help' for more "
       "information.\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = run_r38(c.args, dir.path());
    EXPECT_EQ(r.status, c.status) << c.args[1];
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(std::filesystem::exists(dir / "out.r38"));
  }
  EXPECT_EQ(read_file(dir / "a.r38"), read_of({}));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3);

  // A FIFO is written straight through, never replaced by a file; one nobody reads is not
  // waited for.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const RunResult fifo = run_r38({"merge", "a.r38", "-o", "fifo"}, dir.path());
  EXPECT_EQ(fifo.status, 2);
  EXPECT_EQ(fifo.err, "r38: fifo: No such device or address\n");
  EXPECT_TRUE(std::filesystem::is_fifo(dir / "fifo"));
}

}  // namespace
}  // namespace r38

// r38 list: the catalogue of a tape as a table and as JSON, and its exit status.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "audio/block_survey.h"
#include "cli/r38/catalogue_view.h"
#include "extract/phase_choice.h"
#include "support/run_program.h"
#include "support/tape_builder.h"

namespace r38 {
namespace {

using namespace test;

RunResult list(const TapeBuilder& tape, std::vector<std::string> options = {}) {
  TempDir dir;
  write_file(dir / "tape.r38", tape.bytes());
  options.insert(options.begin(), "list");
  options.push_back("tape.r38");
  RunResult r = run_r38(options, dir.path());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1)
      << "list wrote a file";
  return r;
}

TEST(R38List, CleanTapeShowsEveryKindOfFileWithEscapedNames) {
  TapeBuilder tape;
  TapeFile odd_name = data_file("", {9});
  odd_name.name = {'Q', '"', '\\', 0x01, 0xE9, ' ', 0, 'Z'};
  tape.file(basic_file("HELLO", "10 PRINT \"HI\"\r\n"))
      .file(basic_file("ICODE", "\x8F\x01\x02", false))
      .file(data_file("SCORES", pattern_bytes(600)))
      .file(machine_file("GAME", pattern_bytes(300), 0xC000, 0xC010))
      .file(unknown_file("ODD", 7, {1, 2, 3}))
      .file(odd_name);
  const RunResult r = list(tape);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "phase: normal (auto)\n"
            "NAME              TYPE            SIZE  LOAD  END   EXEC  BLOCKS  ERRORS  "
            "STATUS        OFFSET\n"
            "\"HELLO\"           BASIC ASCII       15  -     -     -          1       0  "
            "intact          2068\n"
            "\"ICODE\"           BASIC I-code       3  -     -     -          1       0  "
            "intact          7288\n"
            "\"SCORES\"          data             600  -     -     -          3       0  "
            "intact         11700\n"
            "\"GAME\"            machine          300  C000  C12B  C010       2       0  "
            "intact         57872\n"
            "\"ODD\"             unknown 7          0  -     -     -          1       0  "
            "intact         83484\n"
            "\"Q\\\"\\\\\\x01\\xE9 \"  data               1  -     -     -          1       0  "
            "intact         87856\n"
            "6 files (6 intact, 0 incomplete, 0 uncertain), 919 bytes, 0 checksum errors, 0 stray "
            "blocks\n");
}

// One tape with every kind of trouble the recogniser knows: a stray and a damaged block
// before any header, a damaged data block inside a file, a lost end block that joins the next
// file to the open one, and an image that ends inside a file.
TEST(R38List, DamagedTapeShowsLossesAndExitsWithOne) {
  TapeBuilder tape;
  tape.good_block(BLOCK_DATA, {1, 2, 3})
      .block_with_checksum(BLOCK_DATA, {4, 5}, 0x00)
      .good_block(BLOCK_HEADER, {'A', 0, 0, 0, 0, 0, 0, 0, FILE_BASIC_DATA, 0, 0})
      .good_block(BLOCK_DATA, {1, 2})
      .block_with_checksum(BLOCK_DATA, {3, 4}, 0x00)
      .good_block(BLOCK_DATA, {5})
      .good_block(BLOCK_END, {})
      .good_block(BLOCK_HEADER, {'B', 0, 0, 0, 0, 0, 0, 0, FILE_BASIC_DATA, 0, 0})
      .good_block(BLOCK_DATA, {1, 2, 3, 4})
      .block_with_checksum(BLOCK_END, {}, 0x00)
      .file(data_file("C", {5, 6}))
      .good_block(BLOCK_HEADER, {'D', 0, 0, 0, 0, 0, 0, 0, FILE_BASIC, 0xFF, 0xFF})
      .good_block(BLOCK_DATA, {'1', '0'});
  const RunResult r = list(tape, {"--phase=normal"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "phase: normal\n"
            "NAME  TYPE            SIZE  LOAD  END   EXEC  BLOCKS  ERRORS  STATUS        OFFSET\n"
            "\"A\"   data               3  -     -     -          2       1  incomplete      1664\n"
            "\"B\"   data               6  -     -     -          2       1  incomplete      5352\n"
            "\"D\"   BASIC ASCII        2  -     -     -          1       0  incomplete     12144\n"
            "stray block at offset 276: type 0x01, 3 bytes, outside files (the header of its file "
            "was lost)\n"
            "stray block at offset 9648: type 0x00, 11 bytes, inside a file (the end block before "
            "it was lost)\n"
            "damaged block at offset 1004, outside files\n"
            "a header was lost: 1 good block lies outside any file\n"
            "3 files (0 intact, 3 incomplete, 0 uncertain), 11 bytes, 3 checksum errors, 2 stray "
            "blocks\n");
}

// A data block that left no trace (its sync mark swallowed by a damaged neighbour on a worn
// recording): the end block came and no checksum failed, but the program is shorter than its
// preamble says, so it is not whole.
TEST(R38List, AProgramShorterThanItsPreambleIsFlaggedAndExitsWithOne) {
  const TapeFile game = machine_file("GAME", pattern_bytes(600, 9), 0xC000, 0xC000);
  const auto blocks = file_data_blocks(game);
  ASSERT_GE(blocks.size(), 3u);
  const auto header = header_block_data(game);
  TapeBuilder tape;
  tape.good_block(BLOCK_HEADER, {header.begin(), header.end()});
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i != 1) tape.good_block(BLOCK_DATA, blocks[i]);
  }
  tape.good_block(BLOCK_END, {});
  const RunResult r = list(tape, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\nshort file \"GAME\": 350 bytes, but its preamble gives 600\n"),
            std::string::npos)
      << r.out;
  const RunResult json = list(tape, {"--json"});
  EXPECT_NE(json.out.find("\"preamble_length\": 600"), std::string::npos) << json.out;
}

TEST(R38List, JsonDocumentIsStable) {
  TapeBuilder tape;
  TapeFile odd_name = data_file("", {9, 8});
  odd_name.name = {'Q', '"', 0x01, 0xE9, 0, 0, 0, 0};
  tape.good_block(BLOCK_END, {})
      .block_with_checksum(BLOCK_DATA, {4}, 0x00)
      .file(basic_file("HELLO", "10 END\r\n"))
      .file(machine_file("GAME", {0x3E, 0x41, 0xC9}, 0xC000, 0xC001))
      .file(odd_name);
  const RunResult r = list(tape, {"--json", "-p", "normal"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, R"({
  "version": 1,
  "image": "tape.r38",
  "phase": "normal",
  "phase_automatic": false,
  "files": [
    {
      "name": "HELLO",
      "name_hex": "48454C4C4F000000",
      "output_name": "HELLO.BAS",
      "type": "basic_ascii",
      "type_code": 0,
      "size": 8,
      "load_address": null,
      "end_address": null,
      "exec_address": null,
      "data_blocks": 1,
      "checksum_errors": 0,
      "complete": true,
      "preamble_length": null,
      "offset": 3268,
      "intact": true,
      "status": "intact",
      "uncertain_blocks": 0,
      "lost_blocks": 0
    },
    {
      "name": "GAME",
      "name_hex": "47414D4500000000",
      "output_name": "GAME.BIN",
      "type": "machine",
      "type_code": 2,
      "size": 3,
      "load_address": 49152,
      "end_address": 49154,
      "exec_address": 49153,
      "data_blocks": 1,
      "checksum_errors": 0,
      "complete": true,
      "preamble_length": 3,
      "offset": 8052,
      "intact": true,
      "status": "intact",
      "uncertain_blocks": 0,
      "lost_blocks": 0
    },
    {
      "name": "Q\"\u0001\u00e9",
      "name_hex": "512201E900000000",
      "output_name": "Q\"\u0001\u00e9.TXT",
      "type": "data",
      "type_code": 1,
      "size": 2,
      "load_address": null,
      "end_address": null,
      "exec_address": null,
      "data_blocks": 1,
      "checksum_errors": 0,
      "complete": true,
      "preamble_length": null,
      "offset": 13020,
      "intact": true,
      "status": "intact",
      "uncertain_blocks": 0,
      "lost_blocks": 0
    }
  ],
  "stray_blocks": [
    {
      "offset": 276,
      "type": 255,
      "length": 0,
      "in_file": false,
      "header_lost": true
    }
  ],
  "damaged_blocks": [
    {
      "offset": 876
    }
  ],
  "totals": {
    "files": 3,
    "complete": 3,
    "incomplete": 0,
    "bytes": 13,
    "checksum_errors": 1,
    "stray_blocks": 1,
    "damaged_blocks": 1,
    "intact": 3,
    "uncertain": 0,
    "headerless_blocks": 1,
    "uncertain_blocks": 0,
    "lost_blocks": 0
  }
}
)");
}

// A file that reads only in the reverse phase, after stray blocks that read only in the normal
// phase: more good blocks the normal way, the only whole file the reverse way.
TapeBuilder reverse_file_after_normal_strays() {
  TapeBuilder tape;
  for (std::uint8_t i = 0; i < 4; ++i) tape.one_phase_block(PHASE_NORMAL, BLOCK_DATA, {i});
  tape.one_phase_file(PHASE_REVERSE, data_file("REV", {1, 2, 3}));
  return tape;
}

// Every command that chooses the phase itself chooses it by the same rule: more complete files
// first, then more good blocks.
TEST(R38List, AutoPhaseTakesThePhaseWithMoreCompleteFilesInEveryCommand) {
  TempDir dir;
  write_file(dir / "tape.r38", reverse_file_after_normal_strays().bytes());
  const std::string reverse_line =
      "phase: reverse (auto: 1 complete files and 3 good blocks, against 0 and 4 in the normal "
      "phase)\n";
  struct Case {
    std::vector<std::string> args;
    std::string expected;  // a part of standard output
    int status;
  };
  const std::vector<Case> cases = {
      {{"list", "tape.r38"}, reverse_line, 0},
      {{"list", "tape.r38"}, "1 file (1 intact, 0 incomplete, 0 uncertain), 3 bytes", 0},
      {{"list", "--json", "tape.r38"}, "\"phase\": \"reverse\",\n  \"phase_automatic\": true", 0},
      // The normal way, the data blocks belong to no file: their header was lost.
      {{"list", "--phase", "normal", "tape.r38"},
       "0 files (0 intact, 0 incomplete, 0 uncertain), 0 bytes, 0 checksum errors, 4 stray blocks",
       1},
      {{"extract", "tape.r38"}, reverse_line, 0},
      {{"scope", "tape.r38"}, "phase      reverse (auto)\n", 0},
  };
  for (const Case& c : cases) {
    std::string command;
    for (const std::string& arg : c.args) command += " " + arg;
    SCOPED_TRACE(command);
    const RunResult r = run_r38(c.args, dir.path());
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
  }
  EXPECT_EQ(read_file(dir / "REV.TXT"), (std::vector<std::uint8_t>{1, 2, 3}));
}

// Status 0 only when every block was read and belongs to an intact file, in list and extract
// alike: each loss fails the status and the report names it.
TEST(R38List, StatusIsZeroOnlyWhenEveryBlockBelongsToAnIntactFile) {
  const TapeFile game = machine_file("GAME", pattern_bytes(600, 9), 0xC000, 0xC000);
  const auto game_header = header_block_data(game);
  const auto game_blocks = file_data_blocks(game);
  struct Case {
    const char* what;
    TapeBuilder tape;
    int status;
    std::string says;  // a part of the report
  };
  std::vector<Case> cases;
  cases.push_back(
      {"an intact tape", TapeBuilder(), 0, "1 file (1 intact, 0 incomplete, 0 uncertain)"});
  cases.back().tape.file(data_file("KEEP", {1, 2, 3}));
  // The header of the first file did not read: its data and end blocks belong to no file.
  cases.push_back(
      {"a lost header", TapeBuilder(), 1, "a header was lost: 2 good blocks lie outside any file"});
  cases.back()
      .tape.good_block(BLOCK_DATA, {1, 2, 3})
      .good_block(BLOCK_END, {})
      .file(data_file("KEEP", {1, 2, 3}));
  cases.push_back({"a file without its end block", TapeBuilder(), 1, "  incomplete "});
  cases.back()
      .tape.good_block(BLOCK_HEADER, {'C', 'U', 'T', 0, 0, 0, 0, 0, FILE_BASIC_DATA, 0, 0})
      .good_block(BLOCK_DATA, {1, 2});
  cases.push_back({"a damaged data block", TapeBuilder(), 1, "1 checksum error"});
  cases.back()
      .tape.good_block(BLOCK_HEADER, {'D', 0, 0, 0, 0, 0, 0, 0, FILE_BASIC_DATA, 0, 0})
      .good_block(BLOCK_DATA, {1, 2})
      .block_with_checksum(BLOCK_DATA, {3, 4}, 0x00)
      .good_block(BLOCK_END, {});
  cases.push_back({"a short program", TapeBuilder(), 1, "short file \"GAME\": 350 bytes"});
  cases.back().tape.good_block(BLOCK_HEADER, {game_header.begin(), game_header.end()});
  for (std::size_t i = 0; i < game_blocks.size(); ++i) {
    if (i != 1) cases.back().tape.good_block(BLOCK_DATA, game_blocks[i]);
  }
  cases.back().tape.good_block(BLOCK_END, {});
  cases.push_back(
      {"a block of a type no file holds", TapeBuilder(), 1, "no file holds a block of its type"});
  cases.back().tape.good_block(0x42, {1}).file(data_file("KEEP", {1, 2, 3}));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / "tape.r38", c.tape.bytes());
    for (const char* command : {"list", "extract"}) {
      const RunResult r = run_r38({command, "-p", "normal", "tape.r38"}, dir.path());
      EXPECT_EQ(r.status, c.status) << command << "\n" << r.out;
      EXPECT_NE(r.out.find(c.says), std::string::npos) << command << "\n" << r.out;
    }
  }
}

// What a recording's import knows and its image cannot show: an uncertain block makes the file
// it lies in uncertain, a block heard but not read makes it incomplete, and either one outside
// the files still fails the tape.
TEST(R38List, UncertainAndLostBlocksOfAnImportCountAgainstTheirFile) {
  TapeBuilder tape;
  tape.file(data_file("ONE", pattern_bytes(300)))  // header, 2 data blocks, end
      .file(data_file("TWO", {1}));                // header, 1 data block, end
  const std::vector<std::uint8_t> image = tape.bytes();
  const std::vector<audio::BlockSite> sites = audio::survey_blocks(image, PHASE_NORMAL);
  ASSERT_EQ(sites.size(), 7u);
  // Block i of the tape lies at sample 1000 * (i + 1).
  const auto import_of = [&](std::vector<int> uncertain, std::vector<double> lost) {
    audio::ImportResult result;
    result.sample_rate = 1000;
    for (std::size_t i = 0; i < sites.size(); ++i) {
      const double at = 1000.0 * static_cast<double>(i + 1);
      result.blocks.push_back(
          {at, at + 500, sites[i].offset, sites[i].end_offset, sites[i].type, false, "first pass"});
    }
    for (int i : uncertain) result.blocks[static_cast<std::size_t>(i)].uncertain = true;
    result.lost_blocks = std::move(lost);
    return result;
  };
  struct Case {
    const char* what;
    std::vector<int> uncertain_blocks;  // of the import
    std::vector<double> lost_blocks;
    const char* one;  // the status of each file
    const char* two;
    long uncertain;
    long lost;
  };
  const std::vector<Case> cases = {
      {"nothing in doubt", {}, {}, "intact", "intact", 0, 0},
      {"a data block uncertain", {2}, {}, "uncertain", "intact", 1, 0},
      {"an end block uncertain", {3}, {}, "uncertain", "intact", 1, 0},
      {"a header uncertain", {4}, {}, "intact", "uncertain", 1, 0},
      {"a block lost between data blocks", {}, {2600}, "incomplete", "intact", 0, 1},
      {"a block lost and one uncertain", {1}, {2600}, "incomplete", "intact", 1, 1},
      {"a block lost between the files", {}, {4700}, "intact", "intact", 0, 1},
      {"a block lost after the tape's end block", {}, {9000}, "intact", "intact", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TapeCatalogue catalogue;
    catalogue.expect_doubts(input::read_doubts(import_of(c.uncertain_blocks, c.lost_blocks)));
    read_image(image, PHASE_NORMAL, catalogue);
    ASSERT_EQ(catalogue.files().size(), 2u);
    EXPECT_STREQ(cli::file_status(catalogue.files()[0]), c.one);
    EXPECT_STREQ(cli::file_status(catalogue.files()[1]), c.two);
    EXPECT_EQ(catalogue.uncertain_block_count(), c.uncertain);
    EXPECT_EQ(catalogue.lost_block_count(), c.lost);
    EXPECT_EQ(catalogue.all_accounted_for(), c.uncertain == 0 && c.lost == 0);
  }

  // The report of a recording places each of them.
  input::TapeScan scan;
  scan.from_recording = true;
  scan.imported = import_of({2}, {4700});
  TapeCatalogue catalogue;
  catalogue.expect_doubts(input::read_doubts(scan.imported));
  read_image(image, PHASE_NORMAL, catalogue);
  char* text = nullptr;
  std::size_t length = 0;
  std::FILE* table = open_memstream(&text, &length);
  cli::print_catalogue(table, catalogue, scan);
  std::fclose(table);
  const std::string printed(text, length);
  std::free(text);
  EXPECT_NE(printed.find("uncertain block at 0:00:03.000: its checksum passed, but its reading "
                         "is not trusted\n"
                         "lost block after the lead-in ending at 0:00:04.700: heard, but not "
                         "read\n"
                         "2 files (1 intact, 0 incomplete, 1 uncertain), 301 bytes, 0 checksum "
                         "errors, 0 stray blocks, 1 uncertain block, 1 lost block\n"),
            std::string::npos)
      << printed;
  const auto document = nlohmann::json::parse(cli::catalogue_json("tape.wav", catalogue, scan));
  EXPECT_EQ(document["files"][0]["status"], "uncertain");
  EXPECT_EQ(document["files"][0]["uncertain_blocks"], 1);
  EXPECT_EQ(document["files"][1]["intact"], true);
  EXPECT_EQ(document["uncertain_blocks"].size(), 1u);
  EXPECT_EQ(document["lost_blocks"][0]["sample"], 4700);
  EXPECT_EQ(document["totals"]["uncertain"], 1);
  EXPECT_EQ(document["totals"]["lost_blocks"], 1);
}

TEST(R38List, ErrorsNameTheImageOrTheOption) {
  TempDir dir;
  write_file(dir / "text.txt", bytes_of("not a tape\n"));
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"list", "missing.r38"}, "r38: missing.r38: No such file or directory\n"},
      {{"list", "text.txt"}, "r38: text.txt: not a tape image, and not a readable recording ("},
      {{"list", "."}, "r38: .: Is a directory\n"},
      {{"list"}, "r38: list: no image named\n"},
      {{"list", "--phase", "sideways", "text.txt"},
       "r38: list: --phase takes normal, reverse or auto\n"},
      {{"list", "--jsn", "text.txt"}, "r38: list: unknown option '--jsn'\n"},
  };
  for (const auto& [args, message] : cases) {
    const RunResult r = run_r38(args, dir.path());
    EXPECT_EQ(r.status, 2) << message;
    EXPECT_EQ(r.err.substr(0, message.size()), message);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace r38

namespace r38 {
namespace {

using namespace test;

// The table and the document of a whole catalogue held in memory, as list wrote them when it
// held every tape whole.
std::pair<std::string, std::string> held_whole(const std::vector<std::uint8_t>& image) {
  TapeCatalogue catalogue;
  const input::TapeScan scan = input::scan_image(image, PHASE_NORMAL, catalogue);
  char* text = nullptr;
  std::size_t length = 0;
  std::FILE* table = open_memstream(&text, &length);
  cli::print_catalogue(table, catalogue, scan);
  std::fclose(table);
  std::string printed(text, length);
  std::free(text);
  return {printed, cli::catalogue_json("tape.r38", catalogue, scan)};
}

// list keeps only a batch of the catalogue in memory and walks the rest back from a temporary
// file: with thousands of files, stray and damaged blocks, well past a batch, the table and the
// document stay those of the catalogue held whole, and the document is formatted exactly as a
// whole JSON document is dumped.
TEST(R38List, ManyFilesAndStrayBlocksListAsWhenHeldWhole) {
  TapeBuilder tape;
  for (int i = 0; i < 4500; ++i) {
    tape.file(data_file("F" + std::to_string(i), {static_cast<std::uint8_t>(i)}))
        .good_block(BLOCK_DATA, {static_cast<std::uint8_t>(i >> 4)})
        .block_with_checksum(BLOCK_DATA, {7}, 0x55);
  }
  const auto [table, document] = held_whole(tape.bytes());
  ASSERT_NE(document.find("\"stray_blocks\": 4500"), std::string::npos);
  ASSERT_NE(document.find("\"damaged_blocks\": 4500"), std::string::npos);
  EXPECT_EQ(nlohmann::ordered_json::parse(document).dump(
                2, ' ', true, nlohmann::ordered_json::error_handler_t::replace) +
                "\n",
            document);

  const RunResult json = list(tape, {"--json", "-p", "normal"});
  EXPECT_EQ(json.status, 1);
  EXPECT_TRUE(json.out == document) << "the documents differ";
  const RunResult text = list(tape, {"-p", "normal"});
  EXPECT_EQ(text.status, 1);
  EXPECT_TRUE(text.out == table) << "the tables differ";
}

}  // namespace
}  // namespace r38

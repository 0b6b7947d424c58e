// r38 extract: the converter's files, written into a chosen directory, optionally beside the
// files already there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "extract/directory_writer.h"
#include "extract/unfinished_files.h"
#include "support/run_program.h"
#include "support/tape_builder.h"

namespace r38 {
namespace {

using namespace test;
namespace fs = std::filesystem;

// Maps each entry's file name to its bytes. Keys are bare names and the map is sorted, so two
// directories compare equal exactly when they hold the same names with the same contents, whatever
// order the directory lists them in.
std::map<std::string, std::vector<std::uint8_t>> files_in(const fs::path& dir) {
  std::map<std::string, std::vector<std::uint8_t>> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    files[entry.path().filename().string()] = read_file(entry.path());
  }
  return files;
}

// A tape with every kind of file and every kind of loss: whatever r38dec makes of it, extract
// makes of it too, file for file and byte for byte.
TEST(R38Extract, WritesExactlyTheFilesTheConverterWrites) {
  // A stored name holding a slash. The table must show it as "A/B", and its file must be written
  // as A_B.TXT inside the directory rather than into a subdirectory A.
  TapeFile slash = data_file("A/B", {7, 7});
  TapeBuilder tape;
  // The LOST file's end block fails its checksum (0x00), so JOINED's data joins it. LOST.TXT then
  // holds {1, 2} followed by {3, 4}. HELLO appears twice, and the later one's text is the one
  // kept. CUT has a header and data but no end block.
  tape.good_block(BLOCK_DATA, {1, 2, 3})
      .file(basic_file("HELLO", "10 PRINT \"HI\"\r\n"))
      .file(basic_file("ICODE", "\x8F\x01\x02", false))
      .file(machine_file("GAME", pattern_bytes(600), 0xC000, 0xC010))
      .good_block(BLOCK_HEADER, {'L', 'O', 'S', 'T', 0, 0, 0, 0, FILE_BASIC_DATA, 0, 0})
      .good_block(BLOCK_DATA, {1, 2})
      .block_with_checksum(BLOCK_END, {}, 0x00)
      .file(data_file("JOINED", {3, 4}))
      .file(unknown_file("ODD", 9, {1}))
      .file(slash)
      .file(basic_file("HELLO", "20 END\r\n"))
      .good_block(BLOCK_HEADER, {'C', 'U', 'T', 0, 0, 0, 0, 0, FILE_MACHINE, 0, 0})
      .good_block(BLOCK_DATA, {0, 0, 4, 0x10, 0x00, 0xAA});
  TempDir dir;
  write_file(dir / "tape.r38", tape.bytes());
  fs::create_directory(dir / "dec");
  fs::create_directory(dir / "out");
  // r38dec runs inside dec and writes into its working directory, so its output and extract's
  // output land in sibling directories that can be compared.
  ASSERT_EQ(run_r38dec({"../tape.r38"}, dir / "dec").status, 0);

  const RunResult r = run_r38({"extract", "-C", "out", "tape.r38"}, dir.path());
  // Status 1 means the tape had losses but every file was written. A failure to write would give
  // 2, as the symbolic-link test shows.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(files_in(dir / "out"), files_in(dir / "dec"));
  EXPECT_EQ(read_file(dir / "out/LOST.TXT"), (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(read_text(dir / "out/HELLO.BAS"), "20 END\r\n");
  EXPECT_NE(r.out.find("\"A/B\"    data               2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  A_B.TXT\n"), std::string::npos);
  // The report must mark CUT, the file whose end block never came, as incomplete.
  EXPECT_NE(r.out.find("incomplete     "), std::string::npos);
}

TEST(R38Extract, NoClobberKeepsExistingFilesAndNumbersNewOnes) {
  TapeBuilder tape;
  tape.file(basic_file("HELLO", "10 REM ONE\r\n"))
      .file(basic_file("HELLO", "10 REM TWO\r\n"))
      .file(unknown_file("BARE", 5, {}))
      .file(machine_file("GAME", {0xC9}, 0x1000, 0x1000));
  TempDir dir;
  write_file(dir / "tape.r38", tape.bytes());
  // Existing files that --no-clobber must leave alone. HELLO.BAS has an extension, and BARE has
  // none.
  write_file(dir / "HELLO.BAS", bytes_of("mine"));
  write_file(dir / "BARE", bytes_of("mine too"));

  const RunResult r = run_r38({"extract", "--no-clobber", "tape.r38"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_text(dir / "HELLO.BAS"), "mine");
  // Numbering starts at 1 and skips names already taken, including HELLO-1.BAS written earlier in
  // the same run. So the two HELLOs become -1 and -2.
  EXPECT_EQ(read_text(dir / "HELLO-1.BAS"), "10 REM ONE\r\n");
  EXPECT_EQ(read_text(dir / "HELLO-2.BAS"), "10 REM TWO\r\n");
  EXPECT_EQ(read_text(dir / "BARE"), "mine too");
  // A file of unknown type has no extension, so its number goes at the end of the bare name. Its
  // empty data still produces an empty file.
  EXPECT_EQ(read_text(dir / "BARE-1"), "");
  EXPECT_EQ(read_file(dir / "GAME.BIN"), std::vector<std::uint8_t>{0xC9});
  // With no file named BARE-1 or GAME.BIN there beforehand, GAME keeps its own name. The total of
  // 25 bytes is 12 + 12 + 0 + 1.
  EXPECT_EQ(r.out,
            "phase: normal (auto)\n"
            "NAME     TYPE            SIZE  LOAD  END   EXEC  BLOCKS  ERRORS  STATUS        "
            "OFFSET  WRITTEN TO\n"
            "\"HELLO\"  BASIC ASCII       12  -     -     -          1       0  intact          "
            "2068  HELLO-1.BAS\n"
            "\"HELLO\"  BASIC ASCII       12  -     -     -          1       0  intact          "
            "7120  HELLO-2.BAS\n"
            "\"BARE\"   unknown 5          0  -     -     -          0       0  intact         "
            "12176  BARE-1\n"
            "\"GAME\"   machine            1  1000  1000  1000       1       0  intact         "
            "15812  GAME.BIN\n"
            "4 files (4 intact, 0 incomplete, 0 uncertain), 25 bytes, 0 checksum errors, 0 stray "
            "blocks\n");

  // Without it, existing files are replaced and the later of two same-named files wins.
  const RunResult replace = run_r38({"extract", "tape.r38"}, dir.path());
  EXPECT_EQ(replace.status, 0);
  // HELLO-1.BAS and HELLO-2.BAS from the first run stay where they are. Only the unnumbered names
  // are overwritten.
  EXPECT_EQ(read_text(dir / "HELLO.BAS"), "10 REM TWO\r\n");
  EXPECT_EQ(read_text(dir / "BARE"), "");
}

TEST(R38Extract, NeverWritesThroughASymbolicLinkAndReportsTheFile) {
  TempDir dir;
  TapeBuilder tape;
  tape.file(basic_file("HELLO", "10 END\r\n")).file(data_file("DATA", {1, 2}));
  write_file(dir / "tape.r38", tape.bytes());
  write_file(dir / "target", bytes_of("keep"));
  fs::create_directory(dir / "out");
  // The link is relative to out, so it points at dir/target.
  fs::create_symlink("../target", dir / "out/HELLO.BAS");

  const RunResult r = run_r38({"extract", "-C", "out", "tape.r38"}, dir.path());
  EXPECT_EQ(r.status, 2);
  // Only the opening of the message is compared.
  EXPECT_EQ(r.err.substr(0, 28), "r38: out/HELLO.BAS: cannot c");
  EXPECT_EQ(read_text(dir / "target"), "keep");
  // A file that cannot be written fails only itself: DATA.TXT is still written, and the status
  // becomes 2.
  EXPECT_EQ(read_file(dir / "out/DATA.TXT"), (std::vector<std::uint8_t>{1, 2}));
}

TEST(R38Extract, ErrorsNameTheDirectoryImageOrOption) {
  TempDir dir;
  write_file(dir / "tape.r38", TapeBuilder().file(data_file("D", {1})).bytes());
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"extract", "-C", "nowhere", "tape.r38"}, "r38: nowhere: No such file or directory\n"},
      {{"extract", "-C", "tape.r38", "tape.r38"}, "r38: tape.r38: Not a directory\n"},
      {{"extract", "missing.r38"}, "r38: missing.r38: No such file or directory\n"},
      {{"extract"}, "r38: extract: no image named\n"},
      {{"extract", "tape.r38", "-C"}, "r38: extract: option '-C' needs a value\n"},
  };
  for (const auto& [args, message] : cases) {
    const RunResult r = run_r38(args, dir.path());
    EXPECT_EQ(r.status, 2) << message;
    EXPECT_EQ(r.err.substr(0, message.size()), message);
    EXPECT_EQ(r.out, "");
  }
  // None of the failing runs left a file or directory behind. Only tape.r38 remains.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);
}

// Each file goes to a temporary file that is renamed over the old one only when it is whole:
// until then the old file stays, and what an interrupt finds unfinished (the temporary file, or
// a new name under --no-clobber) is removed by remove_unfinished_files, which the program's
// signal handler calls. A replaced file keeps its permissions; another hard link to it keeps
// the old bytes.
TEST(R38Extract, FilesAreReplacedOnlyWhenWholeAndAnInterruptLeavesNothing) {
  TempDir dir;
  fs::create_directory(dir / "out");
  write_file(dir / "out/HELLO.BAS", bytes_of("old"));
  // Narrow permissions that the replacement must carry over.
  fs::permissions(dir / "out/HELLO.BAS", fs::perms::owner_read | fs::perms::owner_write);
  // The link shares HELLO.BAS's inode. If it still reads "old" after the replacement, the new
  // bytes went to a different file that was renamed into place, rather than being written over the
  // old one.
  fs::create_hard_link(dir / "out/HELLO.BAS", dir / "elsewhere.bas");
  // DirectoryWriter works relative to this descriptor of out, not to a path.
  const int out = ::open((dir / "out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(out, 0);
  // Value-initialised, so the copied name stays terminated. name_length matches the five letters
  // of HELLO.
  FileHeader header{};
  std::strcpy(header.output_name, "HELLO.BAS");
  header.name_length = 5;
  header.extension = ".BAS";
  const std::uint8_t text[] = {'n', 'e', 'w'};

  // Each pass leaves its writer mid-file, with no file_ended call, as an interrupt would.
  for (const bool no_clobber : {false, true}) {
    DirectoryWriter writer(out, no_clobber);
    ASSERT_TRUE(writer.file_started(header));
    writer.file_data(text, sizeof text);
    EXPECT_EQ(read_text(dir / "out/HELLO.BAS"), "old");
    // A replacement has no name until it is whole; a new numbered file has its own at once.
    EXPECT_EQ(files_in(dir / "out").size(), no_clobber ? 2u : 1u);
    // Called while the writer still exists, as the signal handler would call it. In both modes
    // this leaves only the old HELLO.BAS.
    remove_unfinished_files();
    EXPECT_EQ(files_in(dir / "out"),
              (std::map<std::string, std::vector<std::uint8_t>>{{"HELLO.BAS", bytes_of("old")}}));
  }
  {
    // The block ends the writer's life before the directory is checked.
    DirectoryWriter writer(out, false);
    ASSERT_TRUE(writer.file_started(header));
    writer.file_data(text, sizeof text);
    // Only this call makes the file whole, and only then does it take the place of the old one.
    writer.file_ended(FileSummary{});
  }
  EXPECT_EQ(files_in(dir / "out"),
            (std::map<std::string, std::vector<std::uint8_t>>{{"HELLO.BAS", bytes_of("new")}}));
  EXPECT_EQ(fs::status(dir / "out/HELLO.BAS").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_text(dir / "elsewhere.bas"), "old");
  ::close(out);
}

}  // namespace
}  // namespace r38

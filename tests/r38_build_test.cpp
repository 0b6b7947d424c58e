// r38 build: files to a tape image that decodes back to the same files, and the cases it refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "decode/image_reader.h"
#include "decode/tape_decoder.h"
#include "encode/tape_files.h"
#include "extract/extractor.h"
#include "support/run_program.h"
#include "support/tape_builder.h"

namespace r38 {
namespace {

using namespace test;
namespace fs = std::filesystem;

// Every file the recogniser finds, with its bytes and addresses, as the converter would write it.
struct DecodedFile {
  // The name the extractor gives the file on output; the padding test expects the 8 name bytes
  // with their blanks, a dot and the upper-cased extension, as in "AB      .TXT".
  std::string output_name;
  // The header's name bytes as they stand, padding included, so the random test can compare them
  // with the built file's name array byte for byte.
  std::array<std::uint8_t, 8> name;
  int file_type;
  bool ascii;
  std::vector<std::uint8_t> data;
  // Set only in file_ended, so both addresses stay zero for a file whose end never came; the
  // random test compares them only for machine-language files.
  unsigned load_address = 0;
  unsigned exec_address = 0;
  // Turns true only in file_ended, which lets the random test tell a file that ended from one
  // whose data stopped partway.
  bool ended = false;
};

// Collects the extractor's events into DecodedFile entries: file_started opens a new entry, and
// file_data and file_ended write to the last one, so they rely on file_started having come first
// for that file.
class Collector : public ExtractorEvents {
 public:
  std::vector<DecodedFile> files;
  // Counts every checksum_error call; its arguments are not looked at.
  int checksum_errors = 0;
  void checksum_error(bool, std::uint64_t) override { ++checksum_errors; }
  // Every header opens a fresh entry and is answered with true.
  bool file_started(const FileHeader& h) override {
    DecodedFile& f = files.emplace_back();
    f.output_name = h.output_name;
    std::copy(std::begin(h.file_name), std::end(h.file_name), f.name.begin());
    f.file_type = h.file_type;
    f.ascii = h.ascii;
    return true;
  }
  // Appends each chunk, so a file's data is every chunk given since its file_started, in order.
  void file_data(const std::uint8_t* bytes, std::size_t count) override {
    files.back().data.insert(files.back().data.end(), bytes, bytes + count);
  }
  void file_ended(const FileSummary& s) override {
    files.back().load_address = s.load_address;
    files.back().exec_address = s.exec_address;
    files.back().ended = true;
  }
};

// The reader spans the whole image and then skips IMAGE_DATA_OFFSET bytes before decoding; the
// phase must be the one the image was built with.
Collector decode(const std::vector<std::uint8_t>& image, Phase phase) {
  ImageReader reader(image.data(), image.size());
  reader.skip(IMAGE_DATA_OFFSET);
  TapeDecoder decoder(reader, phase);
  BlockBuffer buffer;
  Collector collector;
  extract_files(decoder, buffer, collector);
  return collector;
}

// Random files of every kind, with random names (any byte but zero and '/'), sizes around the
// block boundaries, and addresses; decoded with the phase they were built for, each must come
// back byte for byte under its name, type and addresses.
TEST(R38Build, RandomTapesDecodeBackToTheSameFiles) {
  // A fixed seed makes every run draw the same tapes, so a failing round repeats.
  std::mt19937 random(38);
  // Both ends are included; each call makes a new distribution on the one shared engine.
  auto pick = [&](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  const FileKind kinds[] = {FileKind::BASIC_ASCII, FileKind::BASIC_ICODE, FileKind::BASIC_DATA,
                            FileKind::MACHINE};
  const int sizes[] = {0, 1, 245, 246, 250, 251, 255, 256, 505, 510, 1000, 3000};
  // Odd rounds build reverse-phase tapes and even rounds normal ones, twelve of each.
  for (int round = 0; round < 24; ++round) {
    const Phase phase = round % 2 ? PHASE_REVERSE : PHASE_NORMAL;
    std::vector<TapeFile> files(static_cast<std::size_t>(pick(1, 5)));
    for (TapeFile& file : files) {
      // One to eight bytes, each drawn from 1 to 255 and drawn again while it is '/', so no name
      // holds zero or a slash.
      std::string name(static_cast<std::size_t>(pick(1, 8)), ' ');
      for (char& c : name) {
        do c = static_cast<char>(pick(1, 255));
        while (c == '/');
      }
      FileSettings settings;
      settings.kind = kinds[pick(0, 3)];
      settings.name = name;
      settings.name_pad = pick(0, 1) ? ' ' : 0;
      settings.load_address = static_cast<std::uint16_t>(pick(0, 0xFFFF));
      settings.exec_address = static_cast<std::uint16_t>(pick(0, 0xFFFF));
      // For example sizes[3] is 246, giving 246 or 247 bytes of pattern with a seed from 1 to
      // 1000.
      const auto data = pattern_bytes(static_cast<std::size_t>(sizes[pick(0, 11)] + pick(0, 1)),
                                      static_cast<std::uint32_t>(pick(1, 1000)));
      // Any text returned here fails the round at once, before the tape is built.
      ASSERT_EQ(make_tape_file("any.bin", data, settings, file), "");
    }
    const Collector decoded = decode(encode_tape(files, phase), phase);
    EXPECT_EQ(decoded.checksum_errors, 0);
    // ASSERT rather than EXPECT because the loop below indexes both vectors by the same i.
    ASSERT_EQ(decoded.files.size(), files.size()) << "round " << round;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const TapeFile& built = files[i];
      const DecodedFile& got = decoded.files[i];
      EXPECT_TRUE(got.ended);
      EXPECT_EQ(got.name, built.name);
      EXPECT_EQ(got.file_type, built.file_type);
      EXPECT_EQ(got.data, built.data) << "round " << round << " file " << i;
      // For BASIC files the decoded ascii flag must be true exactly when the built file's first
      // ascii mark byte is 0xFF.
      if (built.file_type == FILE_BASIC) {
        EXPECT_EQ(got.ascii, built.ascii_mark[0] == 0xFF);
      }
      if (built.file_type == FILE_MACHINE) {
        EXPECT_EQ(got.load_address, built.load_address);
        EXPECT_EQ(got.exec_address, built.exec_address);
      }
    }
  }
}

// Every put writes into the temporary directory, and build runs r38 with that directory as its
// working directory, so the relative names in args resolve inside it.
struct Workspace {
  TempDir dir;
  void put(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    write_file(dir / name, bytes);
  }
  RunResult build(const std::vector<std::string>& args) { return run_r38(args, dir.path()); }
};

// The real programs end to end: each file's extension gives its type, --load and --exec apply
// to the programs after them, and the converter writes back every file under its name.
TEST(R38Build, ConverterWritesBackEveryFileUnderItsName) {
  Workspace w;
  const auto text = bytes_of("10 PRINT \"HI\"\r\n");
  const auto icode = pattern_bytes(300, 2);
  const auto data = pattern_bytes(600, 3);
  const auto first = pattern_bytes(250, 4);  // the trailer opens a block of its own
  const auto second = pattern_bytes(1000, 5);
  w.put("hello.bas", text);
  w.put("TOKENS.Iba", icode);
  w.put("scores.TXT", data);
  w.put("first.bin", first);
  w.put("second.bin", second);
  w.put("notes.doc", text);
  // Addresses are given as 0x1000, $1010 and --load=4096, which is 0x1000 again; second.bin gets
  // no --exec of its own, and -t txt makes notes.doc a text file despite its extension.
  const RunResult built = w.build({"build", "-o", "tape.r38", "hello.bas", "TOKENS.Iba",
                                   "scores.TXT", "--load", "0x1000", "--exec", "$1010", "first.bin",
                                   "--load=4096", "second.bin", "-t", "txt", "notes.doc"});
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(built.out, "");
  EXPECT_EQ(built.err, "");
  fs::create_directory(w.dir / "out");
  // Run from out, so the image is named one level up and the files are written into out.
  const RunResult decoded = run_r38dec({"../tape.r38", "-v"}, w.dir / "out");
  EXPECT_EQ(decoded.status, 0);
  // first.bin has 250 bytes, $00fa, so it ends at 0x1000 + 250 - 1 = $10F9; second.bin has 1000,
  // $03e8, ending at $13E7, and reports the same EXEC=$1010.
  EXPECT_NE(decoded.out.find("LENGTH=$00fa START=$1000 END=$10F9 EXEC=$1010\n"), std::string::npos)
      << decoded.out;
  EXPECT_NE(decoded.out.find("LENGTH=$03e8 START=$1000 END=$13E7 EXEC=$1010\n"), std::string::npos);
  // Only the extension is upper-cased; the base name keeps its case.
  EXPECT_EQ(read_file(w.dir / "out/hello.BAS"), text);
  EXPECT_EQ(read_file(w.dir / "out/TOKENS.IBA"), icode);
  EXPECT_EQ(read_file(w.dir / "out/scores.TXT"), data);
  EXPECT_EQ(read_file(w.dir / "out/first.BIN"), first);
  EXPECT_EQ(read_file(w.dir / "out/second.BIN"), second);
  EXPECT_EQ(read_file(w.dir / "out/notes.TXT"), text);
}

// --name AB with --pad-blanks pads the tape name with six blanks to eight bytes.
TEST(R38Build, NameBlankPaddingReversePhaseAndStandardOutput) {
  Workspace w;
  w.put("long-file-name.txt", {1, 2, 3});
  ASSERT_EQ(w.build({"build", "-o", "tape.r38", "--name", "AB", "--pad-blanks", "--phase",
                     "reverse", "long-file-name.txt"})
                .status,
            0);
  const auto image = read_file(w.dir / "tape.r38");
  const Collector decoded = decode(image, PHASE_REVERSE);
  ASSERT_EQ(decoded.files.size(), 1u);
  EXPECT_EQ(decoded.files[0].output_name, "AB      .TXT");

  // With -o - and the short -p the image goes to standard output, read back from piped.r38, and
  // must equal the file built with --phase.
  const RunResult piped = run_program(
      R38_PATH,
      {"build", "-o", "-", "--name", "AB", "--pad-blanks", "-p", "reverse", "long-file-name.txt"},
      w.dir.path(), (w.dir / "piped.r38").string());
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(read_file(w.dir / "piped.r38"), image);
}

// The sample tape kept in the repo is what r38 build makes of its source files.
TEST(R38Build, SampleTapeIsTheBuildOfItsSourceFiles) {
  // Built from the samples directory as working directory into a temporary file, then compared
  // byte for byte with the sample, so any change in the encoder's output shows here.
  TempDir dir;
  const fs::path files = fs::path(R38_SAMPLES_DIR) / "files";
  const RunResult r =
      run_r38({"build", "-o", (dir / "sample.r38").string(), "HELLO.BAS", "TOKENS.IBA",
               "SCORES.TXT", "--load", "0xC000", "--exec", "0xC000", "GAME.BIN"},
              files);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir / "sample.r38"), read_file(fs::path(R38_SAMPLES_DIR) / "sample.r38"));
}

// Every refusal names the file or the option, exits with 2 and leaves no image behind, not
// even a temporary one, and an image already there untouched.
TEST(R38Build, RefusesWhatCannotGoOnTapeAndWritesNothing) {
  // message is compared with the start of standard error only, so the first two need no trailing
  // newline.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"a.bas"}, "r38: build: no output named"},
      {{"-o", "tape.r38"}, "r38: build: no files named"},
      {{"-o", "tape.r38", "a.doc"}, "r38: a.doc: unknown extension '.doc'; give --type\n"},
      {{"-o", "tape.r38", "noext"}, "r38: noext: no extension to tell its type; give --type\n"},
      {{"-o", "tape.r38", "toolongname.bas"},
       "r38: toolongname.bas: tape name 'toolongname' is longer than 8 bytes\n"},
      {{"-o", "tape.r38", "--name", "NINEBYTES", "a.bas"},
       "r38: a.bas: tape name 'NINEBYTES' is longer than 8 bytes\n"},
      {{"-o", "tape.r38", "--name", "X", "a.bas", "b.bas"},
       "r38: build: --name needs exactly one file\n"},
      {{"-o", "tape.r38", "--exec", "0", "p.bin"},
       "r38: p.bin: a machine-language program needs --load\n"},
      {{"-o", "tape.r38", "p.bin", "--load", "0", "--exec", "0"},
       "r38: p.bin: a machine-language program needs --load\n"},
      {{"-o", "tape.r38", "--load", "0", "p.bin"},
       "r38: p.bin: a machine-language program needs --exec\n"},
      {{"-o", "tape.r38", "--load", "0", "--exec", "0", "big.bin"},
       "r38: big.bin: a machine-language program holds at most 65535 bytes, this one 65536\n"},
      // Refused without being read whole: a gigabyte would once exhaust the memory.
      {{"-o", "tape.r38", "--load", "0", "--exec", "0", "huge.bin"},
       "r38: huge.bin: a machine-language program holds at most 65535 bytes, this one "
       "1073741824\n"},
      {{"-o", "tape.r38", "--load", "0xFFFE", "--exec", "0", "p.bin"},
       "r38: p.bin: a machine-language program of 3 bytes loaded at FFFE runs past FFFF\n"},
      {{"-o", "tape.r38", "--load", "0x10000", "p.bin"},
       "r38: build: --load needs an address from 0 to 0xFFFF, not '0x10000'\n"},
      {{"-o", "tape.r38", "--exec", "$12G4", "p.bin"},
       "r38: build: --exec needs an address from 0 to 0xFFFF, not '$12G4'\n"},
      {{"-o", "tape.r38", "--type", "exe", "a.bas"},
       "r38: build: --type must be bas, iba, txt, bin or auto\n"},
      {{"-o", "tape.r38", "--phase", "auto", "a.bas"},
       "r38: build: --phase takes normal or reverse\n"},
      {{"-o", "tape.r38", "--frobnicate", "a.bas"}, "r38: build: unknown option '--frobnicate'\n"},
      {{"-o", "tape.r38", "a.bas", "-o"}, "r38: build: option '-o' needs a value\n"},
      {{"-o", "tape.r38", "missing.bas"}, "r38: missing.bas: No such file or directory\n"},
      {{"-o", "no/such/dir/tape.r38", "a.bas"},
       "r38: no/such/dir/tape.r38: No such file or directory\n"},
      {{"-o", "a.bas", "a.bas"}, "r38: a.bas: is also an input of this run; nothing written\n"},
      {{"-o", "./a.bas", "b.bas", "a.bas"},
       "r38: ./a.bas: is also an input of this run; nothing written\n"},
  };
  // A fresh Workspace per case, so nothing one case writes is seen by the next.
  for (const Case& c : cases) {
    Workspace w;
    for (const char* name : {"a.bas", "b.bas", "a.doc", "noext", "toolongname.bas", "p.bin"}) {
      w.put(name, {1, 2, 3});
    }
    // 65536 bytes, one more than a machine-language program may hold.
    w.put("big.bin", std::vector<std::uint8_t>(65536, 0x55));
    w.put("huge.bin", {});
    // 1 << 30 is 1073741824, the size the huge.bin message reports.
    fs::resize_file(w.dir / "huge.bin", std::uintmax_t{1} << 30);  // sparse: takes no disk
    std::vector<std::string> args = {"build"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = w.build(args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.err.substr(0, c.message.size()), c.message);
    EXPECT_EQ(r.out, "");
    // In the cases where the output is also an input, a.bas must still hold its three bytes,
    // checked on the next line.
    EXPECT_FALSE(fs::exists(w.dir / "tape.r38")) << c.message;
    EXPECT_EQ(read_file(w.dir / "a.bas"), (std::vector<std::uint8_t>{1, 2, 3})) << c.message;
    // A ninth entry would be an image or temporary file left behind by the refused run.
    EXPECT_EQ(std::distance(fs::directory_iterator(w.dir.path()), {}), 8) << c.message;
  }

  // An image already in place, one byte long, must survive a run refused for a.doc's unknown
  // extension, with no other file added.
  Workspace w;
  w.put("tape.r38", {42});
  w.put("a.doc", {1});
  EXPECT_EQ(w.build({"build", "-o", "tape.r38", "a.doc"}).status, 2);
  EXPECT_EQ(read_file(w.dir / "tape.r38"), std::vector<std::uint8_t>{42});
  EXPECT_EQ(std::distance(fs::directory_iterator(w.dir.path()), {}), 2);
}

}  // namespace
}  // namespace r38

// Writes the fuzz targets' seed corpora, built with the tests' tape builder: clean tapes of
// every file type, damaged ones, pathological words, and argument lists. Each target's seeds go
// to DIR/<target>/, the target's name without its "fuzz_" prefix.
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "audio/exporter.h"
#include "audio/recording.h"
#include "support/tape_builder.h"

namespace {

using namespace r38;
using namespace r38::test;
namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes_of(const std::string& text) {
  return {text.begin(), text.end()};
}

// A file with short lead-ins, so that seeds stay within the fuzzers' input size.
TapeBuilder& compact_file(TapeBuilder& tape, const TapeFile& file) {
  constexpr int LEAD_IN = 4;
  tape.block(BLOCK_HEADER, header_block_data(file), LEAD_IN);
  for (const auto& data : file_data_blocks(file)) tape.block(BLOCK_DATA, data, LEAD_IN);
  tape.block(BLOCK_END, {}, LEAD_IN);
  return tape;
}

// A fresh builder holding one compact file in the builder's default phase.
TapeBuilder single(const TapeFile& file) {
  TapeBuilder tape;
  compact_file(tape, file);
  return tape;
}

std::vector<std::pair<std::string, std::vector<std::uint8_t>>> images() {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> seeds;
  auto add = [&](const std::string& name, const std::vector<std::uint8_t>& bytes) {
    seeds.emplace_back(name, bytes);
  };
  // Each seed is a name and the bytes of a whole image. The name later becomes the seed's file
  // name, so the names must stay distinct.
  add("basic_ascii", single(basic_file("HELLO", "10 PRINT\r\n")).bytes());
  add("basic_icode", single(basic_file("ICODE", "\x8F\x01", false)).bytes());
  add("data", single(data_file("DATA", {1, 2, 3, 4})).bytes());
  add("machine", single(machine_file("GAME", {0x3E, 0x41, 0xC9}, 0xC000, 0xC002)).bytes());
  add("unknown_type", single(unknown_file("ODD", 7, {9})).bytes());
  // Built in place because this one needs a builder made with `PHASE_REVERSE` rather than the
  // default that `single` uses.
  add("reverse_phase", [] {
    TapeBuilder tape(PHASE_REVERSE);
    return compact_file(tape, basic_file("REV", "1")).bytes();
  }());
  {
    TapeBuilder tape;
    compact_file(tape, basic_file("A", "1"));
    // `compact_file` appends to the builder it is given, so this tape holds file A and then file
    // B, one after the other.
    add("two_files", compact_file(tape, machine_file("B", {7}, 0x100, 0x100)).bytes());
  }
  {
    // One file is reused for three seeds. Only its name changes, and `single` builds a fresh tape
    // from it each time.
    TapeFile f = basic_file("", "x");
    f.name = tape_name("../..", 0);
    add("dots_name", single(f).bytes());
    f.name = tape_name("/etc/x", 0);
    add("slash_name", single(f).bytes());
    f.name = tape_name("\n\x1b\x7f", 0xFF);
    add("control_name", single(f).bytes());
  }
  {
    TapeBuilder tape;
    // A header block whose checksum is given outright as 0x12 rather than computed. A well-formed
    // data file follows it on the same tape.
    tape.block_with_checksum(BLOCK_HEADER, {'B', 'A', 'D', 0, 0, 0, 0, 0, 1, 0, 0}, 0x12);
    add("bad_checksum", compact_file(tape, data_file("OK", {5})).bytes());
  }
  {
    TapeBuilder tape;
    // Two sync marks followed by frames that alternate `DAMAGED` markers with byte values.
    tape.frames({SYNC_MARK_FIRST, SYNC_MARK_SECOND, DAMAGED, 2, DAMAGED, 1, 0xFE});
    add("framing_errors", tape.bytes());
  }
  {
    TapeBuilder tape;
    tape.block(BLOCK_HEADER, std::vector<std::uint8_t>{'S'}, 4);
    tape.block(BLOCK_DATA, std::vector<std::uint8_t>{1, 2}, 4);
    add("short_blocks", tape.block(BLOCK_END, {}, 4).image());
  }
  {
    TapeBuilder tape;
    tape.block(BLOCK_HEADER, header_block_data(machine_file("M", {}, 0, 0)), 4);
    add("short_preamble", tape.block(BLOCK_DATA, std::vector<std::uint8_t>{0, 0, 9}, 4).image());
  }
  {
    std::vector<std::uint8_t> image = single(data_file("CUT", {1, 2, 3})).bytes();
    // Integer arithmetic keeps the first two thirds: for example, a 30-byte image is cut to 20
    // bytes.
    image.resize(image.size() * 2 / 3);
    add("truncated", image);
  }
  {
    TapeBuilder tape;
    // 200 raw words alternate between 0 and `LEVEL_BIT` before one ordinary frame.
    for (int i = 0; i < 200; ++i) tape.raw_word(i % 2 ? LEVEL_BIT : 0);
    add("count_zero_words", tape.frame(0x41).bytes());
  }
  {
    TapeBuilder tape;
    // Six words whose level alternates between 0 and 1, each carrying the full `COUNT_MASK` count.
    for (int i = 0; i < 6; ++i) tape.word(i % 2, COUNT_MASK);
    add("longest_words", tape.frame(0x41).bytes());
  }
  // The magic alone, and then the magic followed by a single extra byte.
  add("magic_only", image_with({}));
  add("magic_odd_byte", image_with({0x00}));
  add("not_an_image", bytes_of("ORV TAPE IMAGE 1"));
  return seeds;
}

// Each command line holds its arguments separated by NUL bytes. The explicit lengths keep those
// NULs, which a plain literal would cut off: "tape.r38", NUL, "-v" is 8 + 1 + 2 = 11 bytes.
const std::vector<std::string> COMMAND_LINES = {
    std::string("tape.r38\0-v", 11),
    "-h",
    std::string("tape.r38\0-d\0-pr", 16),
    std::string("/v\0x\0-PN\0-t60\0y", 15),
    std::string("-\0/\0", 4),
    "-p",
    "",
};

// For fuzz_r38_build: a settings byte (the extension in its value modulo 6: BAS, IBA, TXT, BIN,
// an unknown one, none; 0x08 and 0x10 give the load and exec addresses, 0x20 the name as
// --name, 0x40 blank padding, 0x80 the reverse phase), the name's length and bytes, the two
// addresses, the file's bytes.
std::vector<std::uint8_t> build_input(std::uint8_t settings, const std::string& name,
                                      const std::string& content) {
  // The name's length takes one byte, so a name longer than 255 bytes would wrap in the cast.
  // Example: `3 | 0x08 | 0x10` is 0x1B, which is 27, and 27 modulo 6 is 3, giving BIN with both
  // addresses.
  std::vector<std::uint8_t> input = {settings, static_cast<std::uint8_t>(name.size())};
  input.insert(input.end(), name.begin(), name.end());
  // The four bytes of the two addresses, identical for every build input.
  input.insert(input.end(), {0x10, 0x00, 0x10, 0x02});
  input.insert(input.end(), content.begin(), content.end());
  return input;
}

const std::vector<std::vector<std::uint8_t>> BUILD_INPUTS = {
    build_input(0, "HELLO", "10 PRINT\r\n"),
    build_input(1, "ICODE", std::string("\x8F\x00\x01", 3)),
    build_input(2 | 0x40, "DATA", "1,2,3\r\n"),
    build_input(3 | 0x08 | 0x10, "GAME", "\x3E\x41\xC9"),
    build_input(3 | 0x08, "NOEXEC", "x"),
    build_input(4, "ODD", "x"),
    build_input(0 | 0x20 | 0x80, "../A/B", "10 END\r\n"),
    build_input(5, ".hidden", ""),
};

// For fuzz_r38_import: short recordings of a compact tape in several containers and sample
// types, within the fuzzers' input size.
void write_recordings(const fs::path& dir) {
  struct Recording {
    const char* name;
    double rate;
    audio::SampleType type;
    audio::Shape shape;
    bool invert;
    // The shorter tape is chosen for the float recording, which has the widest samples of the
    // four.
    bool end_block_only;  // a shorter tape, for the wider sample types
  };
  const Recording recordings[] = {
      {"u8.wav", 8000, audio::SampleType::PCM_8, audio::Shape::SQUARE, false, false},
      {"s16.flac", 8000, audio::SampleType::PCM_16, audio::Shape::SINE, true, false},
      {"s8.aiff", 8000, audio::SampleType::PCM_8, audio::Shape::SINE, false, false},
      {"float.au", 8000, audio::SampleType::FLOAT, audio::Shape::SQUARE, true, true},
  };
  // Two images are built once and shared: a whole compact file, and a tape holding only an end
  // block.
  const std::vector<std::uint8_t> file_image = single(basic_file("HI", "1")).bytes();
  TapeBuilder end_block;
  const std::vector<std::uint8_t> end_image = end_block.block(BLOCK_END, {}, 4).image();
  for (const Recording& r : recordings) {
    const std::vector<std::uint8_t>& image = r.end_block_only ? end_image : file_image;
    audio::RecordingWriter writer;
    audio::ExportSettings settings;
    settings.sample_rate = r.rate;
    settings.shape = r.shape;
    settings.invert = r.invert;
    std::string error = writer.open((dir / r.name).string(), r.rate, r.type);
    // Each step runs only while no earlier step has failed. The first error found is reported, and
    // the program exits with status 1.
    if (error.empty()) {
      // Every span of samples the export makes goes straight to the writer. The writer's returned
      // string becomes the export's error.
      error = audio::export_image(image, settings,
                                  [&](std::span<const float> s) { return writer.write(s); });
    }
    if (error.empty()) error = writer.close();
    if (!error.empty()) {
      std::fprintf(stderr, "make_fuzz_seeds: cannot write %s: %s\n", r.name, error.c_str());
      std::exit(1);
    }
  }
}

// For fuzz_r38_merge: two reads of a tape, each without its magic, the first one's length
// before them.
std::vector<std::uint8_t> merge_input(std::vector<std::uint8_t> first,
                                      const std::vector<std::uint8_t>& second) {
  // Both inputs must be at least `IMAGE_DATA_OFFSET` bytes long. The first read's remaining length
  // goes first, high byte then low: 300 bytes gives 0x01, 0x2C. Lengths above 65535 lose their
  // high bits.
  first.erase(first.begin(), first.begin() + IMAGE_DATA_OFFSET);
  std::vector<std::uint8_t> input = {static_cast<std::uint8_t>(first.size() >> 8),
                                     static_cast<std::uint8_t>(first.size() & 0xFF)};
  input.insert(input.end(), first.begin(), first.end());
  input.insert(input.end(), second.begin() + IMAGE_DATA_OFFSET, second.end());
  return input;
}

void write(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  // Opening, a short write and closing all end the program with status 1, so the seed directory is
  // never silently left incomplete.
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() ||
      std::fclose(out) != 0) {
    std::fprintf(stderr, "make_fuzz_seeds: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Wrong usage exits with 2, keeping it distinct from the status 1 used for write failures.
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_seeds DIR\n");
    return 2;
  }
  const fs::path root = argv[1];
  for (const char* target : {"r38dec_extract", "r38dec_dump", "r38_list", "r38_extract"}) {
    fs::create_directories(root / target);
    // Every image target gets the same seeds, each written as `<name>.r38`. `images()` is rebuilt
    // for each target.
    for (const auto& [name, bytes] : images()) write(root / target / (name + ".r38"), bytes);
  }
  fs::create_directories(root / "r38dec_command_line");
  for (std::size_t i = 0; i < COMMAND_LINES.size(); ++i) {
    // The seeds are numbered args0, args1 and so on, in the order of `COMMAND_LINES`.
    write(root / "r38dec_command_line" / ("args" + std::to_string(i)), bytes_of(COMMAND_LINES[i]));
  }
  fs::create_directories(root / "r38_build");
  for (std::size_t i = 0; i < BUILD_INPUTS.size(); ++i) {
    write(root / "r38_build" / ("file" + std::to_string(i)), BUILD_INPUTS[i]);
  }
  fs::create_directories(root / "r38_import");
  write_recordings(root / "r38_import");
  // A seed that is no audio at all, alongside the real recordings.
  write(root / "r38_import" / "text", bytes_of("not audio at all\n"));
  fs::create_directories(root / "r38_merge");
  // The images are keyed by name so that each merge pair can look up its two reads. `at()` throws
  // if a name in the pairs is not among the seeds.
  std::map<std::string, std::vector<std::uint8_t>> image;
  for (const auto& [name, bytes] : images()) image[name] = bytes;
  const std::pair<const char*, const char*> pairs[] = {{"two_files", "bad_checksum"},
                                                       {"data", "data"},
                                                       {"machine", "truncated"},
                                                       {"short_blocks", "framing_errors"}};
  for (const auto& [first, second] : pairs) {
    // Each merge seed is named after its two images, joined by a plus sign.
    write(root / "r38_merge" / (std::string(first) + "+" + second),
          merge_input(image.at(first), image.at(second)));
  }
  return 0;
}

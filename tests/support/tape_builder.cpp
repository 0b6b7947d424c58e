/*
 * Adds the builder's compound steps on top of the encoder's words, bits and frames, each returning
 * the builder so that a test can chain them, and free helpers for tape files, name fields, images
 * after the magic and seeded byte patterns. Blocks follow one layout: lead-in idle bits, two sync
 * mark bytes, type, length, data, checksum. The damaged kinds drop or disturb one part of it, and
 * the one-phase kinds write their own cells word by word.
 */
#include "support/tape_builder.h"

#include <cstring>

namespace r38::test {

TapeBuilder& TapeBuilder::frames(std::initializer_list<int> values) {
  return frames(std::vector<int>(values));
}

TapeBuilder& TapeBuilder::frames(const std::vector<int>& values) {
  for (int v : values) {
    if (v == DAMAGED) {
      frame(0xFE, 1, 0);
    } else {
      frame(v);
    }
  }
  return *this;
}

TapeBuilder& TapeBuilder::unheard_block(const std::vector<std::uint8_t>& data) {
  // No lead-in, and two zero bytes where the sync mark goes; the checksum is still the true one
  // for a data block.
  frames({0x00, 0x00, BLOCK_DATA, static_cast<int>(data.size())});
  for (std::uint8_t b : data) frame(b);
  return frame(block_checksum(BLOCK_DATA, data));
}

TapeBuilder& TapeBuilder::good_block(int type, const std::vector<std::uint8_t>& data) {
  block(type, data);
  return *this;
}

TapeBuilder& TapeBuilder::block_with_checksum(int type, const std::vector<std::uint8_t>& data,
                                              int checksum) {
  idle_bits(BLOCK_LEAD_IN_BITS);
  frames({SYNC_MARK_FIRST, SYNC_MARK_SECOND, type, static_cast<int>(data.size())});
  for (std::uint8_t b : data) frame(b);
  frame(checksum);
  return *this;
}

TapeBuilder& TapeBuilder::close_call_block(int type, const std::vector<std::uint8_t>& data,
                                           std::size_t at) {
  idle_bits(BLOCK_LEAD_IN_BITS);
  frames({SYNC_MARK_FIRST, SYNC_MARK_SECOND, type, static_cast<int>(data.size())});
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i != at) {
      frame(data[i]);
      continue;
    }
    // The byte is framed by hand (start bit, data bits low first, two stop bits), so that one bit
    // can be replaced.
    bit(0);
    for (int b = 0; b < 8; ++b) {
      if (b == 4) {
        // For bit 4, a 33-count high half and a 23-count low half stand in for its cell; the
        // checksum still covers the true byte.
        word(1, 33).word(0, 23);
      } else {
        bit((data[i] >> b) & 1);
      }
    }
    bit(1).bit(1);
  }
  frame(block_checksum(type, data));
  return *this;
}

TapeBuilder& TapeBuilder::file(const TapeFile& f) {
  encode_file(*this, f);
  return *this;
}

TapeBuilder& TapeBuilder::one_phase_block(Phase readable, int type,
                                          const std::vector<std::uint8_t>& data) {
  // Levels as a decoder reading with `readable` sees them.
  const int flip = readable == phase_ ? 0 : 1;
  // A 1 is two cycles of 14-count halves, 56 counts in all; a 0 is 28 counts high and 60 low, 88
  // counts.
  const auto bit = [&](int value) {
    if (value) {
      word(1 ^ flip, 14).word(0 ^ flip, 14).word(1 ^ flip, 14).word(0 ^ flip, 14);
    } else {
      word(1 ^ flip, 28).word(0 ^ flip, 60);
    }
  };
  const auto byte = [&](int value) {
    bit(0);
    for (int i = 0; i < 8; ++i) bit((value >> i) & 1);
    bit(1);
    bit(1);
  };
  // A low run longer than the decision delay first, so that the lead-in's cells begin with
  // rising edges whatever came before.
  word(0 ^ flip, 60);
  for (int i = 0; i < BLOCK_LEAD_IN_BITS; ++i) bit(1);
  for (int b : {SYNC_MARK_FIRST, SYNC_MARK_SECOND, type, static_cast<int>(data.size())}) byte(b);
  for (std::uint8_t b : data) byte(b);
  byte(block_checksum(type, data));
  return *this;
}

TapeBuilder& TapeBuilder::one_phase_file(Phase readable, const TapeFile& file) {
  // Header block, data blocks in order, then an END block with no data, all in these cells.
  const auto header = header_block_data(file);
  one_phase_block(readable, BLOCK_HEADER, {header.begin(), header.end()});
  for (const auto& data : file_data_blocks(file)) one_phase_block(readable, BLOCK_DATA, data);
  return one_phase_block(readable, BLOCK_END, {});
}

std::array<std::uint8_t, 8> tape_name(const std::string& text, std::uint8_t pad) {
  std::array<std::uint8_t, 8> name;
  name.fill(pad);
  // Text beyond 8 bytes is cut; "AB" with pad 0 gives A, B and six zero bytes.
  std::memcpy(name.data(), text.data(), std::min<std::size_t>(8, text.size()));
  return name;
}

TapeFile basic_file(const std::string& name, const std::string& text, bool ascii) {
  TapeFile f;
  f.name = tape_name(name);
  f.file_type = FILE_BASIC;
  // Two 0xFF bytes mark text kept as ASCII, two zero bytes the rest.
  f.ascii_mark =
      ascii ? std::array<std::uint8_t, 2>{0xFF, 0xFF} : std::array<std::uint8_t, 2>{0, 0};
  f.data.assign(text.begin(), text.end());
  return f;
}

TapeFile data_file(const std::string& name, const std::vector<std::uint8_t>& data) {
  TapeFile f;
  f.name = tape_name(name);
  f.file_type = FILE_BASIC_DATA;
  f.data = data;
  return f;
}

TapeFile machine_file(const std::string& name, const std::vector<std::uint8_t>& program,
                      std::uint16_t load, std::uint16_t exec) {
  TapeFile f;
  f.name = tape_name(name);
  f.file_type = FILE_MACHINE;
  f.data = program;
  f.load_address = load;
  f.exec_address = exec;
  return f;
}

TapeFile unknown_file(const std::string& name, int type, const std::vector<std::uint8_t>& data) {
  TapeFile f;
  f.name = tape_name(name);
  f.file_type = type;
  f.data = data;
  return f;
}

std::vector<std::uint8_t> image_with(std::initializer_list<std::uint8_t> after_magic) {
  std::vector<std::uint8_t> image(IMAGE_MAGIC, IMAGE_MAGIC + IMAGE_MAGIC_LENGTH);
  for (std::uint8_t b : after_magic) image.push_back(b);
  return image;
}

std::vector<std::uint8_t> pattern_bytes(std::size_t count, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(count);
  // A xorshift generator; the hash and the +1 keep seed 0 from starting it at zero, where it would
  // stay zero. Each byte is the state's top eight bits.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return bytes;
}

}  // namespace r38::test

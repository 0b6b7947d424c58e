// The block layer: how a block is found and checked in a stream of framed bytes. The decoder
// and the tick-by-tick reference used in tests differ in how they make bytes, never in this.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decode/tape_format.h"

namespace r38 {

// Finds the next block in the bytes `source.read_byte()` gives and stores its data bytes in
// `buffer` from position 0 onwards. Returns the number of data bytes, CHECKSUM_ERROR or
// END_OF_INPUT. `block_type` receives the type byte as soon as it has been read;
// `block_offset` the image offset of the word in which the byte 0x01 last read as a possible
// sync mark began (`source.last_byte_offset()`); `frame`, where given, the length and checksum
// bytes as read, once they have been read.
template <class Source>
int read_block_from(Source& source, BlockBuffer& buffer, int& block_type,
                    std::uint64_t& block_offset, BlockFrame* frame = nullptr) {
  // Both bytes of the sync mark must be read within this call: a 0x01 that ended the previous
  // block does not pair with a 0x3C read first here.
  int previous = 0;
  for (;;) {
    const int byte = source.read_byte();
    if (byte == END_OF_INPUT) return END_OF_INPUT;
    if (previous == SYNC_MARK_FIRST && byte == SYNC_MARK_SECOND) break;
    if (byte == SYNC_MARK_FIRST) block_offset = source.last_byte_offset();
    previous = byte;
  }
  const int type = source.read_byte();
  block_type = type;
  if (type == END_OF_INPUT) return END_OF_INPUT;
  const int length = source.read_byte();
  if (length == END_OF_INPUT) return END_OF_INPUT;
  // A damaged byte counts in the sum as -2, which agrees with 0xFE in its low 8 bits. A damaged
  // length reads no data at all.
  int sum = type + length;
  int count = 0;
  while (count < length) {
    const int byte = source.read_byte();
    if (byte == END_OF_INPUT) return END_OF_INPUT;
    buffer[static_cast<std::size_t>(count)] = static_cast<std::uint8_t>(byte & 0xFF);
    sum += byte;
    ++count;
  }
  const int checksum = source.read_byte();
  if (checksum == END_OF_INPUT) return END_OF_INPUT;
  if (frame != nullptr) *frame = {length, checksum};
  return checksum == (sum & 0xFF) ? count : CHECKSUM_ERROR;
}

}  // namespace r38

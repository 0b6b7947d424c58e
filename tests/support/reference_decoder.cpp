#include "support/reference_decoder.h"

#include "decode/block_layer.h"

namespace r38::test {

int ReferenceDecoder::take_tick() {
  while (pulse_ticks_ <= 0) {
    const int high = reader_.read_image_byte();
    if (high == END_OF_INPUT) return END_OF_INPUT;
    // A word cut short by the end of the image is never used.
    const int low = reader_.read_image_byte();
    if (low == END_OF_INPUT) return END_OF_INPUT;
    const unsigned word = static_cast<unsigned>(high) << 8 | static_cast<unsigned>(low);
    pulse_ticks_ += TICKS_PER_COUNT * static_cast<std::int32_t>(word & COUNT_MASK);
    pulse_level_ = (word & LEVEL_BIT) ? 1 : 0;
  }
  --pulse_ticks_;
  return phase_ == PHASE_NORMAL ? pulse_level_ : 1 - pulse_level_;
}

int ReferenceDecoder::read_bit() {
  int level;
  do {  // wait for a low tick
    level = take_tick();
    if (level == END_OF_INPUT) return END_OF_INPUT;
  } while (level != 0);
  do {  // wait for the rising edge: the first high tick after a low one
    level = take_tick();
    if (level == END_OF_INPUT) return END_OF_INPUT;
  } while (level != 1);
  // Sample. The stage always makes all its steps, so a sample point beyond the end of the image
  // is reported as END_OF_INPUT rather than as the level of the last tick seen.
  for (int step = 0; step < SAMPLE_DELAY; ++step) level = take_tick();
  return level;
}

int ReferenceDecoder::read_byte() {
  int bit;
  do {  // idle 1 bits before the start bit are skipped
    bit = read_bit();
    if (bit == END_OF_INPUT) return END_OF_INPUT;
  } while (bit != 0);
  // A bit returns with its sampled word still current, so that word is the last one read.
  byte_offset_ = reader_.offset() - 2;
  int value = 0;
  for (int i = 0; i < 8; ++i) {
    bit = read_bit();
    if (bit == END_OF_INPUT) return END_OF_INPUT;
    value = (value >> 1) | (bit << 7);
  }
  const int stop1 = read_bit();
  if (stop1 == END_OF_INPUT) return END_OF_INPUT;
  const int stop2 = read_bit();
  if (stop2 == END_OF_INPUT) return END_OF_INPUT;
  return (stop1 == 1 && stop2 == 1) ? value : FRAMING_ERROR;
}

int ReferenceDecoder::read_block(BlockBuffer& buffer, int& block_type) {
  return read_block_from(*this, buffer, block_type, block_offset_);
}

}  // namespace r38::test

/*
 * Decodes the blocks of a tape image by skipping its magic and running a TapeDecoder over the
 * rest, and reports each block found. A helper in the unnamed namespace hands every block, with
 * its read buffer, to a callback. survey_blocks keeps only where the blocks lie, and read_blocks
 * also copies their bytes.
 */
#include "audio/block_survey.h"

#include "decode/image_reader.h"
#include "decode/tape_decoder.h"

namespace r38::audio {

std::vector<BlockSite> survey_blocks(std::span<const std::uint8_t> image, Phase phase) {
  std::vector<BlockSite> sites;
  ImageReader reader(image.data(), image.size());
  survey_blocks(reader, phase, [&](const BlockSite& site) { sites.push_back(site); });
  return sites;
}

namespace {

// Hands every block to `each` with the buffer its data bytes were read into.
void each_block(ImageReader& image, Phase phase,
                const std::function<void(const BlockSite&, const BlockBuffer&, int)>& each) {
  // An image of the magic alone holds no block.
  if (image.peek(IMAGE_DATA_OFFSET + 1) <= IMAGE_DATA_OFFSET) return;
  image.skip(IMAGE_DATA_OFFSET);
  TapeDecoder decoder(image, phase);
  BlockBuffer buffer;
  for (;;) {
    int type = 0;
    const int result = decoder.read_block(buffer, type);
    // Only the end of input stops the loop; any other result, a checksum error included, is
    // reported as a block.
    if (result == END_OF_INPUT) break;
    each(BlockSite{decoder.block_offset(), decoder.offset(), type, result == CHECKSUM_ERROR},
         buffer, result);
  }
}

}  // namespace

void survey_blocks(ImageReader& image, Phase phase,
                   const std::function<void(const BlockSite&)>& each) {
  each_block(image, phase, [&](const BlockSite& site, const BlockBuffer&, int) { each(site); });
}

std::vector<BlockContent> read_blocks(std::span<const std::uint8_t> image, Phase phase) {
  std::vector<BlockContent> blocks;
  ImageReader reader(image.data(), image.size());
  each_block(reader, phase, [&](const BlockSite& site, const BlockBuffer& buffer, int length) {
    BlockContent block{site, {}};
    // A negative result from read_block leaves the block with no data bytes.
    if (length >= 0) block.data.assign(buffer.bytes, buffer.bytes + length);
    blocks.push_back(std::move(block));
  });
  return blocks;
}

}  // namespace r38::audio

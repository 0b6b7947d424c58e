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

void survey_blocks(ImageReader& image, Phase phase,
                   const std::function<void(const BlockSite&)>& each) {
  // An image of the magic alone holds no block.
  if (image.peek(IMAGE_DATA_OFFSET + 1) <= IMAGE_DATA_OFFSET) return;
  image.skip(IMAGE_DATA_OFFSET);
  TapeDecoder decoder(image, phase);
  BlockBuffer buffer;
  for (;;) {
    int type = 0;
    const int result = decoder.read_block(buffer, type);
    if (result == END_OF_INPUT) break;
    each(BlockSite{decoder.block_offset(), decoder.offset(), type, result == CHECKSUM_ERROR});
  }
}

}  // namespace r38::audio

// Every block of a tape image, good or damaged, with where it lies.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "decode/image_reader.h"
#include "decode/tape_format.h"

namespace r38::audio {

struct BlockSite {
  std::uint64_t offset;      // image offset of the word in which the block's sync mark begins
  std::uint64_t end_offset;  // image offset just past the word in which its checksum ended
  int type;                  // the type byte as read
  bool damaged;              // its checksum failed
};

// A block with what it holds: its type byte and data bytes as read.
struct BlockContent {
  BlockSite site;
  std::vector<std::uint8_t> data;
};

// Decodes the whole image (magic included) with the given phase.
std::vector<BlockSite> survey_blocks(std::span<const std::uint8_t> image, Phase phase);
// The same for an image read from its first byte, each block handed to `each` as it is found.
void survey_blocks(ImageReader& image, Phase phase,
                   const std::function<void(const BlockSite&)>& each);
// Every block of the whole image with its bytes (none for a damaged one).
std::vector<BlockContent> read_blocks(std::span<const std::uint8_t> image, Phase phase);

}  // namespace r38::audio

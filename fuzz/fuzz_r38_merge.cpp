// r38 merge over two arbitrary reads: their blocks grouped into files, lined up and merged, and
// the image written from them. A merge that calls the tape intact must come back the same from
// its own image.
//
// Input layout: the first read's length (2 bytes, big-endian), the first read's image words,
// then the second read's.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "decode/image_reader.h"
#include "decode/tape_decoder.h"
#include "extract/merge.h"

namespace {

r38::ReadTape read_words(const std::uint8_t* words, std::size_t size) {
  r38::ImageReader reader(words, size);
  r38::TapeDecoder decoder(reader, r38::PHASE_NORMAL);
  return r38::read_tape_blocks(decoder);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t first = std::min<std::size_t>(data[0] << 8 | data[1], size - 2);
  const std::vector<r38::ReadTape> reads = {read_words(data + 2, first),
                                            read_words(data + 2 + first, size - 2 - first)};
  const r38::MergeResult result = r38::merge_reads(reads);
  const std::vector<std::uint8_t> image = r38::encode_merged(result);
  if (!result.intact()) return 0;

  const std::vector<r38::ReadTape> again = {
      read_words(image.data() + r38::IMAGE_DATA_OFFSET, image.size() - r38::IMAGE_DATA_OFFSET)};
  const r38::MergeResult remerged = r38::merge_reads(again);
  if (!remerged.intact() || r38::encode_merged(remerged) != image) std::abort();
  return 0;
}

/*
 * Chooses the phase to read a tape image with by reading the image once in each phase into
 * counting catalogues and comparing what each yields. Each pass checks the image's start through
 * start_image, runs the decoder with that phase and hands its events to a catalogue. yield_of then
 * reduces each catalogue to complete files and good blocks for better_phase.
 */
#include "extract/phase_choice.h"

#include <algorithm>

#include "decode/tape_decoder.h"

namespace r38 {

PhaseYield yield_of(const TapeCatalogue& catalogue) {
  return {catalogue.complete_files(), catalogue.good_blocks()};
}

Phase better_phase(const PhaseYield& normal, const PhaseYield& reverse) {
  // Complete files decide before good blocks: normal {2 files, 10 blocks} beats reverse {1 file,
  // 40 blocks}.
  if (reverse.complete_files != normal.complete_files) {
    return reverse.complete_files > normal.complete_files ? PHASE_REVERSE : PHASE_NORMAL;
  }
  // Reverse needs strictly more, so equal counts choose normal.
  return reverse.good_blocks > normal.good_blocks ? PHASE_REVERSE : PHASE_NORMAL;
}

bool start_image(ImageReader& reader, BlockBuffer& buffer) {
  const std::size_t available = reader.peek(FIRST_LINE_LENGTH);
  load_first_line(reader.data(), available, buffer);
  // The first line is loaded into `buffer` before the check, so it is loaded even when false is
  // returned.
  if (!is_tape_image(reader.data(), available)) return false;
  reader.skip(IMAGE_DATA_OFFSET);
  return true;
}

void read_image(std::span<const std::uint8_t> image, Phase phase, ExtractorEvents& events) {
  ImageReader reader(image.data(), image.size());
  read_image(reader, phase, events);
}

void read_image(ImageReader& image, Phase phase, ExtractorEvents& events) {
  BlockBuffer buffer;
  if (!start_image(image, buffer)) return;
  TapeDecoder decoder(image, phase);
  extract_files(decoder, buffer, events);
}

Phase choose_phase(std::span<const std::uint8_t> image) {
  Phase chosen = PHASE_NORMAL;
  choose_phase(image_in_memory(image), chosen);
  return chosen;
}

std::string weigh_phases(const ImagePasses& image, PhaseYield& normal, PhaseYield& reverse) {
  TapeCatalogue normal_files(CatalogueMemory::COUNTS);
  TapeCatalogue reverse_files(CatalogueMemory::COUNTS);
  std::string why =
      image([&](ImageReader& reader) { read_image(reader, PHASE_NORMAL, normal_files); });
  // The reverse pass runs only when the normal pass read the image; on any failure both yields are
  // left as they were.
  if (why.empty()) {
    why = image([&](ImageReader& reader) { read_image(reader, PHASE_REVERSE, reverse_files); });
  }
  if (why.empty()) {
    normal = yield_of(normal_files);
    reverse = yield_of(reverse_files);
  }
  return why;
}

std::string choose_phase(const ImagePasses& image, Phase& chosen) {
  PhaseYield normal, reverse;
  const std::string why = weigh_phases(image, normal, reverse);
  chosen = why.empty() ? better_phase(normal, reverse) : PHASE_NORMAL;
  return why;
}

}  // namespace r38

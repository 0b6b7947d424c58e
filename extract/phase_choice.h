// Which phase a tape is read with when the user leaves the choice to the program. Every command
// that chooses (listing, extracting, the scope, the import of a recording) asks here, so that
// they all agree.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "decode/image_passes.h"
#include "decode/image_reader.h"
#include "decode/tape_format.h"
#include "extract/catalogue.h"
#include "extract/extractor.h"

namespace r38 {

// How a tape's levels are taken: as stored, upside down, or whichever way up reads better.
enum class PhaseChoice { NORMAL, REVERSE, AUTO };

// What reading a tape with one phase yields, as far as the choice goes.
struct PhaseYield {
  long complete_files = 0;
  long good_blocks = 0;
};
PhaseYield yield_of(const TapeCatalogue& catalogue);

// The phase that yields more complete files, then more good blocks; normal when they tie. A
// stray good block or two cannot outweigh a file that reads whole the other way up.
Phase better_phase(const PhaseYield& normal, const PhaseYield& reverse);

// Stands `reader` on the image's first word, with its first line loaded into `buffer` as the
// converter loads it. False when the reader holds no tape image (or, see
// reader.read_error(), its start could not be read).
bool start_image(ImageReader& reader, BlockBuffer& buffer);

// Runs the recogniser over a whole tape image held in memory, magic included, with `phase`.
// An image without the magic yields no event at all.
void read_image(std::span<const std::uint8_t> image, Phase phase, ExtractorEvents& events);

// The same over an image read from its first byte.
void read_image(ImageReader& image, Phase phase, ExtractorEvents& events);

// Both phases of an image read once each, keeping only what the choice weighs. Returns an empty
// string or why the image could not be read.
std::string weigh_phases(const ImagePasses& image, PhaseYield& normal, PhaseYield& reverse);

// Both phases of an image held in memory, weighed by better_phase.
Phase choose_phase(std::span<const std::uint8_t> image);
// The same for an image read once for each phase, keeping only what the choice weighs. Returns
// an empty string or why the image could not be read (`chosen` is normal then).
std::string choose_phase(const ImagePasses& image, Phase& chosen);

}  // namespace r38

// r38 import over arbitrary bytes taken for a recording: the sound file library's reading, the
// slicer, the speed calibration and the polarity check, then the scope's analysis and the
// export of the image made. Whatever the bytes, an image that comes out must be one the
// converter accepts, and every block's place in it must be where the image holds a block. The
// recording is also read in windows of a few thousand samples, so that the seams between
// windows meet every kind of signal, and with damaged blocks repaired: a repaired block is never
// trusted.
#include <cmath>
#include <cstdlib>
#include <string>

#include "audio/block_survey.h"
#include "audio/exporter.h"
#include "audio/importer.h"
#include "audio/recording.h"
#include "audio/scope.h"
#include "decode/tape_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace r38;
  // Compressed formats turn a few bytes into many samples; a minute at 44,100 Hz is plenty.
  constexpr std::size_t MAX_SAMPLES = 1 << 22;
  audio::Recording recording;
  if (!audio::read_recording({data, size}, 0, recording, MAX_SAMPLES).empty()) return 0;
  if (recording.samples.size() > MAX_SAMPLES) std::abort();
  if (recording.samples.empty() || !(recording.sample_rate > 0)) std::abort();

  audio::ImportResult result;
  if (!audio::import_recording(recording, {}, result).empty()) return 0;
  const auto& image = result.image;
  if (!is_tape_image(image.data(), image.size())) std::abort();
  if (image[IMAGE_DATA_OFFSET] != 0x00 || image.size() % 2 != 0) std::abort();
  if (!(result.short_half_cycle > 0)) std::abort();
  const auto sites = audio::survey_blocks(image, PHASE_NORMAL);
  if (sites.size() != result.blocks.size()) std::abort();
  for (std::size_t i = 0; i < sites.size(); ++i) {
    if (sites[i].offset != result.blocks[i].offset) std::abort();
    if (result.blocks[i].end_sample < result.blocks[i].sample) std::abort();
  }

  audio::ImportSettings windowed;
  windowed.window_samples = 4096 + size % 8192;
  windowed.repair = true;
  audio::ImportResult pieces;
  if (audio::import_recording(recording, windowed, pieces).empty()) {
    if (!is_tape_image(pieces.image.data(), pieces.image.size())) std::abort();
    const auto parts = audio::survey_blocks(pieces.image, PHASE_NORMAL);
    for (std::size_t i = 0; i < parts.size() && i < pieces.blocks.size(); ++i) {
      if (pieces.blocks[i].end_sample < pieces.blocks[i].sample) std::abort();
      if (pieces.blocks[i].changed > 0 && !parts[i].damaged && !pieces.blocks[i].uncertain)
        std::abort();
    }
  }

  audio::ScopeReport scope;
  if (!audio::scope_recording(result, image_in_memory(image), scope).empty()) std::abort();
  for (const auto& d : scope.damaged) {
    if (d.sample < 0 || d.end_sample < d.sample ||
        static_cast<std::size_t>(d.end_sample) > recording.samples.size()) {
      std::abort();
    }
  }

  audio::ExportSettings settings;
  settings.sample_rate = 8000;
  std::size_t samples = 0;
  audio::export_image(image, settings, [&](std::span<const float> chunk) {
    for (float v : chunk) {
      if (!std::isfinite(v) || std::abs(v) > 1) std::abort();
    }
    samples += chunk.size();
    return std::string();
  });
  return 0;
}

// A tape image to audio that a machine or an emulator can load.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "audio/recording.h"
#include "decode/image_reader.h"
#include "decode/tape_format.h"

namespace r38::audio {

enum class Shape {
  SQUARE,  // the stored levels as they are; edges between samples are area-averaged
  SINE,    // each half-cycle a half sine: no harmonics for a tape head or a loader to mind
};

struct ExportSettings {
  double sample_rate = 44100;
  double baud = 1200;  // bit cells a second; a bit cell is 504 ticks
  Shape shape = Shape::SQUARE;
  bool invert = false;     // play every level the other way up
  double amplitude = 0.9;  // of a level, full scale being 1
};

// A bit cell's length lives with the format (decode/tape_format.h).
using r38::TICKS_PER_BIT_CELL;

// The fewest samples a bit cell may span and still be read back by the importer: a short
// half-cycle (a quarter of a cell) must cover more than one sample. Found by exporting tapes in
// both shapes at 1200 to 20,000 baud and importing them again: from 5.2 samples a cell on, every
// block read back; with fewer, none did at some rates. Rounded up for a margin.
inline constexpr double LEAST_SAMPLES_PER_BIT_CELL = 5.5;

// The lowest sample rate that holds `baud` bit cells a second, in whole hertz.
double least_sample_rate(double baud);

// The most samples export_image can produce for `image` under `settings`, found by summing its
// words' durations without rendering them.
std::uint64_t exported_samples(std::span<const std::uint8_t> image, const ExportSettings& settings);
// The same for an image read from `image`'s first byte (magic included) to its end.
std::uint64_t exported_samples(ImageReader& image, const ExportSettings& settings);

// Hands over the samples in order, a chunk at a time; returns an empty string or why it
// could not take them, which ends the export.
using SampleSink = std::function<std::string(std::span<const float>)>;

// Renders the words of `image` (magic included) as they are stored. Returns an empty string or
// the sink's complaint.
std::string export_image(std::span<const std::uint8_t> image, const ExportSettings& settings,
                         const SampleSink& sink, const ProgressFn& progress = {});
// The same for an image read from `image`'s first byte to its end as the samples go out, so
// that no more of it is held than the reader's chunk. `image_size`, when known, measures the
// progress.
std::string export_image(ImageReader& image, const ExportSettings& settings, const SampleSink& sink,
                         const ProgressFn& progress = {}, std::uint64_t image_size = 0);

}  // namespace r38::audio

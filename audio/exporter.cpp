#include "audio/exporter.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "decode/tape_format.h"
#include "encode/tape_encoder.h"

namespace r38::audio {
namespace {

constexpr std::size_t CHUNK = 8192;

class ChunkedSink {
 public:
  explicit ChunkedSink(const SampleSink& sink) : sink_(sink) { chunk_.reserve(CHUNK); }
  void put(float v) {
    chunk_.push_back(v);
    if (chunk_.size() == CHUNK) flush();
  }
  void flush() {
    if (!chunk_.empty() && error_.empty()) error_ = sink_(chunk_);
    chunk_.clear();
  }
  const std::string& error() const { return error_; }

 private:
  const SampleSink& sink_;
  std::vector<float> chunk_;
  std::string error_;
};

double samples_per_count(const ExportSettings& settings) {
  return settings.sample_rate / (settings.baud * TICKS_PER_BIT_CELL) * TICKS_PER_COUNT;
}

// Stands `image` on its first word. False when it ends before that.
bool skip_magic(ImageReader& image) {
  if (image.peek(IMAGE_DATA_OFFSET) < IMAGE_DATA_OFFSET) return false;
  image.skip(IMAGE_DATA_OFFSET);
  return true;
}

// The next whole word; false at the end (an odd final byte is no word).
bool next_word(ImageReader& image, unsigned& word) {
  if (image.buffered() < 2 && image.peek(2) < 2) return false;
  word = static_cast<unsigned>(image.data()[0]) << 8 | image.data()[1];
  image.skip(2);
  return true;
}

}  // namespace

double least_sample_rate(double baud) {
  return std::ceil(LEAST_SAMPLES_PER_BIT_CELL * baud);
}

std::uint64_t exported_samples(std::span<const std::uint8_t> image,
                               const ExportSettings& settings) {
  ImageReader reader(image.data(), image.size());
  return exported_samples(reader, settings);
}

std::uint64_t exported_samples(ImageReader& image, const ExportSettings& settings) {
  std::uint64_t counts = 0;
  unsigned word = 0;
  if (skip_magic(image)) {
    while (next_word(image, word)) counts += word & COUNT_MASK;
  }
  // Both shapes put out one sample per sample period begun, plus the square's last partial one.
  return static_cast<std::uint64_t>(
             std::ceil(static_cast<double>(counts) * samples_per_count(settings))) +
         1;
}

std::string export_image(std::span<const std::uint8_t> image, const ExportSettings& settings,
                         const SampleSink& sink, const ProgressFn& progress) {
  ImageReader reader(image.data(), image.size());
  return export_image(reader, settings, sink, progress, image.size());
}

std::string export_image(ImageReader& image, const ExportSettings& settings, const SampleSink& sink,
                         const ProgressFn& progress, std::uint64_t image_size) {
  ChunkedSink out(sink);
  if (!skip_magic(image)) return {};
  const double samples_per_count = audio::samples_per_count(settings);
  // Half sines would turn long runs (pauses, silence) into slow humps; there the level holds,
  // reached and left by quarter sines as long as a long half-cycle.
  const double ramp = LONG_HALF_CYCLE * samples_per_count;

  double t = 0;     // start of the current run, in samples
  double area = 0;  // square: the level integrated over the current sample so far
  double next = 0;  // sine: the centre of the next sample
  unsigned word = 0;
  for (std::uint64_t w = 0; out.error().empty() && next_word(image, word); ++w) {
    const unsigned count = word & COUNT_MASK;
    if (count == 0) continue;
    const bool high = ((word & LEVEL_BIT) != 0) != settings.invert;
    const double level = high ? settings.amplitude : -settings.amplitude;
    const double length = count * samples_per_count;
    const double end = t + length;
    if (settings.shape == Shape::SQUARE) {
      double from = t;
      while (from < end) {
        const double sample_end = std::floor(from) + 1;
        const double to = std::min(end, sample_end);
        area += level * (to - from);
        from = to;
        if (to == sample_end) {
          out.put(static_cast<float>(area));
          area = 0;
        }
      }
    } else {
      for (; next < end; next += 1) {
        const double into = next - t;
        double shape;
        if (length <= ramp) {
          shape = std::sin(std::numbers::pi * into / length);
        } else if (into < ramp / 2) {
          shape = std::sin(std::numbers::pi * into / ramp);
        } else if (end - next < ramp / 2) {
          shape = std::sin(std::numbers::pi * (end - next) / ramp);
        } else {
          shape = 1;
        }
        out.put(static_cast<float>(level * shape));
      }
    }
    t = end;
    if (progress && image_size > 0 && w % 65536 == 0) {
      progress(static_cast<double>(image.offset()) / static_cast<double>(image_size));
    }
  }
  if (settings.shape == Shape::SQUARE && area != 0) out.put(static_cast<float>(area));
  out.flush();
  if (progress) progress(1);
  return out.error();
}

}  // namespace r38::audio

/*
 * Test helpers that build a tape holding one file of each type with the outputs it should give,
 * and decode an image in process through ImageReader, TapeDecoder and extract_files into a
 * Collect. Images are also rendered to audio with audio::export_image, then worn by speed drift, a
 * low-pass filter, gain, inversion, noise, a fade and a DC offset, each chosen in a Degradation.
 */
#include "support/audio_fixtures.h"

#include <cmath>
#include <numbers>
#include <random>

#include "decode/image_reader.h"
#include "decode/tape_decoder.h"
#include "support/run_program.h"

namespace r38::test {

// One of each file type, small enough to keep the recordings a few seconds long, with a pause
// of about a second between two of them: a run too long for one image word.
TapeBuilder every_file_type() {
  TapeBuilder tape;
  tape.file(basic_file("HELLO", "10 PRINT \"HI\"\r\n20 GOTO 10\r\n"))
      .word(0, 3 * COUNT_MASK)
      .file(basic_file("ICODE", std::string("\x8F\x01\x02\x00\xFF", 5), false))
      .file(data_file("SCORES", pattern_bytes(40, 3)))
      .file(machine_file("GAME", pattern_bytes(60, 7), 0xC000, 0xC010));
  return tape;
}

// Built on the first call and shared after it; names and bytes match what every_file_type puts on
// the tape.
const Files& expected_files() {
  static const Files files = {
      {"HELLO.BAS", bytes_of("10 PRINT \"HI\"\r\n20 GOTO 10\r\n")},
      {"ICODE.IBA", {0x8F, 0x01, 0x02, 0x00, 0xFF}},
      {"SCORES.TXT", pattern_bytes(40, 3)},
      {"GAME.BIN", pattern_bytes(60, 7)},
  };
  return files;
}

Collect files_on(const std::vector<std::uint8_t>& image) {
  Collect collect;
  // The reader starts past the image's header, IMAGE_DATA_OFFSET bytes in, and the decoder reads
  // in normal phase.
  ImageReader reader(image.data() + IMAGE_DATA_OFFSET, image.size() - IMAGE_DATA_OFFSET);
  TapeDecoder decoder(reader, PHASE_NORMAL);
  BlockBuffer buffer;
  extract_files(decoder, buffer, collect);
  return collect;
}

// Names and lengths, for a failure message.
std::string describe(const Files& files) {
  std::string text;
  for (const auto& [name, bytes] : files) text += name + " " + std::to_string(bytes.size()) + "; ";
  return text;
}

std::vector<float> render(const std::vector<std::uint8_t>& image, audio::ExportSettings settings) {
  std::vector<float> samples;
  audio::export_image(image, settings, [&](std::span<const float> chunk) {
    samples.insert(samples.end(), chunk.begin(), chunk.end());
    return std::string();
  });
  return samples;
}

std::vector<float> degrade(const std::vector<std::uint8_t>& image, const Degradation& d) {
  audio::ExportSettings settings;
  settings.sample_rate = d.rate;
  // Speed scales the baud rate: a speed of 1.02 renders at 1224 baud.
  settings.baud = 1200 * d.speed;
  settings.shape = d.shape;
  std::vector<float> clean = render(image, settings);
  std::vector<float> out;
  // The read step grows linearly from 1 to 1+drift across the recording, with linear interpolation
  // between neighbours; with a drift of 0.1 the last samples are read 1.1 apart, so the result is
  // shorter, and the loop stops before k+1 would pass the end.
  if (d.drift != 0) {  // resample along a linearly changing speed
    double at = 0;
    for (std::size_t i = 0; at + 1 < clean.size(); ++i) {
      const auto k = static_cast<std::size_t>(at);
      out.push_back(static_cast<float>(clean[k] + (clean[k + 1] - clean[k]) * (at - k)));
      at += 1 + d.drift * static_cast<double>(i) / static_cast<double>(clean.size());
    }
  } else {
    out = clean;
  }
  if (d.lowpass_hz > 0) {
    // A one-pole low-pass, a = 1 - exp(-2π·cutoff/rate).
    const double a = 1 - std::exp(-2 * std::numbers::pi * d.lowpass_hz / d.rate);
    double y = 0;
    for (float& x : out) x = static_cast<float>(y += a * (x - y));
  }
  // Mean power before gain and fade, so the noise's standard deviation is the signal's RMS times
  // 10^(-snr/20): at 20 dB the noise RMS is a tenth of the signal's.
  double power = 0;
  for (float x : out) power += static_cast<double>(x) * x;
  power /= static_cast<double>(out.size());
  const double gain = std::pow(10.0, d.gain_db / 20) * (d.inverted ? -1 : 1);
  // A fixed seed gives the same noise on every run.
  std::mt19937 random(38);
  std::normal_distribution<double> noise(0, std::sqrt(power) * std::pow(10.0, -d.snr_db / 20));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double n = std::isfinite(d.snr_db) ? noise(random) : 0;
    const double share = static_cast<double>(i) / static_cast<double>(out.size());
    // The fade runs from 0 dB at the first sample to fade_db at the last, so -6 dB leaves the end
    // at about half.
    const double fade = std::pow(10.0, d.fade_db * share / 20);
    // The DC offset is scaled by the export amplitude and added before gain and fade, so inversion
    // flips it too.
    out[i] = static_cast<float>(gain * fade * (out[i] + n + d.dc * settings.amplitude));
  }
  return out;
}

}  // namespace r38::test

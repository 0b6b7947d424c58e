// Tapes played to audio for the import's tests: a tape of every file type, the files it must
// give back, and recordings of it degraded the way worn tapes and poor recordings are.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "audio/exporter.h"
#include "audio/recording.h"
#include "extract/extractor.h"
#include "support/tape_builder.h"

namespace r38::test {

using Files = std::map<std::string, std::vector<std::uint8_t>>;

// One of each file type, small enough to keep the recordings a few seconds long, with a pause
// of about a second between two of them: a run too long for one image word.
TapeBuilder every_file_type();
// The files every_file_type() holds, by their output names.
const Files& expected_files();

// The files an image holds, and how many checksums failed on the way.
class Collect : public ExtractorEvents {
 public:
  Files files;
  int damaged = 0;
  void checksum_error(bool, std::uint64_t) override { ++damaged; }
  bool file_started(const FileHeader& header) override {
    current_ = &files[header.output_name];
    return true;
  }
  void file_data(const std::uint8_t* bytes, std::size_t count) override {
    current_->insert(current_->end(), bytes, bytes + count);
  }
  void file_ended(const FileSummary&) override {}

 private:
  std::vector<std::uint8_t>* current_ = nullptr;
};
Collect files_on(const std::vector<std::uint8_t>& image);

// Names and lengths, for a failure message.
std::string describe(const Files& files);

// The image played to samples.
std::vector<float> render(const std::vector<std::uint8_t>& image, audio::ExportSettings settings);

// How a recording went wrong. The defaults leave it as exported.
struct Degradation {
  std::string name;
  audio::SampleType type = audio::SampleType::PCM_16;
  double rate = 44100;
  audio::Shape shape = audio::Shape::SQUARE;
  double gain_db = 0;  // of the exported level (0.9 of full scale)
  double fade_db = 0;  // the level changing by this much from start to end
  double dc = 0;       // offset, as a share of the amplitude
  // The whole signal upside down. The standard cells read alike either way up, so this must
  // simply not hurt.
  bool inverted = false;
  double snr_db = INFINITY;  // white noise against the signal's power
  double speed = 1;          // played this much faster than recorded
  double drift = 0;          // speed changing by this share from start to end
  double lowpass_hz = 0;     // a first-order low-pass (a dull head)
};
std::vector<float> degrade(const std::vector<std::uint8_t>& image, const Degradation& d);

}  // namespace r38::test

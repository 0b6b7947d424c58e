#include "input/tape_scan.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace r38::input {

TapeSource::~TapeSource() {
  if (fd_ >= 0) ::close(fd_);
}

std::string TapeSource::start() {
  if (start_image(reader_, buffer_)) return {};
  return reader_.read_error() != 0 ? std::strerror(reader_.read_error()) : "not a tape image";
}

double TapeScan::seconds_at(std::uint64_t offset) const {
  if (!(imported.sample_rate > 0)) return 0;
  return imported.sample_at(offset) / imported.sample_rate;
}

ReadDoubts read_doubts(const audio::ImportResult& imported) {
  ReadDoubts doubts;
  const audio::BlockList& blocks = imported.blocks;
  for (const audio::BlockRead& block : blocks) {
    if (block.uncertain && !block.damaged) doubts.uncertain.push_back(block.offset);
  }
  std::sort(doubts.uncertain.begin(), doubts.uncertain.end());
  // The blocks are in tape order, and so in the order of their samples.
  for (const double sample : imported.lost_blocks) {
    const std::size_t after =
        blocks.partition_point([&](const audio::BlockRead& b) { return b.sample < sample; });
    doubts.lost_before.push_back(after == blocks.size() ? UINT64_MAX : blocks.get(after).offset);
  }
  std::sort(doubts.lost_before.begin(), doubts.lost_before.end());
  return doubts;
}

namespace {

// One pass of `body` over the tape's image with the tape's phase. Sets scan.error, and returns
// false, when the image could not be read to its end (`body` still saw what came before).
bool read_once(Tape& tape, TapeScan& scan, const TapePass& body) {
  std::unique_ptr<TapeSource> source;
  if (const int fd = tape.image_pass(scan.error); fd >= 0) {
    source = std::make_unique<TapeSource>(fd, tape.phase());
    scan.error = source->start();
    if (!scan.error.empty()) return false;
  }
  if (!source) return false;
  if (tape.imported() != nullptr) source->set_imported(&tape.imported()->imported);
  body(*source);
  if (const int error = source->reader().read_error(); error != 0) {
    scan.error = std::strerror(error);
    return false;
  }
  return true;
}

// The catalogue of one pass, made anew, with a recording's doubts expected.
void catalogue_pass(TapeSource& source, TapeCatalogue& catalogue, ExtractorEvents* also) {
  catalogue = TapeCatalogue(catalogue.memory());
  if (source.imported() != nullptr) catalogue.expect_doubts(read_doubts(*source.imported()));
  if (also != nullptr) {
    EventTee tee(*also, catalogue);
    extract_files(source.decoder(), source.buffer(), tee);
  } else {
    extract_files(source.decoder(), source.buffer(), catalogue);
  }
}

}  // namespace

TapeScan scan_tape_with(const std::string& path, const TapeOptions& options, const TapePass& pass) {
  TapeScan scan;
  scan.automatic = options.phase == PhaseChoice::AUTO;
  scan.phase = options.phase == PhaseChoice::REVERSE ? PHASE_REVERSE : PHASE_NORMAL;
  Tape tape;
  if (const Tape::Opened opened = tape.open(path, options); !opened.ok()) {
    scan.error = opened.why;
    return scan;
  }
  if (tape.from_recording()) {
    scan.from_recording = true;
    // The import stored the levels so that its image reads in the normal phase; the phase
    // named is the way up the recording was read.
    scan.phase = tape.imported()->imported.inverted ? PHASE_REVERSE : PHASE_NORMAL;
  } else if (scan.automatic) {
    // A tape that cannot be read to its end is read in the normal phase, as far as it can be:
    // what comes before the failure is still written, and the pass below reports the failure.
    if (tape.weigh_phase().empty()) {
      scan.normal_yield = tape.normal_yield();
      scan.reverse_yield = tape.reverse_yield();
    }
    scan.phase = tape.phase();
  }
  read_once(tape, scan, pass);
  if (tape.from_recording()) {
    scan.imported = std::move(tape.imported_tape().imported);
    scan.louder_channel = tape.imported()->louder_channel;
  }
  return scan;
}

TapeScan scan_tape(const std::string& path, const TapeOptions& options, TapeCatalogue& catalogue,
                   ExtractorEvents* also) {
  return scan_tape_with(path, options,
                        [&](TapeSource& source) { catalogue_pass(source, catalogue, also); });
}

TapeScan scan_tape(Tape& tape, TapeCatalogue& catalogue) {
  TapeScan scan;
  scan.phase = tape.phase();
  read_once(tape, scan, [&](TapeSource& source) { catalogue_pass(source, catalogue, nullptr); });
  return scan;
}

TapeScan scan_image(std::span<const std::uint8_t> image, Phase phase, TapeCatalogue& catalogue) {
  TapeScan scan;
  scan.phase = phase;
  TapeSource source(image, phase);
  scan.error = source.start();
  if (scan.error.empty()) catalogue_pass(source, catalogue, nullptr);
  return scan;
}

TapeScan scan_image(int fd, Phase phase, TapeCatalogue& catalogue) {
  TapeScan scan;
  scan.phase = phase;
  TapeSource source(fd, phase);
  scan.error = source.start();
  if (scan.error.empty()) catalogue_pass(source, catalogue, nullptr);
  if (const int error = source.reader().read_error(); scan.error.empty() && error != 0)
    scan.error = std::strerror(error);
  return scan;
}

}  // namespace r38::input

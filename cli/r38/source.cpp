#include "cli/r38/source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "cli/common/input_file.h"
#include "cli/r38/recording.h"
#include "extract/phase_choice.h"

namespace r38::cli {

TapeSource::~TapeSource() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Checks the magic and stands the source's decoder on the first word.
std::unique_ptr<TapeSource> prepare(std::unique_ptr<TapeSource> source, std::string& why) {
  ImageReader& reader = source->reader();
  if (!start_image(reader, source->buffer())) {
    why = reader.read_error() != 0 ? std::strerror(reader.read_error()) : "not a tape image";
    return nullptr;
  }
  return source;
}

}  // namespace

double TapeScan::seconds_at(std::uint64_t offset) const {
  if (!(imported.sample_rate > 0)) return 0;
  return imported.sample_at(offset) / imported.sample_rate;
}

const char* phase_name(Phase phase) {
  return phase == PHASE_NORMAL ? "normal" : "reverse";
}

ImagePasses image_passes(std::shared_ptr<TapeInput> input) {
  // Each pass reads the image again from its first byte (a pipe or a FIFO, which gives its
  // bytes only once, is kept in a temporary file for that).
  return [input](const ImagePass& pass) {
    std::string why;
    const int fd = input->image_pass(why);
    if (fd < 0) return why;
    {
      ImageReader reader(fd);
      pass(reader);
      why = read_failure(reader);
    }
    ::close(fd);
    return why;
  };
}

std::uint64_t image_file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

ReadDoubts read_doubts(const audio::ImportResult& imported) {
  ReadDoubts doubts;
  const std::vector<audio::BlockRead>& blocks = imported.blocks;
  for (const audio::BlockRead& block : blocks) {
    if (block.uncertain && !block.damaged) doubts.uncertain.push_back(block.offset);
  }
  std::sort(doubts.uncertain.begin(), doubts.uncertain.end());
  // The blocks are in tape order, and so in the order of their samples.
  for (const double sample : imported.lost_blocks) {
    const auto after = std::partition_point(
        blocks.begin(), blocks.end(), [&](const audio::BlockRead& b) { return b.sample < sample; });
    doubts.lost_before.push_back(after == blocks.end() ? UINT64_MAX : after->offset);
  }
  std::sort(doubts.lost_before.begin(), doubts.lost_before.end());
  return doubts;
}

TapeScan scan_tape_with(const std::string& path, PhaseChoice choice, const TapePass& pass,
                        const RecordingOptions& recording, bool quiet) {
  TapeScan scan;
  scan.automatic = choice == PhaseChoice::AUTO;
  scan.phase = choice == PhaseChoice::REVERSE ? PHASE_REVERSE : PHASE_NORMAL;
  // The path is opened once: a pipe or FIFO gives its bytes only once.
  TapeInput input;
  scan.error = input.open(path);
  if (!scan.error.empty()) return scan;
  if (input.kind() == TapeKind::RECORDING) {
    // --phase chooses which way up the recording is read; the import stores the levels so
    // that its image reads in the normal phase.
    // It is imported once, into a temporary image that each pass then reads.
    audio::Recording read;
    scan.error =
        tape_error(input.import(with_phase(recording, choice), read, scan.imported, quiet));
    if (!scan.error.empty()) return scan;
    scan.from_recording = true;
    scan.phase = scan.imported.inverted ? PHASE_REVERSE : PHASE_NORMAL;
  }
  // One pass over the whole tape with `phase`; false, with the reason in scan.error, when the
  // tape could not be read to its end.
  const auto read = [&](Phase phase, const TapePass& body) {
    std::unique_ptr<TapeSource> source;
    if (const int fd = input.image_pass(scan.error); fd >= 0) {
      source = prepare(std::make_unique<TapeSource>(fd, scan.from_recording ? PHASE_NORMAL : phase),
                       scan.error);
    }
    if (!source) return false;
    if (scan.from_recording) source->set_imported(&scan.imported);
    body(*source);
    if (const int error = source->reader().read_error(); error != 0) {
      scan.error = std::strerror(error);
      return false;
    }
    return true;
  };
  // A recording's import already chose which way up it is read (see with_phase), and its image
  // reads in the normal phase.
  if (scan.automatic && !scan.from_recording) {
    // Both phases are catalogued and weighed before `pass` sees the tape.
    TapeCatalogue normal(CatalogueMemory::COUNTS);
    TapeCatalogue reverse(CatalogueMemory::COUNTS);
    const auto into = [](TapeCatalogue& catalogue) {
      return [&catalogue](TapeSource& source) {
        extract_files(source.decoder(), source.buffer(), catalogue);
      };
    };
    if (read(PHASE_NORMAL, into(normal)) && read(PHASE_REVERSE, into(reverse))) {
      scan.normal_yield = yield_of(normal);
      scan.reverse_yield = yield_of(reverse);
      scan.phase = better_phase(scan.normal_yield, scan.reverse_yield);
    } else {
      // Read in the normal phase, as far as the tape can be read: what comes before the
      // failure is still written.
      scan.error.clear();
    }
  }
  read(scan.phase, pass);
  return scan;
}

TapeScan scan_tape(const std::string& path, PhaseChoice choice, TapeCatalogue& catalogue,
                   ExtractorEvents* also, const RecordingOptions& recording, bool quiet) {
  return scan_tape_with(
      path, choice,
      [&](TapeSource& source) {
        catalogue = TapeCatalogue(catalogue.memory());
        if (source.imported() != nullptr) catalogue.expect_doubts(read_doubts(*source.imported()));
        if (also != nullptr) {
          EventTee tee(*also, catalogue);
          extract_files(source.decoder(), source.buffer(), tee);
        } else {
          extract_files(source.decoder(), source.buffer(), catalogue);
        }
      },
      recording, quiet);
}

TapeScan scan_input(TapeInput& input, Phase phase, TapeCatalogue& catalogue,
                    const audio::ImportResult* imported) {
  TapeScan scan;
  scan.phase = phase;
  catalogue = TapeCatalogue(catalogue.memory());
  if (imported != nullptr) catalogue.expect_doubts(read_doubts(*imported));
  if (const int fd = input.image_pass(scan.error); fd >= 0) {
    if (auto source = prepare(std::make_unique<TapeSource>(fd, phase), scan.error)) {
      extract_files(source->decoder(), source->buffer(), catalogue);
    }
  }
  return scan;
}

TapeScan scan_image(std::span<const std::uint8_t> image, Phase phase, TapeCatalogue& catalogue) {
  TapeScan scan;
  scan.phase = phase;
  catalogue = TapeCatalogue(catalogue.memory());
  if (auto source = prepare(std::make_unique<TapeSource>(image, phase), scan.error)) {
    extract_files(source->decoder(), source->buffer(), catalogue);
  }
  return scan;
}

TapeScan scan_image(int fd, Phase phase, TapeCatalogue& catalogue) {
  TapeScan scan;
  scan.phase = phase;
  catalogue = TapeCatalogue(catalogue.memory());
  if (auto source = prepare(std::make_unique<TapeSource>(fd, phase), scan.error)) {
    extract_files(source->decoder(), source->buffer(), catalogue);
    if (const int error = source->reader().read_error(); error != 0)
      scan.error = std::strerror(error);
  }
  return scan;
}

}  // namespace r38::cli

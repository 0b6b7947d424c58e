#include "cli/r38/recording.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "cli/common/input_file.h"
#include "cli/r38/common.h"
#include "cli/r38/progress.h"
#include "decode/tape_format.h"
#include "encode/tape_encoder.h"

namespace r38::cli {

const char RECORDING_OPTIONS_HELP[] =
    "      --channel=N        read channel N of a multichannel recording (default 1)\n"
    "      --hysteresis=F     the first pass's hysteresis as a share of the amplitude,\n"
    "                         0.02 to 0.9 (default 0.3): higher resists hiss, lower\n"
    "                         follows dull or weak signals; failing stretches are\n"
    "                         read again with other settings, so it rarely matters\n";

RecordingOptions with_phase(RecordingOptions options, PhaseChoice phase) {
  options.import.polarity = phase == PhaseChoice::NORMAL    ? audio::Polarity::NORMAL
                            : phase == PhaseChoice::REVERSE ? audio::Polarity::INVERTED
                                                            : audio::Polarity::AUTO;
  return options;
}

std::optional<double> parse_decimal(std::string_view text, double min, double max) {
  const std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  if (copy.empty() || end != copy.c_str() + copy.size() || !std::isfinite(value) || value < min ||
      value > max) {
    return std::nullopt;
  }
  return value;
}

bool apply_recording_option(int code, const char* value, RecordingOptions& options,
                            std::string& why) {
  const std::string_view text = value ? value : "";
  switch (code) {
    case OPT_CHANNEL: {
      const auto n = parse_number(text, 1024);
      if (!n || *n == 0) {
        why = "--channel takes a channel number from 1";
        return false;
      }
      options.channel = static_cast<int>(*n) - 1;
      return true;
    }
    case OPT_HYSTERESIS: {
      const auto h = parse_decimal(text, audio::MIN_HYSTERESIS, audio::MAX_HYSTERESIS);
      if (!h) {
        why = "--hysteresis takes a number from 0.02 to 0.9";
        return false;
      }
      options.import.slicer.hysteresis = *h;
      return true;
    }
    default:
      why = "unknown option";
      return false;
  }
}

std::string import_file(const std::string& path, const RecordingOptions& options,
                        audio::Recording& recording, audio::ImportResult& result, bool quiet) {
  // One bar for the whole run: reading takes about a quarter of it.
  Progress progress("importing", quiet);
  constexpr double READING = 0.25;
  std::string error = audio::read_recording(
      path, options.channel, recording, [&](double share) { progress.update(READING * share); });
  if (!error.empty()) return error;
  error = audio::import_recording(recording, options.import, result, [&](double share) {
    progress.update(READING + (1 - READING) * share);
  });
  if (!error.empty()) {
    // A recording that was read but holds no tape signal is a tape with nothing on it, which
    // the commands report as such (status 1), not a file that could not be read: its image
    // holds no word but the first one every image begins with.
    result = audio::ImportResult{};
    result.image = TapeEncoder().take();
    result.word_sample = {0};
    result.sample_rate = recording.sample_rate;
  }
  return {};
}

std::optional<TapeKind> sniff_tape(const std::string& path, std::string& why) {
  // The magic and the byte after it decide; a file too short to hold them is no image.
  std::uint8_t head[IMAGE_MAGIC_LENGTH + 1];
  std::size_t have = 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
    return std::nullopt;
  }
  while (have < sizeof head) {
    const ssize_t n = ::read(fd, head + have, sizeof head - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::strerror(errno);
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return is_tape_image(head, have) ? TapeKind::IMAGE : TapeKind::RECORDING;
}

std::string load_tape(const std::string& path, const RecordingOptions& options, LoadedTape& tape,
                      bool quiet) {
  std::string why;
  const auto kind = sniff_tape(path, why);
  if (!kind) return why;
  if (*kind == TapeKind::IMAGE) {
    tape.image = read_whole_file(path, why);
    tape.from_recording = false;
    return why;
  }
  tape.from_recording = true;
  why = import_file(path, options, tape.recording, tape.imported, quiet);
  // Whatever the library could not make sense of was no tape image either.
  if (why.starts_with(audio::UNREADABLE_RECORDING)) why.insert(0, "not a tape image, and ");
  if (why.empty()) tape.image = tape.imported.image;
  return why;
}

}  // namespace r38::cli

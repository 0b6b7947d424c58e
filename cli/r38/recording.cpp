#include "cli/r38/recording.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "cli/r38/common.h"
#include "cli/r38/progress.h"
#include "decode/image_passes.h"
#include "decode/image_reader.h"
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

bool take_read_option(int code, const char* value, ReadOptions& options, std::string& why) {
  switch (code) {
    case 'p':
    case OPT_POLARITY:
      if (auto choice = phase_option(code, value, true, why)) options.phase = *choice;
      return true;
    case OPT_JSON:
      options.json = true;
      return true;
    case 'q':
      options.verbosity = Verbosity::QUIET;
      return true;
    case 'v':
      options.verbosity = Verbosity::VERBOSE;
      return true;
    case OPT_CHANNEL:
    case OPT_HYSTERESIS:
      apply_recording_option(code, value, options.recording, why);
      return true;
    default:
      return false;
  }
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

namespace {

// Reads until `bytes` is full or the end. The count read, or -1 with errno set.
long long read_fully(int fd, std::uint8_t* bytes, std::size_t count) {
  std::size_t have = 0;
  while (have < count) {
    const ssize_t n = ::read(fd, bytes + have, count - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  return static_cast<long long>(have);
}

bool write_fully(int fd, const std::uint8_t* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t n = ::write(fd, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

// An unlinked file in $TMPDIR (or /tmp), gone when its descriptor closes; -1 with errno set.
int unnamed_temporary_file() {
  const char* dir = std::getenv("TMPDIR");
  const std::string directory = dir != nullptr && *dir != '\0' ? dir : "/tmp";
  const int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  // A file system without unnamed files: a named one, unlinked at once.
  std::string name = directory + "/r38-XXXXXX";
  const int named = ::mkostemp(name.data(), O_CLOEXEC);
  if (named >= 0) ::unlink(name.c_str());
  return named;
}

}  // namespace

TapeInput::~TapeInput() {
  if (fd_ >= 0) ::close(fd_);
}

std::string TapeInput::open(const std::string& path) {
  fd_ = path == "-" ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                    : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return std::strerror(errno);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
  if (S_ISREG(st.st_mode)) {
    start_ = ::lseek(fd_, 0, SEEK_CUR);
    rereadable_ = start_ >= 0;
  }
  // The magic and the byte after it decide; a file too short to hold them is no image.
  head_.resize(IMAGE_MAGIC_LENGTH + 1);
  const long long have = read_fully(fd_, head_.data(), head_.size());
  if (have < 0) return std::strerror(errno);
  head_.resize(static_cast<std::size_t>(have));
  kind_ = is_tape_image(head_.data(), head_.size()) ? TapeKind::IMAGE : TapeKind::RECORDING;
  if (rereadable_) {
    head_.clear();
    if (::lseek(fd_, start_, SEEK_SET) < 0) return std::strerror(errno);
  }
  return {};
}

std::string TapeInput::spool() {
  // The image is read more than once (both phases under auto, then once more), which a pipe
  // cannot give: it is kept on disk, never in memory, for as long as the run lasts.
  const int copy = unnamed_temporary_file();
  if (copy < 0) return std::string("cannot keep a copy to read again: ") + std::strerror(errno);
  bool ok = write_fully(copy, head_.data(), head_.size());
  int error = ok ? 0 : errno;
  std::vector<std::uint8_t> chunk(1 << 16);
  while (ok) {
    const long long n = read_fully(fd_, chunk.data(), chunk.size());
    if (n < 0) return std::strerror(errno);
    if (n == 0) break;
    ok = write_fully(copy, chunk.data(), static_cast<std::size_t>(n));
    if (!ok) error = errno;
  }
  if (!ok) {
    ::close(copy);
    return std::string("cannot keep a copy to read again: ") + std::strerror(error ? error : EIO);
  }
  ::close(fd_);
  fd_ = copy;
  head_.clear();
  rereadable_ = true;
  start_ = 0;
  return {};
}

int TapeInput::image_pass(std::string& why) {
  if (!rereadable_) {
    why = spool();
    if (!why.empty()) return -1;
  }
  if (::lseek(fd_, start_, SEEK_SET) < 0) {
    why = std::strerror(errno);
    return -1;
  }
  // The copy shares the position, which each pass takes from the start; passes never overlap.
  const int pass = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (pass < 0) why = std::strerror(errno);
  return pass;
}

std::string TapeInput::read_image(std::vector<std::uint8_t>& image) {
  image = head_;
  std::vector<std::uint8_t> chunk(1 << 16);
  for (;;) {
    const long long n = read_fully(fd_, chunk.data(), chunk.size());
    if (n < 0) return std::strerror(errno);
    if (n == 0) return {};
    image.insert(image.end(), chunk.begin(), chunk.begin() + n);
  }
}

std::string TapeInput::import(const RecordingOptions& options, audio::Recording& recording,
                              audio::ImportResult& result, const audio::ImageSink& sink,
                              bool quiet) {
  audio::RecordingReader reader;
  std::string error = reader.open(fd_, head_, options.channel);
  if (!error.empty()) return error;
  recording = audio::Recording{};
  recording.sample_rate = reader.sample_rate();
  recording.channels = reader.channels();
  recording.format = reader.format();
  // A recording of unknown length (a pipe, a live capture) shows the seconds read instead.
  Progress progress("importing", quiet);
  const std::uint64_t total = reader.frames();
  const audio::SampleSource source = [&](std::span<float> out, std::string&) {
    const std::size_t n = reader.read(out);
    if (total == 0)
      progress.update_seconds(static_cast<double>(reader.samples_read()) / recording.sample_rate);
    return n;
  };
  bool wrote = false;
  const audio::ImageSink counted = [&](std::span<const std::uint8_t> bytes) {
    wrote = true;
    return sink(bytes);
  };
  audio::ImportSettings settings = options.import;
  settings.slicer.whole_samples = reader.whole_samples();
  error = audio::import_stream(source, recording.sample_rate, total, settings, counted, result,
                               [&](double share) { progress.update(share); });
  if (error == audio::NO_TAPE_SIGNAL_IN_RECORDING && !wrote) {
    if (result.samples == 0) return "the recording holds no samples";
    // A recording that was read but holds no tape signal is a tape with nothing on it, which
    // the commands report as such (status 1), not a file that could not be read: its image
    // holds no word but the first one every image begins with.
    const std::uint64_t samples = result.samples;
    result = audio::ImportResult{};
    result.sample_rate = recording.sample_rate;
    result.samples = samples;
    return sink(TapeEncoder().take());
  }
  return error;
}

std::string TapeInput::import(const RecordingOptions& options, audio::Recording& recording,
                              audio::ImportResult& result, bool quiet) {
  const int image = unnamed_temporary_file();
  if (image < 0) return std::string("cannot keep the image made: ") + std::strerror(errno);
  const std::string why = import(
      options, recording, result,
      [image](std::span<const std::uint8_t> bytes) {
        return write_fully(image, bytes.data(), bytes.size())
                   ? std::string()
                   : std::string("cannot keep the image made: ") + std::strerror(errno);
      },
      quiet);
  ::close(fd_);
  fd_ = image;
  head_.clear();
  rereadable_ = true;
  start_ = 0;
  kind_ = TapeKind::IMAGE;
  if (!why.empty()) return why;
  // The blocks as the image written holds them.
  std::string failed;
  const int pass = image_pass(failed);
  if (pass < 0) return failed;
  {
    ImageReader reader(pass);
    audio::reconcile_blocks(result, reader);
    failed = read_failure(reader);
  }
  ::close(pass);
  return failed.empty() ? failed : "cannot read back the image made: " + failed;
}

std::string tape_error(std::string recording_error) {
  if (recording_error.starts_with(audio::UNREADABLE_RECORDING)) {
    recording_error.insert(0, "not a tape image, and ");
  }
  return recording_error;
}

}  // namespace r38::cli

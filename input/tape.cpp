#include "input/tape.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "decode/image_reader.h"
#include "encode/tape_encoder.h"
#include "posix/io.h"
#include "posix/temporary_file.h"

namespace r38::input {
namespace {

audio::Polarity polarity_of(PhaseChoice phase) {
  return phase == PhaseChoice::NORMAL    ? audio::Polarity::NORMAL
         : phase == PhaseChoice::REVERSE ? audio::Polarity::INVERTED
                                         : audio::Polarity::AUTO;
}

}  // namespace

Tape::~Tape() {
  if (own_image_ && image_ >= 0) ::close(image_);
  if (recording_again_ >= 0) ::close(recording_again_);
}

Tape::Opened Tape::open(const std::string& path, const TapeOptions& options) {
  choice_ = options.phase;
  phase_ = options.phase == PhaseChoice::REVERSE ? PHASE_REVERSE : PHASE_NORMAL;
  if (std::string why = input_.open(path); !why.empty()) return {Failed::TAPE, why};
  const bool image = input_.kind() == TapeKind::IMAGE;
  if (options.expect == Expect::IMAGE && !image) return {Failed::TAPE, "not a tape image"};
  if (image && options.expect != Expect::RECORDING) return {};
  // A pipe of a container the sound file library reads only where it can seek is kept whole
  // first; the others are read as they come, a live capture while it goes on.
  if (!input_.rereadable() && !audio::reads_as_it_comes(input_.taken())) {
    if (std::string why = input_.read_whole(); !why.empty()) return {Failed::TAPE, why};
  }
  if (options.keep_recording) {
    std::string why;
    recording_again_ = input_.image_pass(why);
    if (recording_again_ < 0) return {Failed::TAPE, why};
  }
  // The import reads on from where the sniffing stopped; the kept descriptor may share its
  // offset, so it is put back on the first byte afterwards.
  const off_t again_at =
      recording_again_ >= 0 ? ::lseek(recording_again_, 0, SEEK_CUR) : static_cast<off_t>(-1);
  Opened opened = import(options);
  if (recording_again_ >= 0 && again_at >= 0 && ::lseek(recording_again_, again_at, SEEK_SET) < 0 &&
      opened.ok())
    opened = {Failed::TAPE, std::strerror(errno)};
  return opened;
}

int Tape::take_recording() {
  return std::exchange(recording_again_, -1);
}

Tape::Opened Tape::import(const TapeOptions& options) {
  // From here on the tape is read as a recording, whatever it began with.
  imported_ = ImportedTape{};
  recording_ = true;
  phase_ = PHASE_NORMAL;
  audio::RecordingReader reader;
  if (std::string why = reader.open(input_.descriptor(), input_.taken(), options.recording.channel);
      !why.empty()) {
    // Whatever the sound file library could not make sense of was no tape image either, where
    // either would have done.
    if (reader.unreadable() && options.expect == Expect::ANY)
      why.insert(0, "not a tape image, and ");
    return {Failed::TAPE, why};
  }
  audio::Recording& recording = imported_.recording;
  audio::ImportResult& result = imported_.imported;
  recording.sample_rate = reader.sample_rate();
  recording.channels = reader.channels();
  recording.format = reader.format();

  // The image goes where the caller says, or to a temporary file that every pass then reads.
  int sink_fd = options.image.write_fd;
  if (sink_fd >= 0) {
    image_ = options.image.read_fd;
  } else {
    image_ = sink_fd = posix::temporary_file();
    own_image_ = image_ >= 0;
    if (image_ < 0)
      return {Failed::TAPE, std::string("cannot keep the image made: ") + std::strerror(errno)};
  }
  const bool callers_file = !own_image_;
  int write_error = 0;
  bool wrote = false;
  const audio::ImageSink sink = [&](std::span<const std::uint8_t> bytes) {
    wrote = true;
    write_error = posix::write_all(sink_fd, bytes.data(), bytes.size());
    return write_error == 0
               ? std::string()
               : std::string("cannot keep the image made: ") + std::strerror(write_error);
  };

  const std::uint64_t total = reader.frames();
  audio::SampleSource source = reader.source();
  if (total == 0 && options.progress.seconds) {
    source.read = [&, read = std::move(source.read)](std::span<float> out, std::string& why) {
      const std::size_t n = read(out, why);
      options.progress.seconds(static_cast<double>(reader.samples_read()) / recording.sample_rate);
      return n;
    };
  }
  audio::ImportSettings settings = options.recording.import;
  settings.polarity = polarity_of(options.phase);
  const audio::ProgressFn share = [&](double done) {
    if (options.progress.share) options.progress.share(done);
  };
  std::string why =
      audio::import_stream(source, recording.sample_rate, total, settings, sink, result, share);
  if (options.progress.done) options.progress.done();
  imported_.louder_channel =
      audio::far_louder_channel(reader.channel_levels_db(), options.recording.channel);
  if (result.no_tape_signal && !wrote) {
    // A recording that was read but holds no tape signal is a tape with nothing on it, which
    // the commands report as such, not a file that could not be read: its image holds no word
    // but the first one every image begins with.
    if (result.samples == 0) return {Failed::TAPE, "the recording holds no samples"};
    const std::uint64_t samples = result.samples;
    result = audio::ImportResult{};
    result.sample_rate = recording.sample_rate;
    result.samples = samples;
    why = sink(TapeEncoder().take());
  }
  if (write_error != 0 && callers_file) return {Failed::IMAGE, std::strerror(write_error)};
  if (!why.empty()) return {Failed::TAPE, why};

  // The blocks as the image written holds them.
  const int pass = pass_from_start(image_, why);
  if (pass < 0) return {Failed::TAPE, why};
  {
    ImageReader image(pass);
    audio::reconcile_blocks(result, image);
    why = read_failure(image);
  }
  ::close(pass);
  if (!why.empty()) return {Failed::TAPE, "cannot read back the image made: " + why};
  return {};
}

std::string Tape::weigh_phase() {
  if (from_recording() || choice_ != PhaseChoice::AUTO) return {};
  std::string why = weigh_phases(passes(), normal_yield_, reverse_yield_);
  phase_ = why.empty() ? better_phase(normal_yield_, reverse_yield_) : PHASE_NORMAL;
  return why;
}

int Tape::image_pass(std::string& why) {
  return from_recording() ? pass_from_start(image_, why) : input_.image_pass(why);
}

ImagePasses Tape::passes() {
  return [this](const ImagePass& pass) {
    std::string why;
    const int fd = image_pass(why);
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

}  // namespace r38::input

#include "audio/recording.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>

#include "posix/io.h"
#include "posix/temporary_file.h"

namespace r38::audio {
namespace {

constexpr sf_count_t READ_FRAMES = 4096;

}  // namespace

// Bytes in memory seen as a read-only file.
struct MemoryFile {
  std::span<const std::uint8_t> bytes;
  sf_count_t pos = 0;
};

namespace {

sf_count_t memory_length(void* user) {
  return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes.size());
}

sf_count_t memory_seek(sf_count_t offset, int whence, void* user) {
  auto* m = static_cast<MemoryFile*>(user);
  const sf_count_t size = static_cast<sf_count_t>(m->bytes.size());
  sf_count_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? size : 0;
  // A seek outside the file stays at its nearest end instead of wrapping around.
  if (offset > 0 && base > size - offset) {
    m->pos = size;
  } else {
    m->pos = std::max<sf_count_t>(0, base + offset);
  }
  return m->pos;
}

sf_count_t memory_read(void* to, sf_count_t count, void* user) {
  auto* m = static_cast<MemoryFile*>(user);
  const sf_count_t size = static_cast<sf_count_t>(m->bytes.size());
  if (count <= 0 || m->pos >= size) return 0;
  const sf_count_t n = std::min(count, size - m->pos);
  std::memcpy(to, m->bytes.data() + m->pos, static_cast<std::size_t>(n));
  m->pos += n;
  return n;
}

sf_count_t memory_write(const void*, sf_count_t, void*) {
  return 0;
}
sf_count_t memory_tell(void* user) {
  return static_cast<MemoryFile*>(user)->pos;
}

std::string describe(const SF_INFO& info) {
  SF_FORMAT_INFO major{};
  major.format = info.format & SF_FORMAT_TYPEMASK;
  SF_FORMAT_INFO minor{};
  minor.format = info.format & SF_FORMAT_SUBMASK;
  std::string text = "audio";
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &major, sizeof(major)) == 0 && major.name)
    text = major.name;
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &minor, sizeof(minor)) == 0 && minor.name)
    text += std::string(", ") + minor.name;
  return text;
}

// Feeds `to`, the writing end of a pipe, with `first` and then everything `from` holds, and
// closes it. The reader may stop early and close its end: the feeding stops then, even while
// `from` has nothing to give (a live capture that goes on), and SIGPIPE, which would end the
// process, is blocked in this thread.
void feed_pipe(int to, std::span<const std::uint8_t> first, int from) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  if (posix::write_all(to, first.data(), first.size()) == 0) {
    std::uint8_t buffer[1 << 16];
    for (;;) {
      pollfd both[2] = {{from, POLLIN, 0}, {to, 0, 0}};
      if (::poll(both, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (both[1].revents != 0) break;  // the reader is gone
      if (both[0].revents == 0) continue;
      // Read here rather than through posix::read_some, which would wait on `from` alone, deaf
      // to the reader going away: the poll above is this loop's wait.
      const ssize_t n = ::read(from, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0 || posix::write_all(to, buffer, static_cast<std::size_t>(n)) != 0) break;
    }
  }
  ::close(to);
}

// A container the writer offers, by the extension that names it.
struct Container {
  const char* extension;  // lower case, dot included
  int major;
  int codec;         // the encoding of a compressing container; 0 for those that store PCM
  bool sizes_32bit;  // its header describes at most SIZE_FIELD_LIMIT bytes of samples
  // Written whole as it goes: nothing in it is filled in afterwards, so it can go straight into
  // a pipe. The others go back to their header (sizes, FLAC's sample count and checksum, MP3's
  // length and encoder delay) once the samples are in.
  bool streams;
};

constexpr Container CONTAINERS[] = {
    {".wav", SF_FORMAT_WAV, 0, true, false},
    {".rf64", SF_FORMAT_RF64, 0, false, false},
    {".w64", SF_FORMAT_W64, 0, false, false},
    {".flac", SF_FORMAT_FLAC, 0, false, false},
    {".aiff", SF_FORMAT_AIFF, 0, true, false},
    {".aif", SF_FORMAT_AIFF, 0, true, false},
    {".au", SF_FORMAT_AU, 0, true, true},
    {".caf", SF_FORMAT_CAF, 0, false, false},
    {".ogg", SF_FORMAT_OGG, SF_FORMAT_VORBIS, false, true},
    {".oga", SF_FORMAT_OGG, SF_FORMAT_VORBIS, false, true},
    {".opus", SF_FORMAT_OGG, SF_FORMAT_OPUS, false, true},
    {".mp3", SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III, false, false},
};

// Whether a file written from where `fd` stands can be gone back over: a regular file or a
// device open at its start, and not for appending.
bool writes_in_place(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_APPEND) == 0 && ::lseek(fd, 0, SEEK_CUR) == 0;
}

const Container* container_for(const std::string& path) {
  std::string lower = path;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const Container& c : CONTAINERS) {
    if (lower.ends_with(c.extension)) return &c;
  }
  return nullptr;
}

// Whether the installed library lists `major` among the containers it knows: what it was built
// with decides (MP3 and Opus came late, and a build may leave out the compressed ones).
bool major_offered(int major) {
  int count = 0;
  sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
  for (int i = 0; i < count; ++i) {
    SF_FORMAT_INFO format{};
    format.format = i;
    if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &format, sizeof format) == 0 &&
        format.format == major) {
      return true;
    }
  }
  return false;
}

// Whether the library can write `c` at all; its encodings are tried at 48,000 Hz, a rate every
// one of them takes.
bool writable(const Container& c) {
  if (!major_offered(c.major)) return false;
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 1;
  info.format = c.major | (c.codec != 0 ? c.codec : SF_FORMAT_PCM_16);
  return sf_format_check(&info) != 0;
}

}  // namespace

std::string writable_extensions() {
  std::string list;
  for (const Container& c : CONTAINERS) {
    if (!writable(c)) continue;
    if (!list.empty()) list += ", ";
    list += c.extension;
  }
  return list;
}

namespace {

// Whether the encoding of a WAV file that begins with `head` is read as it comes: PCM, floats,
// A-law, mu-law, the two ADPCMs and the extensible form of those are; GSM 6.10, for one, is
// not. Where `head` ends before the format chunk, the file is taken to be PCM, as nearly all are.
bool wav_reads_as_it_comes(std::span<const std::uint8_t> head) {
  const bool big_endian = head[3] == 'X';
  const auto number = [&](std::size_t at, int bytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) {
      const std::uint32_t byte = head[at + static_cast<std::size_t>(i)];
      value |= big_endian ? byte << (8 * (bytes - 1 - i)) : byte << (8 * i);
    }
    return value;
  };
  for (std::size_t at = 12; at + 10 <= head.size();) {
    if (std::memcmp(head.data() + at, "fmt ", 4) == 0) {
      const std::uint32_t tag = number(at + 8, 2);
      return tag == 0x0001 || tag == 0x0002 || tag == 0x0003 || tag == 0x0006 || tag == 0x0007 ||
             tag == 0x0011 || tag == 0xFFFE;
    }
    const std::uint64_t size = number(at + 4, 4);
    at += 8 + size + (size & 1);
  }
  return true;
}

}  // namespace

bool reads_as_it_comes(std::span<const std::uint8_t> head) {
  const auto is = [&](std::size_t at, std::string_view text) {
    return head.size() >= at + text.size() &&
           std::memcmp(head.data() + at, text.data(), text.size()) == 0;
  };
  // RF64 is not among them: read through a pipe, its first frames go missing.
  if ((is(0, "RIFF") || is(0, "RIFX")) && is(8, "WAVE")) return wav_reads_as_it_comes(head);
  if (is(0, "FORM") && (is(8, "AIFF") || is(8, "AIFC"))) return true;
  // Wave64 begins with the GUID of its RIFF chunk.
  if (is(0, "riff\x2E\x91\xCF\x11")) return true;
  return is(0, ".snd") || is(0, "dns.") || is(0, "OggS");
}

RecordingReader::RecordingReader() = default;

RecordingReader::~RecordingReader() {
  close();
}

void RecordingReader::close() {
  if (file_ != nullptr) sf_close(static_cast<SNDFILE*>(file_));
  file_ = nullptr;
  // The feeder stops once the reading end is gone, even while its source has nothing to give.
  if (pipe_ >= 0) ::close(pipe_);
  pipe_ = -1;
  if (feeder_.joinable()) feeder_.join();
}

std::string RecordingReader::start(void* file, const void* info_bytes, int channel,
                                   bool from_stream) {
  unreadable_ = file == nullptr;
  if (file == nullptr) return std::string(UNREADABLE_RECORDING) + " (" + sf_strerror(nullptr) + ")";
  file_ = file;
  const SF_INFO& info = *static_cast<const SF_INFO*>(info_bytes);
  if (info.channels < 1) return "the recording has no channels";
  if (channel < 0 || channel >= info.channels) {
    return "the recording has " + std::to_string(info.channels) +
           (info.channels == 1 ? " channel" : " channels") + ", not " + std::to_string(channel + 1);
  }
  if (!(info.samplerate > 0)) return "the recording gives no sample rate";
  sample_rate_ = info.samplerate;
  channels_ = info.channels;
  channel_ = channel;
  format_ = describe(info);
  // A stream's header (a live capture's) gives a length it cannot know yet, often the largest
  // its field holds; a damaged file may claim any number. The length is only a hint for the
  // progress shown.
  frames_ = !from_stream && info.frames > 0 && info.frames < (sf_count_t{1} << 40)
                ? static_cast<std::uint64_t>(info.frames)
                : 0;
  // Integer samples are read as the library gives them, whole numbers of 16 or 32 bits, and
  // scaled here: its own scaling to floats, to the same values, took twice as long as reading.
  // Floating-point ones come as they were stored, and compressed formats decode to whatever
  // their codec makes.
  const int subtype = info.format & SF_FORMAT_SUBMASK;
  whole_bits_ =
      subtype == SF_FORMAT_PCM_S8 || subtype == SF_FORMAT_PCM_U8 || subtype == SF_FORMAT_PCM_16 ? 16
      : subtype == SF_FORMAT_PCM_24 || subtype == SF_FORMAT_PCM_32                              ? 32
                                                                                                : 0;
  whole_samples_ = whole_bits_ == 16 || subtype == SF_FORMAT_PCM_24;
  // A chunk of frames of the kind read; floats of a single channel are read straight into place.
  const auto frames = static_cast<std::size_t>(READ_FRAMES * channels_);
  if (whole_bits_ == 16) shorts_.resize(frames);
  if (whole_bits_ == 32) ints_.resize(frames);
  if (whole_bits_ == 0 && channels_ > 1) chunk_.resize(frames);
  energy_.assign(channels_ > 1 ? static_cast<std::size_t>(channels_) : 0, 0.0);
  return {};
}

std::string RecordingReader::open(const std::string& path, int channel) {
  close();
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  return start(file, &info, channel, false);
}

std::string RecordingReader::open(std::span<const std::uint8_t> bytes, int channel) {
  close();
  memory_ = std::make_unique<MemoryFile>(MemoryFile{bytes, 0});
  SF_VIRTUAL_IO io{memory_length, memory_seek, memory_read, memory_write, memory_tell};
  SF_INFO info{};
  SNDFILE* file = sf_open_virtual(&io, SFM_READ, &info, memory_.get());
  return start(file, &info, channel, false);
}

std::string RecordingReader::open(int fd, std::span<const std::uint8_t> already_read, int channel) {
  close();
  struct stat st {};
  const bool from_stream = ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode);
  int from = fd;
  if (!already_read.empty()) {
    // The sound file library reads a pipe as a stream, but cannot be handed bytes already taken
    // from it: a pipe of our own serves those first, then the rest of `fd`, as it comes.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::strerror(errno);
    pipe_ = from = ends[0];
    feeder_ = std::thread(feed_pipe, ends[1], already_read, fd);
  }
  SF_INFO info{};
  SNDFILE* file = sf_open_fd(from, SFM_READ, &info, SF_FALSE);
  return start(file, &info, channel, from_stream);
}

SampleSource RecordingReader::source() {
  return {[this](std::span<float> out, std::string&) { return read(out); }, whole_samples_};
}

std::size_t RecordingReader::read(std::span<float> out) {
  std::size_t have = 0;
  auto* file = static_cast<SNDFILE*>(file_);
  if (whole_bits_ != 0) {
    // The channel's whole numbers scaled into -1..1 by a power of two, which is exact: the
    // same floats the library makes of them. A value of 32 bits is first rounded to a float,
    // as the library rounds it.
    const float scale = whole_bits_ == 16 ? 0x1p-15f : 0x1p-31f;
    const auto take = [&](const auto* chunk, sf_count_t n) {
      float* to = out.data() + have;
      if (channels_ == 1) {
        // A single channel lies side by side, in a loop the compiler works on several at once.
        for (sf_count_t i = 0; i < n; ++i) to[i] = static_cast<float>(chunk[i]) * scale;
      } else {
        for (sf_count_t i = 0; i < n; ++i)
          to[i] = static_cast<float>(chunk[i * channels_ + channel_]) * scale;
        for (sf_count_t i = 0; i < n; ++i) {
          for (int c = 0; c < channels_; ++c) {
            const double v = static_cast<double>(chunk[i * channels_ + c]) * scale;
            energy_[static_cast<std::size_t>(c)] += v * v;
          }
        }
      }
      have += static_cast<std::size_t>(n);
    };
    while (file != nullptr && have < out.size()) {
      const auto want =
          static_cast<sf_count_t>(std::min<std::size_t>(out.size() - have, READ_FRAMES));
      const sf_count_t n = whole_bits_ == 16 ? sf_readf_short(file, shorts_.data(), want)
                                             : sf_readf_int(file, ints_.data(), want);
      if (n <= 0) break;
      if (whole_bits_ == 16) {
        take(shorts_.data(), n);
      } else {
        take(ints_.data(), n);
      }
      read_ += static_cast<std::uint64_t>(n);
    }
    return have;
  }
  while (file != nullptr && have < out.size()) {
    const std::size_t want = std::min<std::size_t>(out.size() - have, READ_FRAMES);
    // A single channel is read straight into place.
    float* into = channels_ == 1 ? out.data() + have : chunk_.data();
    const sf_count_t n = sf_readf_float(file, into, static_cast<sf_count_t>(want));
    if (n <= 0) break;
    // Float formats may hold anything; keep the arithmetic downstream finite and bounded.
    const auto bounded = [](float v) {
      return std::isfinite(v) ? std::clamp(v, -64.0f, 64.0f) : 0.0f;
    };
    for (sf_count_t i = 0; i < n; ++i)
      out[have++] = bounded(into[static_cast<std::size_t>(i * channels_ + channel_)]);
    if (channels_ > 1) {
      for (sf_count_t i = 0; i < n; ++i) {
        for (int c = 0; c < channels_; ++c) {
          const double v = bounded(into[static_cast<std::size_t>(i * channels_ + c)]);
          energy_[static_cast<std::size_t>(c)] += v * v;
        }
      }
    }
    read_ += static_cast<std::uint64_t>(n);
  }
  return have;
}

std::vector<double> RecordingReader::channel_levels_db() const {
  std::vector<double> levels;
  for (const double energy : energy_) {
    const double mean = read_ > 0 ? energy / static_cast<double>(read_) : 0;
    // Silence stands far below anything a recording can hold.
    levels.push_back(mean > 0 ? 10 * std::log10(mean) : -400.0);
  }
  return levels;
}

int far_louder_channel(std::span<const double> levels_db, int read) {
  if (read < 0 || static_cast<std::size_t>(read) >= levels_db.size()) return -1;
  int loudest = -1;
  for (std::size_t c = 0; c < levels_db.size(); ++c) {
    const double level = levels_db[c];
    if (level >= levels_db[static_cast<std::size_t>(read)] + FAR_LOUDER_DB &&
        level > AUDIBLE_DBFS &&
        (loudest < 0 || level > levels_db[static_cast<std::size_t>(loudest)])) {
      loudest = static_cast<int>(c);
    }
  }
  return loudest;
}

namespace {

std::string read_all(RecordingReader& reader, std::string why, Recording& out,
                     const ProgressFn& progress, std::size_t max_samples) {
  if (!why.empty()) return why;
  out.sample_rate = reader.sample_rate();
  out.channels = reader.channels();
  out.format = reader.format();
  out.samples.clear();
  std::vector<float> chunk(READ_FRAMES);
  for (;;) {
    const std::size_t n = reader.read(chunk);
    if (n == 0) break;
    if (out.samples.size() + n > max_samples) {
      out.samples.clear();
      out.samples.shrink_to_fit();
      return "the recording is longer than " + std::to_string(max_samples) + " samples";
    }
    out.samples.insert(out.samples.end(), chunk.begin(), chunk.begin() + static_cast<long>(n));
    const double done = static_cast<double>(reader.samples_read());
    if (progress && reader.frames() > 0) progress(done / static_cast<double>(reader.frames()));
  }
  if (out.samples.empty()) return "the recording holds no samples";
  return {};
}

}  // namespace

std::string read_recording(const std::string& path, int channel, Recording& out,
                           const ProgressFn& progress, std::size_t max_samples) {
  RecordingReader reader;
  std::string why = reader.open(path, channel);
  return read_all(reader, std::move(why), out, progress, max_samples);
}

std::string read_recording(std::span<const std::uint8_t> bytes, int channel, Recording& out,
                           std::size_t max_samples) {
  RecordingReader reader;
  std::string why = reader.open(bytes, channel);
  return read_all(reader, std::move(why), out, {}, max_samples);
}

RecordingWriter::~RecordingWriter() {
  // A recording never closed was not finished: nothing kept aside reaches the output.
  if (file_ != nullptr) sf_close(static_cast<SNDFILE*>(file_));
  if (spool_ >= 0) ::close(spool_);
}

std::string choose_format(const std::string& name, double sample_rate, SampleType type,
                          int channels, std::uint64_t frames, int& format,
                          std::uint64_t size_limit) {
  const Container* container = container_for(name);
  if (!container || !writable(*container)) {
    return "cannot tell the container from the name; name it " + writable_extensions();
  }
  int major = container->major;
  int minor = SF_FORMAT_PCM_16;
  std::uint64_t sample_bytes = 2;
  if (container->codec != 0) {
    if (type != SampleType::AUTOMATIC) {
      return std::string("a ") + container->extension +
             " file stores compressed audio, not a sample type of its own";
    }
    minor = container->codec;
    const long rate = std::lround(sample_rate);
    if (minor == SF_FORMAT_OPUS && rate != 8000 && rate != 12000 && rate != 16000 &&
        rate != 24000 && rate != 48000) {
      // Checked here, as the library would only find out once the file was made.
      return "Opus takes 8000, 12000, 16000, 24000 or 48000 Hz only";
    }
  } else {
    switch (type) {
      case SampleType::PCM_8:
        // WAV keeps 8-bit samples unsigned, the other containers signed.
        minor = major == SF_FORMAT_WAV ? SF_FORMAT_PCM_U8 : SF_FORMAT_PCM_S8;
        sample_bytes = 1;
        break;
      case SampleType::PCM_16:
      case SampleType::AUTOMATIC:
        break;
      case SampleType::PCM_24:
        minor = SF_FORMAT_PCM_24;
        sample_bytes = 3;
        break;
      case SampleType::PCM_32:
        minor = SF_FORMAT_PCM_32;
        sample_bytes = 4;
        break;
      case SampleType::FLOAT:
        minor = SF_FORMAT_FLOAT;
        sample_bytes = 4;
        break;
    }
    const std::uint64_t frame_bytes = sample_bytes * static_cast<std::uint64_t>(channels);
    if (container->sizes_32bit && frames > size_limit / frame_bytes) {
      // A header whose sizes wrapped around would make players stop early, so the length
      // decides: WAV becomes RF64, the others cannot be written.
      if (major != SF_FORMAT_WAV || !major_offered(SF_FORMAT_RF64)) {
        return std::string("too long for a ") + container->extension + " file (" +
               std::to_string(frames * frame_bytes) + " bytes of samples, at most " +
               std::to_string(size_limit) + "); name it .wav, .w64 or .caf";
      }
      major = SF_FORMAT_RF64;
    }
  }
  SF_INFO info{};
  info.samplerate = static_cast<int>(std::lround(sample_rate));
  info.channels = channels;
  info.format = major | minor;
  if (!sf_format_check(&info)) return "this container cannot hold that sample type";
  format = info.format;
  return {};
}

std::string RecordingWriter::open(const std::string& path, double sample_rate, SampleType type,
                                  int channels, std::uint64_t frames, std::uint64_t size_limit) {
  return open(-1, path, sample_rate, type, channels, frames, size_limit);
}

std::string RecordingWriter::open(int fd, const std::string& path, double sample_rate,
                                  SampleType type, int channels, std::uint64_t frames,
                                  std::uint64_t size_limit) {
  close();
  SF_INFO info{};
  if (std::string why =
          choose_format(path, sample_rate, type, channels, frames, info.format, size_limit);
      !why.empty()) {
    return why;
  }
  info.samplerate = static_cast<int>(std::lround(sample_rate));
  info.channels = channels;
  // A container that is finished by going back over it cannot be written into a pipe as it
  // goes: it is made in a temporary file and copied to `fd` whole once closed.
  int to = fd;
  if (fd >= 0 && !container_for(path)->streams && !writes_in_place(fd)) {
    to = spool_ = posix::temporary_file();
    if (spool_ < 0) return std::string("cannot keep the recording aside: ") + std::strerror(errno);
    output_ = fd;
  }
  SNDFILE* file =
      to < 0 ? sf_open(path.c_str(), SFM_WRITE, &info) : sf_open_fd(to, SFM_WRITE, &info, SF_FALSE);
  if (!file) {
    const std::string why = sf_strerror(nullptr);
    if (spool_ >= 0) ::close(spool_);
    spool_ = -1;
    return why;
  }
  sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  file_ = file;
  channels_ = channels;
  return {};
}

std::string RecordingWriter::write(std::span<const float> samples) {
  auto* file = static_cast<SNDFILE*>(file_);
  if (!file) return "no recording is open";
  const auto frames = static_cast<sf_count_t>(samples.size() / channels_);
  if (sf_writef_float(file, samples.data(), frames) != frames) return sf_strerror(file);
  return {};
}

std::string RecordingWriter::close() {
  auto* file = static_cast<SNDFILE*>(file_);
  file_ = nullptr;
  if (!file) return {};
  sf_write_sync(file);
  const int error = sf_close(file);
  std::string why = error == 0 ? std::string() : sf_error_number(error);
  if (spool_ >= 0) {
    int copied = ::lseek(spool_, 0, SEEK_SET) < 0 ? errno : 0;
    if (copied == 0 && why.empty()) copied = posix::copy_all(spool_, output_);
    if (copied != 0 && why.empty()) why = std::strerror(copied);
    ::close(spool_);
    spool_ = -1;
  }
  return why;
}

}  // namespace r38::audio

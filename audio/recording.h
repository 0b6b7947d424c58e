// Audio recordings in and out: every format and sample type the sound file library reads, one
// channel at a time, as floating-point samples in -1..1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace r38::audio {

struct Recording {
  std::vector<float> samples;  // the chosen channel
  double sample_rate = 0;      // samples per second
  int channels = 0;            // channels in the file
  std::string format;          // a short description, e.g. "WAV, 16-bit PCM"
};

// Called now and then with the share of the work done, 0..1.
using ProgressFn = std::function<void(double)>;

// The samples of a recording, handed on in order by `read`, which fills `out` from its start and
// returns how many it gave, 0 at the end; it sets `why` when the recording could not be read on.
// `whole_samples` says that every sample is a whole multiple of 2^-23 no greater than 1, as those
// of a file of 8, 16 or 24 bits are, which lets the slicer take its means from running totals
// without looking first (see SlicerSettings::whole_samples).
struct SampleSource {
  std::function<std::size_t(std::span<float> out, std::string& why)> read;
  bool whole_samples = false;
};

// How every failure to make sense of a file as audio begins.
inline constexpr char UNREADABLE_RECORDING[] = "not a readable recording";

// The longest recording read whole into memory by read_recording() (over six hours at 48,000 Hz;
// the commands read recordings a window at a time with RecordingReader, whatever their length).
// A few bytes of a compressed format can stand for any number of samples, so the limit keeps a
// hostile file from taking all memory.
inline constexpr std::size_t MAX_RECORDING_SAMPLES = std::size_t{1} << 30;

struct MemoryFile;

// One channel of a recording, read a chunk at a time: however long the recording, only a chunk
// of it is held.
class RecordingReader {
 public:
  RecordingReader();
  RecordingReader(const RecordingReader&) = delete;
  RecordingReader& operator=(const RecordingReader&) = delete;
  ~RecordingReader();

  // Opens channel `channel` (0-based) of the recording at `path`, of the one held in `bytes`
  // (which must outlive the reader), or of the one read from the open descriptor `fd` from
  // where it stands (left open). A pipe cannot give back what was read from it: `already_read`
  // are the bytes taken from `fd` before, which the recording begins with. Returns an empty
  // string, or why the recording cannot be read.
  std::string open(const std::string& path, int channel);
  std::string open(std::span<const std::uint8_t> bytes, int channel);
  std::string open(int fd, std::span<const std::uint8_t> already_read, int channel);
  // Whether the last open() failed because the sound file library could make no sense of the
  // bytes as audio at all (its reason then begins with UNREADABLE_RECORDING).
  bool unreadable() const { return unreadable_; }

  double sample_rate() const { return sample_rate_; }
  int channels() const { return channels_; }
  const std::string& format() const { return format_; }
  // The samples the recording holds, when its header can be trusted to say (a file); 0 when
  // the length is unknown (a pipe, a live capture).
  std::uint64_t frames() const { return frames_; }
  // The samples read on from here by read(), with what is known of them (whether every one is a
  // whole multiple of 2^-23 no greater than 1); the reader must outlive it.
  SampleSource source();
  std::uint64_t samples_read() const { return read_; }
  // The level of each channel of a multichannel recording over what was read of it, in dB below
  // full scale (its mean square); empty for a single channel.
  std::vector<double> channel_levels_db() const;

  // Fills `out` from the start with the next samples of the channel, and returns how many; fewer
  // than asked only at the recording's end. Samples that are not finite numbers read as silence.
  std::size_t read(std::span<float> out);

 private:
  std::string start(void* file, const void* info, int channel, bool from_stream);
  void close();

  void* file_ = nullptr;  // SNDFILE*
  std::unique_ptr<MemoryFile> memory_;
  int pipe_ = -1;  // the reading end of the pipe the feeder fills, when there is one
  std::thread feeder_;
  std::vector<float> chunk_;          // a chunk of frames of floats of several channels
  std::vector<std::int16_t> shorts_;  // a chunk of samples of files of 8 or 16 bits
  std::vector<std::int32_t> ints_;    // a chunk of samples of files of 24 or 32 bits
  double sample_rate_ = 0;
  int channels_ = 0;
  int channel_ = 0;
  // 16 or 32 where the samples are whole numbers read as such; 0 for samples that may be
  // anything (floats, or whatever a codec decodes to).
  int whole_bits_ = 0;
  bool whole_samples_ = false;
  std::string format_;
  std::uint64_t frames_ = 0;
  std::uint64_t read_ = 0;
  bool unreadable_ = false;
  std::vector<double> energy_;  // the sum of the squared samples of each channel, when several
};

// Where the channel read of a multichannel recording held no tape signal: another channel whose
// level (see channel_levels_db) is at least FAR_LOUDER_DB above that of channel `read` and above
// AUDIBLE_DBFS, the loudest such, for a hint to read that one; -1 when there is none.
inline constexpr double FAR_LOUDER_DB = 20;
inline constexpr double AUDIBLE_DBFS = -60;
int far_louder_channel(std::span<const double> levels_db, int read);

// Whether the sound file library reads a recording that begins with `head` (its first 64 bytes,
// or all of a shorter one) whole as it comes, through a pipe: WAV (in the encodings nearly all
// are in), Wave64, AIFF, AU and Ogg. Any other container (FLAC, CAF, MP3, RF64, ...) it reads
// only in part, or not at all, where it cannot seek.
bool reads_as_it_comes(std::span<const std::uint8_t> head);

// Reads channel `channel` (0-based) of the recording at `path`, or of the recording held in
// `bytes`. Returns an empty string on success, otherwise why the recording could not be read
// (also when it holds more than `max_samples` samples). Samples that are not finite numbers
// read as silence.
std::string read_recording(const std::string& path, int channel, Recording& out,
                           const ProgressFn& progress = {},
                           std::size_t max_samples = MAX_RECORDING_SAMPLES);
std::string read_recording(std::span<const std::uint8_t> bytes, int channel, Recording& out,
                           std::size_t max_samples = MAX_RECORDING_SAMPLES);

// Sample encodings a recording can be written with. AUTOMATIC is 16-bit PCM in a container that
// stores PCM and the codec's own encoding in one that compresses (Ogg, Opus, MP3), where no other
// type can be chosen.
enum class SampleType { PCM_8, PCM_16, PCM_24, PCM_32, FLOAT, AUTOMATIC };

// The bytes of samples that WAV, AIFF and AU can describe: their size fields are 32 bits wide,
// and the rest of the header must fit under the same 4 GiB.
inline constexpr std::uint64_t SIZE_FIELD_LIMIT = 0xFFFFFFFFu - 0x10000u;

// The extensions of the containers the installed sound file library can write, in the order
// tried: ".wav, .flac, ...".
std::string writable_extensions();

// The container of a recording is chosen by its name's extension, in any letter case: .wav,
// .rf64, .w64, .flac, .aif/.aiff, .au, .caf, .ogg/.oga (Vorbis), .opus, .mp3, each where the
// installed library writes it; any other name is refused. FLAC takes 8, 16 or 24-bit samples
// only, Opus 8000, 12000, 16000, 24000 or 48000 Hz. `frames`, when not 0, is the most frames that
// will be written: a WAV file that would need more than `size_limit` bytes of samples is written
// as RF64 instead, whose sizes are 64 bits wide, and an AIFF or AU file is refused. (Only tests
// lower the limit.)
//
// choose_format makes that choice for the recording's final `name`, before any file exists, and
// sets `format` to the sound file library's format code. Returns an empty string, or why no file
// of that name can be written.
std::string choose_format(const std::string& name, double sample_rate, SampleType type,
                          int channels, std::uint64_t frames, int& format,
                          std::uint64_t size_limit = SIZE_FIELD_LIMIT);

class RecordingWriter {
 public:
  RecordingWriter() = default;
  RecordingWriter(const RecordingWriter&) = delete;
  RecordingWriter& operator=(const RecordingWriter&) = delete;
  ~RecordingWriter();

  // Creates a recording at `path`, in the format choose_format picks for that name. Returns an
  // empty string, or why it failed; a refused format creates nothing.
  std::string open(const std::string& path, double sample_rate, SampleType type, int channels = 1,
                   std::uint64_t frames = 0, std::uint64_t size_limit = SIZE_FIELD_LIMIT);
  // The same, written to `fd` (open for writing, and left open by close()) rather than to a file
  // of its own; `name` is the recording's final name, which picks the format. Where `fd` cannot
  // be gone back over (a pipe, a file open for appending) and the container is finished by going
  // back to its header (all but AU and Ogg), the recording is made in a temporary file in $TMPDIR
  // and copied to `fd` whole by close(); it never reaches `fd` unless close() is called.
  std::string open(int fd, const std::string& name, double sample_rate, SampleType type,
                   int channels = 1, std::uint64_t frames = 0,
                   std::uint64_t size_limit = SIZE_FIELD_LIMIT);
  // Appends samples, the channels of a frame side by side; values beyond -1..1 are clipped.
  // Returns an empty string, or why it failed.
  std::string write(std::span<const float> samples);
  // Finishes the file. Returns an empty string, or why it failed.
  std::string close();

 private:
  void* file_ = nullptr;  // SNDFILE*
  int channels_ = 1;
  int spool_ = -1;   // the temporary file the recording is made in, for `output_`
  int output_ = -1;  // where it goes once whole
};

}  // namespace r38::audio

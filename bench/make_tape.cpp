// Writes large tape images for the benchmarks:
//   r38_make_tape realistic MIB FILE [SEED]     files of standard cells with jitter, 255-byte
//                                               blocks with lead-ins, like a real recording
//   r38_make_tape pathological MIB FILE [SEED]  realistic stretches between floods of count-0
//                                               words, longest words and random words
//   r38_make_tape stray COUNT FILE              COUNT good empty data blocks and no file: every
//                                               one a stray block for a listing
//   r38_make_tape tiny COUNT FILE               COUNT files of a few bytes each, named apart:
//                                               a tape of many files for merging
//   r38_make_tape data MIB FILE [SEED]          MIB MiB of random bytes: a data file to build
//   r38_make_tape alternating SECONDS FILE [HZ] a recording (16-bit, HZ samples a second,
//                                               44100 by default; the container follows
//                                               FILE's extension) whose samples alternate
//                                               between +A and -A: a half-cycle in every
//                                               sample, the most an importer can find
// Everything is written as it is generated, so any size takes little memory.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audio/recording.h"
#include "bench/bench_tapes.h"
#include "encode/tape_encoder.h"

namespace {

// `count` empty data blocks, each after a short lead-in, and nothing else.
bool write_stray_blocks(std::FILE* out, std::uint64_t count) {
  r38::TapeEncoder encoder;
  bool ok = true;
  for (std::uint64_t i = 0; i < count && ok; ++i) {
    encoder.block(r38::BLOCK_DATA, {}, 8);
    if (encoder.image().size() >= (1u << 20) || i + 1 == count) {
      const std::vector<std::uint8_t> piece = encoder.take();
      ok = std::fwrite(piece.data(), 1, piece.size(), out) == piece.size();
    }
  }
  return ok;
}

// `count` data files, T0000000 and on, each of one data block holding its own number.
bool write_tiny_files(std::FILE* out, std::uint64_t count) {
  r38::TapeEncoder encoder;
  bool ok = true;
  for (std::uint64_t i = 0; i < count && ok; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "T%07llu", static_cast<unsigned long long>(i % 10000000));
    r38::TapeFile file;
    std::copy(name, name + file.name.size(), file.name.begin());
    file.file_type = r38::FILE_BASIC_DATA;
    file.data.assign(name + 1, name + 8);
    r38::encode_file(encoder, file);
    if (encoder.image().size() >= (1u << 20) || i + 1 == count) {
      const std::vector<std::uint8_t> piece = encoder.take();
      ok = std::fwrite(piece.data(), 1, piece.size(), out) == piece.size();
    }
  }
  return ok;
}

bool write_random_bytes(std::FILE* out, std::uint64_t bytes, std::uint64_t seed) {
  std::uint64_t state = seed * 0x9E3779B97F4A7C15u + 1;
  std::vector<std::uint8_t> piece(1 << 16);
  for (std::uint64_t left = bytes; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
    for (std::size_t i = 0; i < n; ++i) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      piece[i] = static_cast<std::uint8_t>(state >> 24);
    }
    if (std::fwrite(piece.data(), 1, n, out) != n) return false;
    left -= n;
  }
  return true;
}

// `seconds` seconds at `rate` samples a second of +A, -A, +A, ... Returns an empty string, or
// why the recording could not be written.
std::string write_alternating(const std::string& path, std::uint64_t seconds, std::uint64_t rate) {
  const std::uint64_t frames = seconds * rate;
  r38::audio::RecordingWriter writer;
  if (std::string why =
          writer.open(path, static_cast<double>(rate), r38::audio::SampleType::PCM_16, 1, frames);
      !why.empty()) {
    return why;
  }
  std::vector<float> piece(1 << 16);  // of even length, so that every piece begins with +A
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = i % 2 == 0 ? 0.5f : -0.5f;
  for (std::uint64_t left = frames; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
    if (std::string why = writer.write({piece.data(), n}); !why.empty()) return why;
    left -= n;
  }
  return writer.close();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs(
        "usage: r38_make_tape realistic|pathological|data MIB FILE [SEED]\n"
        "       r38_make_tape stray|tiny COUNT FILE\n"
        "       r38_make_tape alternating SECONDS FILE [HZ]\n",
        stderr);
    return 2;
  }
  const std::string kind = argv[1];
  const std::uint64_t number = std::strtoull(argv[2], nullptr, 10);
  const std::uint64_t bytes = number << 20;
  const std::uint64_t seed = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1;
  if (kind == "alternating") {
    const std::uint64_t rate = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 44100;
    const std::string why = write_alternating(argv[3], number, rate);
    if (!why.empty()) std::fprintf(stderr, "r38_make_tape: %s: %s\n", argv[3], why.c_str());
    return why.empty() ? 0 : 2;
  }
  if (kind != "realistic" && kind != "pathological" && kind != "stray" && kind != "tiny" &&
      kind != "data") {
    std::fputs(
        "r38_make_tape: the kind is realistic, pathological, stray, tiny, data or alternating\n",
        stderr);
    return 2;
  }
  std::FILE* out = std::fopen(argv[3], "wb");
  if (out == nullptr) {
    std::perror(argv[3]);
    return 2;
  }
  const bool ok = kind == "stray"  ? write_stray_blocks(out, number)
                  : kind == "tiny" ? write_tiny_files(out, number)
                  : kind == "data"
                      ? write_random_bytes(out, bytes, seed)
                      : r38::bench::write_tape(out, kind == "pathological", bytes, seed);
  if (std::fclose(out) != 0 || !ok) {
    std::perror(argv[3]);
    return 2;
  }
  return 0;
}

// How fast recordings become tape images, in seconds of audio per second: the slicer, the speed
// calibration and the polarity check on a recording in memory, and the same from a WAV file;
// then the slicer and the speed estimates on their own, in the settings the importer uses.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/exporter.h"
#include "audio/importer.h"
#include "audio/level_slicer.h"
#include "audio/recording.h"
#include "audio/speed.h"
#include "encode/tape_encoder.h"
#include "posix/allocation.h"

namespace {

using namespace r38;

constexpr double RATE = 44100;

// About 80 seconds of tape at 1200 baud: eight data files of 1 KiB.
const audio::Recording& recording() {
  static const audio::Recording r = [] {
    TapeEncoder encoder;
    std::uint32_t seed = 1;
    for (int f = 0; f < 8; ++f) {
      TapeFile file;
      file.name = {'F', static_cast<std::uint8_t>('0' + f)};
      file.file_type = FILE_BASIC_DATA;
      for (int i = 0; i < 1024; ++i) {
        seed = seed * 1664525 + 1013904223;
        file.data.push_back(static_cast<std::uint8_t>(seed >> 24));
      }
      encode_file(encoder, file);
    }
    audio::Recording out;
    out.sample_rate = RATE;
    audio::ExportSettings settings;
    settings.sample_rate = RATE;
    audio::export_image(encoder.image(), settings, [&](std::span<const float> s) {
      out.samples.insert(out.samples.end(), s.begin(), s.end());
      return std::string();
    });
    return out;
  }();
  return r;
}

void count_audio(benchmark::State& state) {
  const double seconds = static_cast<double>(recording().samples.size()) / RATE;
  state.counters["audio_seconds"] = seconds;
  state.counters["audio_s_per_s"] = benchmark::Counter(
      seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ImportInMemory(benchmark::State& state) {
  const audio::Recording& r = recording();
  for (auto _ : state) {
    audio::ImportResult result;
    audio::import_recording(r, {}, result);
    benchmark::DoNotOptimize(result.image.data());
  }
  count_audio(state);
}
BENCHMARK(BM_ImportInMemory)->Unit(benchmark::kMillisecond);

void BM_ReadAndImportWav(benchmark::State& state) {
  const std::string path =
      (std::filesystem::temp_directory_path() / "r38_import_bench.wav").string();
  {
    audio::RecordingWriter writer;
    writer.open(path, RATE, audio::SampleType::PCM_16);
    writer.write(recording().samples);
    writer.close();
  }
  for (auto _ : state) {
    audio::Recording r;
    audio::read_recording(path, 0, r);
    audio::ImportResult result;
    audio::import_recording(r, {}, result);
    benchmark::DoNotOptimize(result.image.data());
  }
  std::remove(path.c_str());
  count_audio(state);
}
BENCHMARK(BM_ReadAndImportWav)->Unit(benchmark::kMillisecond);

std::vector<double> lengths_of(const std::vector<audio::Run>& runs) {
  std::vector<double> lengths;
  for (const audio::Run& run : runs) lengths.push_back(run.length);
  return lengths;
}

// The short half-cycle as the importer finds it from its first slicing, which sets the others.
double unit() {
  static const double u = audio::find_short_half_cycle(
      lengths_of(audio::slice_levels(recording().samples, RATE, audio::SlicerSettings{})));
  return u;
}

enum class Slicing { FIRST, SMOOTHED, EMPHASISED };

// The recording as it comes back from a 16-bit WAV file: every sample a multiple of 1/32768.
const std::vector<float>& samples_16bit() {
  static const std::vector<float> samples = [] {
    std::vector<float> out;
    for (const float s : recording().samples)
      out.push_back(static_cast<float>(std::lround(s * 32767.0f)) / 32768.0f);
    return out;
  }();
  return samples;
}

audio::SlicerSettings settings_for(Slicing slicing) {
  audio::SlicerSettings settings;
  if (slicing == Slicing::FIRST) return settings;
  settings.smoothing = static_cast<std::size_t>(unit() / 4);
  settings.release = unit();
  if (slicing == Slicing::EMPHASISED) {
    settings.emphasis = 1;
    settings.emphasis_spacing = static_cast<std::size_t>(std::lround(unit()));
  }
  return settings;
}

void BM_SliceLevels(benchmark::State& state, Slicing slicing, bool pcm16) {
  const std::vector<float>& samples = pcm16 ? samples_16bit() : recording().samples;
  const audio::SlicerSettings settings = settings_for(slicing);
  for (auto _ : state) {
    std::vector<audio::Run> runs = audio::slice_levels(samples, RATE, settings);
    benchmark::DoNotOptimize(runs.data());
  }
  count_audio(state);
}
BENCHMARK_CAPTURE(BM_SliceLevels, first, Slicing::FIRST, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SliceLevels, smoothed, Slicing::SMOOTHED, false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SliceLevels, emphasised, Slicing::EMPHASISED, false)
    ->Unit(benchmark::kMillisecond);
// Samples from a 16-bit file, as the importer mostly gets them.
BENCHMARK_CAPTURE(BM_SliceLevels, first_16bit, Slicing::FIRST, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SliceLevels, smoothed_16bit, Slicing::SMOOTHED, true)
    ->Unit(benchmark::kMillisecond);

const std::vector<double>& smoothed_lengths() {
  static const std::vector<double> lengths =
      lengths_of(audio::slice_levels(recording().samples, RATE, settings_for(Slicing::SMOOTHED)));
  return lengths;
}

void BM_FindShortHalfCycle(benchmark::State& state) {
  const std::vector<double>& lengths = smoothed_lengths();
  for (auto _ : state) benchmark::DoNotOptimize(audio::find_short_half_cycle(lengths));
  count_audio(state);
}
BENCHMARK(BM_FindShortHalfCycle)->Unit(benchmark::kMillisecond);

void BM_TrackShortHalfCycle(benchmark::State& state) {
  const std::vector<double>& lengths = smoothed_lengths();
  const double u = unit();
  for (auto _ : state) {
    std::vector<float> local = audio::track_short_half_cycle(lengths, u);
    benchmark::DoNotOptimize(local.data());
  }
  count_audio(state);
}
BENCHMARK(BM_TrackShortHalfCycle)->Unit(benchmark::kMillisecond);

}  // namespace

// The allocator tuned as the command line tunes it, so that the import is measured as it runs.
int main(int argc, char** argv) {
  r38::posix::keep_freed_memory_for_reuse();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

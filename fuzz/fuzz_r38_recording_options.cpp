// r38 list, extract and scope over an arbitrary recording, with the recording options taken
// from the input, run as the subcommands run. The first byte chooses --channel (its value in
// 0..3, or none) and --polarity (normal, inverted, auto, a wrong word, or none) and the table or
// --json; the next eight bytes, up to a zero byte, are given as --hysteresis when not empty; the
// rest is the recording. Each writes into a private directory and nothing else.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio/recording.h"
#include "cli/r38/subcommands.h"
#include "fuzz_support.h"

namespace {

constexpr std::size_t OPTION_BYTES = 9;

bool output_name(const std::string& name) {
  return name == "scope.svg" || name.size() <= 12;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static r38::fuzz::Sandbox sandbox;
  if (size < OPTION_BYTES) return 0;
  // The commands read recordings of any length; the fuzzer's share stays small. A few bytes of
  // a compressed format can stand for any number of samples.
  constexpr std::size_t MAX_SAMPLES = 1 << 20;
  const std::span<const std::uint8_t> recording(data + OPTION_BYTES, size - OPTION_BYTES);
  r38::audio::Recording probe;
  const std::string error = r38::audio::read_recording(recording, 0, probe, MAX_SAMPLES);
  if (!error.empty() ||
      probe.samples.size() * static_cast<std::size_t>(probe.channels) > MAX_SAMPLES) {
    return 0;
  }

  std::vector<std::string> options;
  const unsigned choice = data[0];
  if (choice & 4) options.insert(options.end(), {"--channel", std::to_string(choice & 3)});
  const char* polarities[] = {"normal", "inverted", "auto", "sideways"};
  if (choice & 32) options.insert(options.end(), {"--polarity", polarities[(choice >> 3) & 3]});
  std::string hysteresis(reinterpret_cast<const char*>(data + 1), OPTION_BYTES - 1);
  hysteresis.resize(hysteresis.find('\0') == std::string::npos ? hysteresis.size()
                                                               : hysteresis.find('\0'));
  if (!hysteresis.empty()) options.insert(options.end(), {"--hysteresis", hysteresis});

  const int fd = r38::fuzz::file_with(recording.data(), recording.size());
  const std::string tape = "/proc/self/fd/" + std::to_string(fd);
  const std::string out = "/proc/self/fd/" + std::to_string(sandbox.out_dir());
  const auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(tape);
    return args;
  };
  r38::fuzz::run_subcommand(r38::cli::run_list, with({"list", "-q"}));
  if (choice & 64) r38::fuzz::run_subcommand(r38::cli::run_list, with({"list", "-q", "--json"}));
  r38::fuzz::run_subcommand(r38::cli::run_extract, with({"extract", "-q", "-C", out}));
  r38::fuzz::run_subcommand(r38::cli::run_scope,
                            with({"scope", "-q", "--svg", out + "/scope.svg"}));
  ::close(fd);
  sandbox.check_and_clear(output_name);
  return 0;
}

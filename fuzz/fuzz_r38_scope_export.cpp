// r38 scope and r38 export over an arbitrary tape image, run as the subcommands run: the scope as
// text or as a picture, the export in every container, sample type, shape and phase. The last
// byte of an odd-sized input chooses the options (bits 0-2 the sample type, 3 the shape, 4 the
// phase, 5-6 the container, 7 the picture). Each writes into a private directory and nothing
// else; a picture made must be a whole document.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio/exporter.h"
#include "cli/r38/subcommands.h"
#include "decode/tape_format.h"
#include "fuzz_support.h"

namespace {

constexpr const char* AUDIO_NAMES[] = {"tape.wav", "tape.flac", "tape.aiff", "tape.au"};

bool output_name(const std::string& name) {
  if (name == "scope.svg") return true;
  for (const char* audio : AUDIO_NAMES) {
    if (name == audio) return true;
  }
  return false;
}

// The image's length at 1200 baud, in seconds.
double seconds_of(const std::uint8_t* data, std::size_t size) {
  double counts = 0;
  for (std::size_t i = r38::IMAGE_DATA_OFFSET; i + 1 < size; i += 2)
    counts += ((data[i] << 8) | data[i + 1]) & r38::COUNT_MASK;
  return counts * r38::TICKS_PER_COUNT / (r38::audio::TICKS_PER_BIT_CELL * 1200.0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static r38::fuzz::Sandbox sandbox;
  const unsigned options = size % 2 == 1 ? data[size - 1] : 0;
  const int fd = r38::fuzz::file_with(data, size);
  const std::string image = "/proc/self/fd/" + std::to_string(fd);
  const std::string out = "/proc/self/fd/" + std::to_string(sandbox.out_dir()) + "/";

  if (options & 0x80) {
    const int status = r38::fuzz::run_subcommand(
        r38::cli::run_scope, {"scope", "-q", image, "--svg", out + "scope.svg"});
    const auto outputs = sandbox.outputs();
    if (status != 2 && outputs.size() == 1) {
      const std::vector<std::uint8_t> svg = sandbox.read_output("scope.svg");
      const std::string end = "</svg>\n";
      if (svg.size() < end.size() ||
          !std::equal(end.begin(), end.end(), svg.end() - static_cast<long>(end.size()))) {
        std::fprintf(stderr, "fuzz check failed: the picture is cut short\n");
        std::abort();
      }
    }
  } else {
    r38::fuzz::run_subcommand(r38::cli::run_scope, {"scope", "-q", image});
  }

  // A long image makes a long recording; a few minutes at a low rate show everything there is.
  if (seconds_of(data, size) <= 120) {
    const char* bits[] = {"8", "16", "24", "32", "float", "16", "8", "16"};
    r38::fuzz::run_subcommand(
        r38::cli::run_export,
        {"export", "-q", image, "-o", out + AUDIO_NAMES[(options >> 5) & 3], "--rate", "8000",
         "--bits", bits[options & 7], "--shape", (options & 8) ? "sine" : "square", "--phase",
         (options & 16) ? "reverse" : "normal"});
  }
  ::close(fd);
  sandbox.check_and_clear(output_name);
  return 0;
}

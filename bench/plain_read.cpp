// The plain reader of the worn-tape tests on a recording: writes the image it reads and says how
// many blocks passed their checksum, so that scripts can set it beside `r38 import`.
// Usage: r38_plain_read IN.wav OUT.r38
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "audio/block_survey.h"
#include "audio/recording.h"
#include "support/worn_audio.h"

int main(int argc, char** argv) {
  using namespace r38;
  if (argc != 3) {
    std::fprintf(stderr, "usage: r38_plain_read IN.wav OUT.r38\n");
    return 2;
  }
  audio::Recording recording;
  if (const std::string error = audio::read_recording(argv[1], 0, recording); !error.empty()) {
    std::fprintf(stderr, "r38_plain_read: %s\n", error.c_str());
    return 2;
  }
  const std::vector<std::uint8_t> image = test::plain_read(recording.samples);
  const std::filesystem::path out = argv[2];
  const std::filesystem::path temporary = out.string() + ".part";
  {
    std::ofstream file(temporary, std::ios::binary);
    file.write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
    if (!file.flush()) {
      std::fprintf(stderr, "r38_plain_read: cannot write %s\n", temporary.c_str());
      return 2;
    }
  }
  std::filesystem::rename(temporary, out);
  int good = 0, damaged = 0;
  for (const audio::BlockSite& site : audio::survey_blocks(image, PHASE_NORMAL))
    (site.damaged ? damaged : good)++;
  std::printf("blocks     %d good, %d damaged\n", good, damaged);
  return damaged > 0 || good == 0 ? 1 : 0;
}

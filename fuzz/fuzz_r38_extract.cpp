// r38 extract over an arbitrary image: the recogniser with the automatic phase writing every
// file into a private directory, plainly or with --no-clobber (the last byte of an odd-sized
// input chooses), and nothing may land anywhere else. Without --no-clobber, the files written
// must be, name for name and byte for byte, those r38dec writes from the same image read with
// the phase extract chose.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "extract/directory_writer.h"
#include "fuzz_support.h"
#include "input/tape_scan.h"

namespace {

// The converter's names, with a "-N" of up to four digits under --no-clobber.
bool output_name(const std::string& name) {
  return name.size() <= 12 + 5;
}

using Files = std::map<std::string, std::vector<std::uint8_t>>;

Files files_in(const r38::fuzz::Sandbox& sandbox) {
  Files files;
  for (const std::string& name : sandbox.outputs()) files[name] = sandbox.read_output(name);
  return files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static r38::fuzz::Sandbox sandbox;
  const bool no_clobber = size % 2 == 1 && (data[size - 1] & 1);
  const int fd = r38::fuzz::file_with(data, size);
  r38::input::TapeScan scan;
  {
    r38::DirectoryWriter writer(sandbox.out_dir(), no_clobber);
    r38::TapeCatalogue catalogue;
    scan = r38::input::scan_tape("/proc/self/fd/" + std::to_string(fd), r38::input::TapeOptions{},
                                 catalogue, &writer);
  }
  ::close(fd);
  const Files extracted = files_in(sandbox);
  sandbox.check_and_clear(output_name);
  if (no_clobber || scan.from_recording || !scan.error.empty()) return 0;

  r38::RunSettings settings;
  settings.phase = scan.phase;
  r38::fuzz::run_r38dec(sandbox, data, size, settings);
  const Files converted = files_in(sandbox);
  sandbox.check_and_clear(output_name);
  if (extracted != converted) {
    std::fprintf(stderr, "fuzz check failed: r38 extract wrote %zu files, r38dec %zu\n",
                 extracted.size(), converted.size());
    std::abort();
  }
  return 0;
}

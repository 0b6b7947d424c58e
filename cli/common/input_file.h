// Reading an input file whole, for the tools whose inputs are small by nature (a program to put
// on a tape, a short image).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace r38::cli {

// The whole file at `path`. On failure `why` says why (the system's reason) and the bytes read
// so far are returned; on success `why` is left as it was.
std::vector<std::uint8_t> read_whole_file(const std::string& path, std::string& why);

}  // namespace r38::cli

// Reading an input file whole, for the tools whose inputs are small by nature (a program to put
// on a tape, a short image).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace r38::cli {

// The file at `path`, whole when it holds at most `limit` bytes. A longer file is not held: its
// first `limit` bytes are returned and `length` says how long it is (counted by reading on where
// the file's size is not known beforehand, as of a pipe). On failure `why` says why (the
// system's reason) and the bytes read so far are returned; on success `why` is left as it was.
std::vector<std::uint8_t> read_file_up_to(const std::string& path, std::size_t limit,
                                          std::uint64_t& length, std::string& why);

}  // namespace r38::cli

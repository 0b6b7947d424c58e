// A tape named on the command line, opened once and told apart by content: the bytes it begins
// with, and the passes over it that an image needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace r38::input {

enum class TapeKind { IMAGE, RECORDING };

// The bytes read from a tape to tell what it is.
inline constexpr std::size_t SNIFFED_BYTES = 64;

// A tape named on the command line ("-" is standard input), opened once and told apart by
// content from its first bytes: a tape image begins with the magic, anything else is taken for
// a recording. The path is never opened a second time, so a pipe, a FIFO or /dev/stdin reads as
// well as a file. A regular file is read again from its start for every pass; an image that
// cannot be (a pipe) is first copied to an unlinked temporary file in $TMPDIR, and a recording is
// read once, as it comes.
class TapeInput {
 public:
  TapeInput() = default;
  TapeInput(const TapeInput&) = delete;
  TapeInput& operator=(const TapeInput&) = delete;
  ~TapeInput();

  // Opens and sniffs `path`. Returns an empty string or why it cannot be read.
  std::string open(const std::string& path);
  TapeKind kind() const { return kind_; }

  // A descriptor of its own standing on the image's first byte, for one pass over an image
  // (the caller closes it); -1, with the reason in `why`, when it cannot be made.
  int image_pass(std::string& why);

  // Whether the tape can be read again from its start (a regular file, or a pipe kept whole).
  bool rereadable() const { return rereadable_; }
  // Keeps a tape that cannot be read again (a pipe) whole in an unlinked temporary file in
  // $TMPDIR, read to its end first, for a recording whose container cannot be read as it comes;
  // the descriptor then stands on its first byte. Returns an empty string or why not.
  std::string read_whole();

  // For reading a recording once, as it comes: the descriptor, standing where reading goes on,
  // and the bytes already taken from it, which the recording begins with.
  int descriptor() const { return fd_; }
  std::span<const std::uint8_t> taken() const { return head_; }

 private:
  std::string spool();

  int fd_ = -1;
  bool rereadable_ = false;  // a regular file: `start_` can be sought again
  long long start_ = 0;
  std::vector<std::uint8_t> head_;  // what was read to sniff it, when it cannot be read again
  TapeKind kind_ = TapeKind::IMAGE;
};

// A descriptor of its own standing on the first byte of the file open as `fd`, for one pass
// over it (the caller closes it); -1, with the reason in `why`, when it cannot be made. The two
// share their position: passes never overlap.
int pass_from_start(int fd, std::string& why);

}  // namespace r38::input

#include "audio/image_output.h"

#include <cerrno>
#include <cstring>

#include "posix/temporary_file.h"

namespace r38::audio::importing {
namespace {

// Bytes of the image kept in memory while its polarity is undecided; beyond, in a temporary file.
constexpr std::size_t HELD_IN_MEMORY = std::size_t{1} << 22;

// Turns over the level of every word of `bytes`, which begin `at` bytes into the image. A word's
// level is the top bit of its first byte; the magic and the first word, which every image begins
// with, stay as they are.
void turn_over(std::vector<std::uint8_t>& bytes, std::uint64_t at) {
  constexpr std::uint64_t FIRST_RUN = IMAGE_DATA_OFFSET + 2;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (at + i >= FIRST_RUN && (at + i) % 2 == 0) bytes[i] ^= LEVEL_BIT >> 8;
  }
}

}  // namespace

ImageOutput::~ImageOutput() {
  if (spool_ != nullptr) std::fclose(spool_);
}

void ImageOutput::decide(bool inverted) {
  // What was made so far is held with the recording's levels, the word being gathered too.
  pass();
  decided_ = true;
  inverted_ = inverted;
  if (inverted) words_.invert_gathered();
  if (spool_ != nullptr) {
    std::rewind(spool_);
    std::vector<std::uint8_t> chunk(1 << 16);
    std::uint64_t at = 0;
    while (error_.empty()) {
      const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), spool_);
      if (n == 0) break;
      chunk.resize(n);
      send(chunk, at, inverted);
      at += n;
      chunk.resize(1 << 16);
    }
    if (std::ferror(spool_) && error_.empty()) error_ = "cannot read back the image held";
    std::fclose(spool_);
    spool_ = nullptr;
  }
  send(held_, held_from_, inverted);
  held_ = {};
}

std::string ImageOutput::finish() {
  pass(words_.finish());
  if (!decided_) decide(false);
  return error_;
}

void ImageOutput::pass(std::vector<std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (decided_) {
    send(bytes, written_);
  } else {
    hold(bytes);
  }
  written_ += bytes.size();
}

void ImageOutput::hold(const std::vector<std::uint8_t>& bytes) {
  if (held_.size() + bytes.size() > HELD_IN_MEMORY && error_.empty()) {
    if (spool_ == nullptr) spool_ = posix::temporary_stream();
    if (spool_ == nullptr || std::fwrite(held_.data(), 1, held_.size(), spool_) != held_.size()) {
      error_ = std::string("cannot hold the image in a temporary file: ") + std::strerror(errno);
    }
    held_from_ += held_.size();
    held_.clear();
  }
  held_.insert(held_.end(), bytes.begin(), bytes.end());
}

void ImageOutput::send(std::vector<std::uint8_t>& bytes, std::uint64_t at, bool turn) {
  if (!error_.empty() || bytes.empty()) return;
  if (turn) turn_over(bytes, at);
  error_ = sink_(bytes);
}

}  // namespace r38::audio::importing

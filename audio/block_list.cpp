/*
 * Holds a list of blocks and moves the oldest to a temporary file once more than limit_ pile up.
 * The first spilled_ blocks lie in the file, and memory_ holds the rest. settle() does the moving,
 * and get() reads filed blocks back a batch at a time into cache_.
 */
#include <algorithm>

#include "audio/importer.h"
#include "posix/temporary_file.h"

namespace r38::audio {

BlockRead BlockList::get(std::size_t n) const {
  if (n >= spilled_) return memory_[n - spilled_];
  if (n < cache_first_ || n >= cache_first_ + cache_.size() || cache_.empty()) {
    // The batch that holds block n.
    cache_first_ = n / BATCH * BATCH;
    cache_.resize(std::min(BATCH, spilled_ - cache_first_));
    const bool placed =
        std::fseek(file_.get(), static_cast<long>(cache_first_ * sizeof(BlockRead)), SEEK_SET) == 0;
    const std::size_t got =
        placed ? std::fread(cache_.data(), sizeof(BlockRead), cache_.size(), file_.get()) : 0;
    std::fill(cache_.begin() + static_cast<std::ptrdiff_t>(got), cache_.end(), BlockRead{});
    // Reading moved the file position, so the next write in settle() must append after the filed
    // blocks.
    std::fseek(file_.get(), 0, SEEK_END);
    if (got < cache_.size()) failed_ = true;
  }
  return cache_[n - cache_first_];
}

void BlockList::settle(std::size_t n) {
  if (limit_ == UNLIMITED || n <= spilled_) return;
  const std::size_t count = std::min(n, size()) - spilled_;
  if (count <= limit_) return;
  if (!file_) file_.reset(posix::temporary_stream());
  // Without a temporary file the blocks stay in memory: an import that takes memory is better
  // than none.
  if (!file_ || std::fwrite(memory_.data(), sizeof(BlockRead), count, file_.get()) != count) {
    limit_ = UNLIMITED;
    if (file_ && spilled_ == 0) file_.reset();
    return;
  }
  // Starts at the first multiple of BATCH at or after spilled_, and keeps in firsts_ the block
  // that begins each batch in the file.
  for (std::size_t n = (spilled_ + BATCH - 1) / BATCH * BATCH; n < spilled_ + count; n += BATCH)
    firsts_.push_back(memory_[n - spilled_]);
  spilled_ += count;
  memory_.erase(memory_.begin(), memory_.begin() + static_cast<std::ptrdiff_t>(count));
}

}  // namespace r38::audio

// A sequence of fixed-size records that keeps at most a fixed number of them in memory: the
// rest wait, in order, in an unnamed temporary file in $TMPDIR, and are read back when the sequence
// is walked. Listings of tapes with millions of blocks hold no more than a batch in memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "posix/temporary_file.h"

namespace r38 {

template <typename T>
class RecordSpool {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  static constexpr std::size_t UNLIMITED = std::numeric_limits<std::size_t>::max();

  // Keeps up to `in_memory` records in memory before the batch goes to the temporary file;
  // UNLIMITED keeps them all, 0 keeps none and only counts them.
  explicit RecordSpool(std::size_t in_memory = UNLIMITED) : limit_(in_memory) {}

  void push_back(const T& record) {
    ++size_;
    if (limit_ == 0) return;
    memory_.push_back(record);
    if (memory_.size() >= limit_) spill();
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The records held in memory: every one of them unless the sequence is bounded.
  const std::vector<T>& held() const { return memory_; }

  // Calls fn(record) for each record in the order pushed. False when the temporary file could
  // not be read back whole.
  template <typename Fn>
  bool for_each(Fn&& fn) const {
    bool whole = true;
    if (file_ && spilled_ > 0) {
      std::rewind(file_.get());
      std::vector<T> batch(std::min<std::size_t>(spilled_, BATCH));
      for (std::size_t left = spilled_; left > 0;) {
        const std::size_t want = std::min(left, batch.size());
        const std::size_t got = std::fread(batch.data(), sizeof(T), want, file_.get());
        for (std::size_t i = 0; i < got; ++i) fn(batch[i]);
        if (got != want) {
          whole = false;
          break;
        }
        left -= got;
      }
      std::fseek(file_.get(), 0, SEEK_END);
    }
    for (const T& record : memory_) fn(record);
    return whole;
  }

 private:
  static constexpr std::size_t BATCH = 4096;

  void spill() {
    if (!file_) file_.reset(posix::temporary_stream());
    // Without a temporary file the records stay in memory: a listing that takes memory is
    // better than none.
    if (!file_ ||
        std::fwrite(memory_.data(), sizeof(T), memory_.size(), file_.get()) != memory_.size()) {
      limit_ = UNLIMITED;
      return;
    }
    spilled_ += memory_.size();
    memory_.clear();
  }

  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::size_t limit_;
  std::size_t size_ = 0;
  std::size_t spilled_ = 0;  // records in the file, which come before those in memory
  std::vector<T> memory_;
  std::unique_ptr<std::FILE, Closer> file_;
};

}  // namespace r38

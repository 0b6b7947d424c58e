// A list of a few plain values kept in the 16 bytes of the list itself while it is short (three
// ints, one 64-bit offset), and on the heap once it grows past that. The merge keeps several
// such lists for every block of a tape, most of them of one to three reads: a std::vector would
// cost 24 bytes and an allocation for each.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <type_traits>

namespace r38 {

template <typename T>
class ShortList {
  static_assert(std::is_trivially_copyable_v<T>);
  static constexpr std::size_t IN_PLACE =
      (16 - std::max(sizeof(std::uint32_t), alignof(T))) / sizeof(T);
  static_assert(IN_PLACE >= 1 && IN_PLACE * sizeof(T) >= sizeof(T*));

 public:
  ShortList() = default;
  ShortList(std::initializer_list<T> values) {
    for (const T& value : values) push_back(value);
  }
  ShortList(const ShortList& other) { *this = other; }
  ShortList(ShortList&& other) noexcept { *this = std::move(other); }
  ShortList& operator=(const ShortList& other) {
    if (this == &other) return *this;
    clear();
    for (const T& value : other) push_back(value);
    return *this;
  }
  ShortList& operator=(ShortList&& other) noexcept {
    if (this == &other) return *this;
    clear();
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    size_ = other.size_;
    other.size_ = 0;
    return *this;
  }
  ~ShortList() { clear(); }

  void push_back(const T& value) {
    if (size_ >= IN_PLACE && capacity(size_) == size_) {
      T* grown = new T[2 * static_cast<std::size_t>(size_)];
      std::copy(begin(), end(), grown);
      release();
      std::memcpy(bytes_, &grown, sizeof grown);
      grown[size_++] = value;
      return;
    }
    data()[size_++] = value;
  }
  void clear() {
    release();
    size_ = 0;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return heap_held() ? heap() : in_place(); }
  const T* data() const { return const_cast<ShortList*>(this)->data(); }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }
  const T& operator[](std::size_t i) const { return data()[i]; }
  const T& front() const { return data()[0]; }
  const T& back() const { return data()[size_ - 1]; }

  friend bool operator==(const ShortList& a, const ShortList& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  // The room held for `size` values: in place up to IN_PLACE, then doubling.
  static std::size_t capacity(std::size_t size) {
    std::size_t room = IN_PLACE;
    while (room < size) room *= 2;
    return room;
  }
  // Past IN_PLACE the values are on the heap (a list that grows never moves back in place).
  bool heap_held() const { return size_ > IN_PLACE; }
  T* in_place() { return reinterpret_cast<T*>(bytes_); }
  T* heap() {
    T* held = nullptr;
    std::memcpy(&held, bytes_, sizeof held);
    return held;
  }
  void release() {
    if (heap_held()) delete[] heap();
  }

  std::uint32_t size_ = 0;
  alignas(T) unsigned char bytes_[IN_PLACE * sizeof(T)] = {};
};

}  // namespace r38

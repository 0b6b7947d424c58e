// ShortList keeps a few values in place and the rest on the heap: its values must survive the
// move from one to the other, copies and moves, whatever the length.
#include "extract/short_list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace r38 {
namespace {

template <typename T>
void check_lengths() {
  for (std::size_t length : {0, 1, 2, 3, 4, 5, 6, 7, 12, 13, 100}) {
    SCOPED_TRACE(length);
    ShortList<T> list;
    std::vector<T> expected;
    for (std::size_t i = 0; i < length; ++i) {
      list.push_back(static_cast<T>(1000 + i));
      expected.push_back(static_cast<T>(1000 + i));
    }
    EXPECT_EQ(std::vector<T>(list.begin(), list.end()), expected);
    EXPECT_EQ(list.size(), length);

    ShortList<T> copy = list;
    EXPECT_EQ(copy, list);
    copy.push_back(7);  // the copy's values are its own
    EXPECT_EQ(std::vector<T>(list.begin(), list.end()), expected);
    EXPECT_EQ(copy.back(), static_cast<T>(7));

    ShortList<T> moved = std::move(copy);
    EXPECT_EQ(moved.size(), length + 1);
    EXPECT_TRUE(std::equal(list.begin(), list.end(), moved.begin()));
    copy = list;  // a list moved from takes new values
    EXPECT_EQ(copy, list);
    moved = list;
    EXPECT_EQ(moved, list);
    moved.clear();
    EXPECT_TRUE(moved.empty());
  }
}

TEST(ShortList, KeepsItsValuesInPlaceAndOnTheHeap) {
  check_lengths<int>();
  check_lengths<std::uint64_t>();
  EXPECT_EQ(sizeof(ShortList<int>), 16u);
  EXPECT_EQ(sizeof(ShortList<std::uint64_t>), 16u);
}

}  // namespace
}  // namespace r38

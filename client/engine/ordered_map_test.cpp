#include "client/engine/ordered_map.h"

#include <gtest/gtest.h>

#include <string>

namespace quillet::engine {
namespace {

struct Item {
  std::string id;
  int n = 0;
};

// A key that lives inside the value being moved in is read before the move.
TEST(OrderedMap, SetReadsTheKeyBeforeTakingTheValue) {
  OrderedMap<std::string, Item> m;
  for (int i = 0; i < 3; ++i) {
    Item item{"an id long enough to live on the heap " + std::to_string(i), i};
    m.set(item.id, std::move(item));
  }
  ASSERT_EQ(m.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const Item* found = m.find("an id long enough to live on the heap " + std::to_string(i));
    ASSERT_NE(found, nullptr) << i;
    EXPECT_EQ(found->n, i);
  }
  // Replacing in place keeps the position.
  Item again{"an id long enough to live on the heap 0", 7};
  m.set(again.id, std::move(again));
  EXPECT_EQ(m.begin()->second.n, 7);
}

}  // namespace
}  // namespace quillet::engine

#include "asio/reactor_state_store.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace karvel::platform::detail {
namespace {

TEST(SlotStore, CarvesSlabsInTurnAndReusesReleasedSlotsFirst) {
  SlotStore store(170, 4096);  // slots of 176 bytes, 23 to a slab
  std::vector<void*> slots;
  for (int i = 0; i < 50; ++i) slots.push_back(store.allocate());
  EXPECT_EQ(store.slabs(), 3U);
  EXPECT_EQ(store.slots_in_use(), 50U);
  std::set<void*> distinct(slots.begin(), slots.end());
  EXPECT_EQ(distinct.size(), slots.size());
  for (void* slot : slots) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(slot) % alignof(std::max_align_t), 0U);
  // Within a slab, slots follow each other.
  EXPECT_EQ(static_cast<std::byte*>(slots[1]) - static_cast<std::byte*>(slots[0]), 176);

  store.release(slots[7]);
  store.release(slots[30]);
  EXPECT_EQ(store.slots_in_use(), 48U);
  const std::set<void*> reused{store.allocate(), store.allocate()};
  EXPECT_EQ(reused, (std::set<void*>{slots[7], slots[30]}));
  for (int i = 0; i < 19; ++i) store.allocate();  // the rest of the third slab
  EXPECT_EQ(store.slabs(), 3U);
  store.allocate();
  EXPECT_EQ(store.slabs(), 4U);
}

TEST(SlotStore, TheReactorTakesItsDescriptorStatesFromTheStore) {
  auto& store = reactor_state_store();
  const std::size_t before = store.slots_in_use();
  {
    std::optional<boost::asio::io_context> context(std::in_place);
    std::vector<boost::asio::ip::udp::socket> sockets;
    for (int i = 0; i < 100; ++i) sockets.emplace_back(*context, boost::asio::ip::udp::v4());
    EXPECT_EQ(store.slots_in_use(), before + 100);
    // A closed descriptor's state stays with the reactor for reuse...
    sockets.clear();
    EXPECT_EQ(store.slots_in_use(), before + 100);
    // ...until the io_context goes.
    context.reset();
    EXPECT_EQ(store.slots_in_use(), before);
  }
}

}  // namespace
}  // namespace karvel::platform::detail

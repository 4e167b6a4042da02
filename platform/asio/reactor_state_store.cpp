/*
 * Carves equal slots from large slabs and routes the creation and destruction of Asio's descriptor
 * states through one shared store. Freed slots form a linked list kept in their own memory, which
 * allocate empties before it carves further. One mutex guards the list, the carving position and
 * the counts.
 */
#include "asio/reactor_state_store.hpp"

#include <algorithm>
#include <new>

namespace karvel::platform::detail {

namespace {

constexpr std::size_t kSlotAlignment = alignof(std::max_align_t);

}  // namespace

// Rounds up so that every slot stays aligned: with 16-byte alignment, 170 becomes 176. A slab
// holds at least one slot.
SlotStore::SlotStore(std::size_t slot_size, std::size_t slab_size)
    : slot_size_((std::max(slot_size, sizeof(FreeSlot)) + kSlotAlignment - 1) / kSlotAlignment * kSlotAlignment),
      slab_size_(std::max(slab_size, slot_size_)) {}

SlotStore::~SlotStore() {
  for (std::byte* slab : slabs_) ::operator delete(slab, std::align_val_t{kSlotAlignment});
}

void* SlotStore::allocate() {
  std::lock_guard lock(mutex_);
  void* slot = free_;
  if (slot != nullptr) {
    free_ = free_->next;
  } else {
    if (next_ == end_) {
      // Growing the vector first means push_back cannot throw and leak the new slab.
      slabs_.reserve(slabs_.size() + 1);
      next_ = static_cast<std::byte*>(::operator new(slab_size_, std::align_val_t{kSlotAlignment}));
      slabs_.push_back(next_);
      // Ends on a slot boundary so that next_ meets it exactly: 4096 / 176 * 176 = 4048.
      end_ = next_ + slab_size_ / slot_size_ * slot_size_;
    }
    slot = next_;
    next_ += slot_size_;
  }
  ++in_use_;
  return slot;
}

void SlotStore::release(void* slot) noexcept {
  if (slot == nullptr) return;
  std::lock_guard lock(mutex_);
  free_ = new (slot) FreeSlot{free_};
  --in_use_;
}

std::size_t SlotStore::slots_in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

std::size_t SlotStore::slabs() const {
  std::lock_guard lock(mutex_);
  return slabs_.size();
}

SlotStore& reactor_state_store() {
  // 16 KiB slabs: about 90 states each. Never destroyed, so that an
  // io_context that outlives static destruction can still release its
  // states into it.
  static SlotStore* store =
      new SlotStore(sizeof(boost::asio::detail::epoll_reactor::descriptor_state), 16 * 1024);
  return *store;
}

}  // namespace karvel::platform::detail

namespace boost::asio::detail {

template <>
epoll_reactor::descriptor_state* object_pool_access::create<epoll_reactor::descriptor_state, bool>(bool locking) {
  auto& store = karvel::platform::detail::reactor_state_store();
  void* slot = store.allocate();
  try {
    return new (slot) epoll_reactor::descriptor_state(locking);
  } catch (...) {
    store.release(slot);
    throw;
  }
}

template <>
void object_pool_access::destroy<epoll_reactor::descriptor_state>(epoll_reactor::descriptor_state* state) {
  if (state == nullptr) return;
  // The destructor must run first, since release writes its list link into the same bytes.
  state->~descriptor_state();
  karvel::platform::detail::reactor_state_store().release(state);
}

}  // namespace boost::asio::detail

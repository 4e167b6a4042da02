// Where the reactor keeps the state of each registered descriptor.
//
// Asio's epoll reactor allocates one state object per descriptor the first
// time it has more descriptors registered at once than ever before, keeps the
// object in its own free list when the descriptor closes, and frees it only
// when the io_context goes. Taken from the heap, the states of a burst's
// sockets are allocated among the requests' short-lived blocks, end up
// scattered over the allocator's arenas, and each keeps the page it sits on
// resident long after the burst: after 640 concurrent upstream connections,
// about 600 states held 2 MiB. They are taken from slabs of their own
// instead, so that the states a burst leaves behind fill a few pages.
//
// The hook is Asio's object_pool_access, the one place its object pools
// create and destroy their objects; only the compiled Asio (asio_impl.cpp)
// instantiates it for the reactor's states, and it includes this header
// first.
#pragma once

#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/object_pool.hpp>
#include <boost/version.hpp>
#include <cstddef>
#include <mutex>
#include <vector>

#if BOOST_VERSION != 108100
#error "the reactor state store relies on Boost 1.81's epoll reactor; check it against this version"
#endif

namespace karvel::platform::detail {

// Fixed-size slots carved from slabs. A released slot is reused before a
// new one is carved; slabs are kept for the life of the process.
class SlotStore {
public:
  SlotStore(std::size_t slot_size, std::size_t slab_size);
  SlotStore(const SlotStore&) = delete;
  SlotStore& operator=(const SlotStore&) = delete;
  ~SlotStore();

  void* allocate();
  void release(void* slot) noexcept;

  std::size_t slots_in_use() const;
  std::size_t slabs() const;

private:
  struct FreeSlot {
    FreeSlot* next;
  };

  const std::size_t slot_size_;
  const std::size_t slab_size_;
  mutable std::mutex mutex_;
  std::vector<std::byte*> slabs_;
  std::byte* next_ = nullptr;  // the next slot never used yet, in the newest slab
  std::byte* end_ = nullptr;
  FreeSlot* free_ = nullptr;
  std::size_t in_use_ = 0;
};

// The store of the reactors' descriptor states, shared by every io_context.
SlotStore& reactor_state_store();

}  // namespace karvel::platform::detail

namespace boost::asio::detail {

template <>
epoll_reactor::descriptor_state* object_pool_access::create<epoll_reactor::descriptor_state, bool>(bool locking);

template <>
void object_pool_access::destroy<epoll_reactor::descriptor_state>(epoll_reactor::descriptor_state* state);

}  // namespace boost::asio::detail

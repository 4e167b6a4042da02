// Tests see whether a task's coroutine frame was destroyed through a token
// handed to the task as a parameter: the frame becomes the token's only
// owner, and the watch keeps no more than a weak reference to it. A copy of
// the token left anywhere but in the frame keeps it alive, so a frame that
// outlives what the test expects is never taken for a dropped one.
//
//   DropWatch watch;
//   spawn(ex, []([[maybe_unused]] std::shared_ptr<void> token) -> Task<void> { ... }(watch.token()));
//   ...
//   EXPECT_TRUE(watch.dropped());
#pragma once

#include <memory>

namespace karvel::test_support {

class DropWatch {
 public:
  DropWatch() = default;
  DropWatch(const DropWatch&) = delete;
  DropWatch& operator=(const DropWatch&) = delete;

  // The token, for one task; a second call gives nothing.
  std::shared_ptr<void> token() { return std::move(token_); }

  // Whether every owner of the token is gone (never, while the watch still
  // holds it). Any thread may ask.
  bool dropped() const { return watch_.expired(); }

 private:
  std::shared_ptr<void> token_ = std::make_shared<char>();
  std::weak_ptr<void> watch_ = token_;
};

}  // namespace karvel::test_support

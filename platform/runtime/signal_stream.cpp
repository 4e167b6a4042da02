/*
 * Turns Unix signals into awaitable events. The handler sets an atomic flag for its signal number
 * and writes one byte to a pipe. A detached thread reads the pipe, clears the flags it finds and
 * calls deliver() on the streams open for those numbers. deliver() then wakes the coroutines
 * parked in next() or leaves one pending event. The hub refers to the streams weakly, so closing a
 * stream does not wait for the thread.
 */
#include "runtime/signal_stream.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>


#include "sync/park.hpp"

namespace karvel::platform {

namespace asio = boost::asio;

namespace detail {

struct SignalStreamState {
  explicit SignalStreamState(int n) : number(n) {}
  const int number;
  std::mutex mu;
  bool pending = false;
  WaitQueue<Waiter<>> waiters;

  // wakes is declared before the lock and so destroyed after it: its destructor runs with mu
  // released.
  void deliver() {
    DeferredWakes<> wakes;
    std::lock_guard lock(mu);
    // A flag and not a counter: three deliveries with nobody waiting leave one event, and a
    // delivery that woke somebody leaves none.
    if (waiters.wake_all(wakes) == 0) pending = true;
  }
};

namespace {

// Exclusive bound: numbers 1 to 64 are accepted and index the arrays directly.
constexpr int kMaxSignal = 65;

// The process-wide part: handlers, the self-pipe and the thread that hands
// deliveries to the streams. Created on first use and never destroyed, so
// neither the handler nor the thread ever sees it go away.
class SignalHub {
 public:
  static SignalHub& instance() {
    static SignalHub* hub = [] {
      auto* h = new SignalHub();
      g_hub.store(h);
      return h;
    }();
    return *hub;
  }

  void add(const std::shared_ptr<SignalStreamState>& stream) {
    std::lock_guard lock(mu_);
    // The pipe must exist before a handler can write to it. A signal that arrives between
    // install() and push_back() still reaches the new stream, because the thread needs mu_ to look
    // at streams_.
    ensure_started();
    install(stream->number);
    streams_.push_back(stream);
  }

  void remove(const SignalStreamState* stream) {
    std::lock_guard lock(mu_);
    std::erase_if(streams_, [&](const std::weak_ptr<SignalStreamState>& w) {
      auto s = w.lock();
      return !s || s.get() == stream;
    });
  }

 private:
  // Called with mu_ held.
  void ensure_started() {
    if (started_) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    // The handler must never block on a full pipe.
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    std::thread([this, fd = fds[0]] { run(fd); }).detach();
    write_fd_.store(fds[1]);
    started_ = true;
  }

  // Called with mu_ held.
  void install(int number) {
    if (number <= 0 || number >= kMaxSignal) {
      throw std::system_error(EINVAL, std::generic_category(), "invalid signal number");
    }
    // One handler serves all streams of a number. The mark is set after sigaction() succeeds, so a
    // failed open can be tried again.
    if (installed_[number]) return;
    struct sigaction sa {};
    sa.sa_handler = &SignalHub::on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(number, &sa, nullptr) != 0) {
      throw std::system_error(errno, std::generic_category(), "sigaction");
    }
    installed_[number] = true;
  }

  static void on_signal(int number) {
    // write() may change errno under the code that the signal interrupted.
    const int saved = errno;
    // Set before any handler is installed; a plain atomic load is safe in a
    // signal handler, unlike the guarded static of instance().
    SignalHub& hub = *g_hub.load();
    // The flag goes before the byte. In the other order the thread could read the byte, find no
    // flag and block again with the signal unhandled.
    if (number > 0 && number < kMaxSignal) hub.pending_[number].store(true);
    const char byte = 0;
    // A failed write on a full pipe loses no signal: the bytes still unread make the thread scan
    // the flags again.
    [[maybe_unused]] auto n = ::write(hub.write_fd_.load(), &byte, 1);
    errno = saved;
  }

  void run(int fd) {
    char buf[64];
    for (;;) {
      // The bytes carry no signal number, so one read may swallow up to 64 of them and one scan
      // answers for all.
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      for (int number = 1; number < kMaxSignal; ++number) {
        // Cleared before the delivery, so a signal that arrives during it sets the flag again and
        // causes another scan.
        if (!pending_[number].exchange(false)) continue;
        // Collected under mu_ but called without it, so a stream's mutex is not taken inside the
        // hub's. The shared pointers keep the states alive if their streams close meanwhile.
        std::vector<std::shared_ptr<SignalStreamState>> targets;
        {
          std::lock_guard lock(mu_);
          for (auto& w : streams_) {
            if (auto s = w.lock(); s && s->number == number) targets.push_back(std::move(s));
          }
        }
        for (auto& s : targets) s->deliver();
      }
    }
  }

  std::mutex mu_;
  bool started_ = false;
  std::atomic<int> write_fd_{-1};
  std::array<bool, kMaxSignal> installed_{};
  std::array<std::atomic<bool>, kMaxSignal> pending_{};
  std::vector<std::weak_ptr<SignalStreamState>> streams_;
  static inline std::atomic<SignalHub*> g_hub{nullptr};
};

}  // namespace
}  // namespace detail

SignalStream::SignalStream(std::shared_ptr<detail::SignalStreamState> state) : state_(std::move(state)) {}
SignalStream::SignalStream(SignalStream&&) noexcept = default;
SignalStream& SignalStream::operator=(SignalStream&& o) noexcept {
  if (this != &o) {
    // Unregister while state_ still owns the object: remove() compares addresses, and a freed one
    // could be reused by another stream.
    if (state_) detail::SignalHub::instance().remove(state_.get());
    state_ = std::move(o.state_);
  }
  return *this;
}
SignalStream::~SignalStream() {
  if (state_) detail::SignalHub::instance().remove(state_.get());
}

SignalStream SignalStream::open(int signal_number) {
  auto state = std::make_shared<detail::SignalStreamState>(signal_number);
  detail::SignalHub::instance().add(state);
  return SignalStream(std::move(state));
}

SignalStream SignalStream::open(const asio::any_io_executor&, int signal_number) { return open(signal_number); }

int SignalStream::signal_number() const { return state_->number; }

// Not a coroutine itself (see CancelToken::cancelled).
asio::awaitable<void> SignalStream::next() {
  // Testing for a pending event and queueing the waiter use the mutex that deliver() takes. The
  // closures hold the state and not this, so they do not depend on where the stream object is
  // moved.
  return park_unless(
      state_->mu, [state = state_] { return std::exchange(state->pending, false); },
      [state = state_](std::shared_ptr<Waiter<>> waiter) { state->waiters.push(std::move(waiter)); });
}

}  // namespace karvel::platform

// The connector: turns the runtime's start and stop into subscriptions on
// the events socket.
//
// On RuntimeStart it starts one subscription task per entry of
// SUBSCRIBED_EVENTS, in its own task set `subscriptions` (outside the
// service's task set), and one detached cancel watcher; on RuntimeStop, and
// when the service's cancel token is cancelled, it aborts those tasks and
// waits until all have ended. A cancel watcher ends with the tasks of its
// start, so that a runtime started and stopped again and again leaves none
// behind.
//
// Copies share everything: the channel (a copy is one more sender), the
// socket path, `connect_lock` and `subscriptions`.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "codesys_event_collector/codesys_event_collector.hpp"
#include "event_protocol/event_protocol.hpp"
#include "runtime/cancel_token.hpp"
#include "runtime/task_set.hpp"
#include "sync/async_mutex.hpp"

namespace karvel_bridge::codesys_event_collector {

using event_protocol::EventId;

inline constexpr std::string_view kCodesysConnectorLogTarget =
    "karvel_bridge::codesys_event_collector::codesys_connector";

// The events subscribed on every start of the runtime, in this order.
inline constexpr std::array<EventId, 5> SUBSCRIBED_EVENTS = {
    EventId::CmpAppEvtExitDone,
    EventId::CmpAppEvtResetDone,
    EventId::CmpAppEvtStateChanged,
    EventId::CmpAppEvtCmpAppException,
    EventId::CmpDeviceEvtCmpDeviceInteractiveLogin,
};

// Attempts of one subscription task over its whole life.
inline constexpr std::uint32_t MAX_SUBSCRIBE_ATTEMPTS = 3;
// Pause after every attempt, the last one included.
inline constexpr std::chrono::seconds SUBSCRIBE_RETRY_DELAY{1};
using RetryDelay = std::chrono::steady_clock::duration;

class CodesysConnector {
 public:
  // A free connect_lock and an empty subscriptions set; keeps a clone of
  // the token. Subscription tasks pause `retry_delay` after each attempt.
  CodesysConnector(EventSender event_sender, std::filesystem::path socket_path,
                   const karvel::platform::CancelToken& cancel_token, RetryDelay retry_delay = SUBSCRIBE_RETRY_DELAY);

  // The connector's loop: handles the events of `event_receiver` one at a
  // time. Never returns; panics with "CodesysConnector: Event channel
  // closed unexpectedly" when the channel closes.
  static boost::asio::awaitable<void> run(CodesysConnector self, EventReceiver event_receiver);

  // Aborts every subscription task and returns once all have ended and the
  // set is empty; then ends the cancel watcher of the start that filled it.
  // Holds the subscriptions lock throughout.
  boost::asio::awaitable<void> stop_subscriptions() const;

  // A cancel watcher: waits for the service's token, then stops the
  // subscriptions; ends without doing anything once `stopped` (cancelled
  // when the subscriptions of its start have been stopped) comes first.
  static boost::asio::awaitable<void> stop_subscriptions_on_cancel(CodesysConnector self,
                                                                   karvel::platform::CancelToken stopped);

  const EventSender& event_sender() const { return event_sender_; }
  const std::filesystem::path& socket_path() const { return *socket_path_; }
  karvel::platform::AsyncMutex& connect_lock() const { return *connect_lock_; }
  const karvel::platform::CancelToken& cancel_token() const { return cancel_token_; }
  RetryDelay retry_delay() const { return retry_delay_; }

  // Subscription tasks in the set, running or ended (for tests and checks).
  boost::asio::awaitable<std::size_t> subscription_count() const;
  // Copies of this connector alive, this one included (for tests and checks).
  std::size_t copies() const;

 private:
  struct Subscriptions {
    karvel::platform::AsyncMutex lock;
    karvel::platform::TaskSet set;  // guarded by `lock`
    // Cancelled when the tasks of the start that filled the set have been
    // stopped; guarded by `lock`.
    karvel::platform::CancelToken stopped;
  };

  // On RuntimeStart: subscribes unless the set holds any task.
  boost::asio::awaitable<void> subscribe() const;

  EventSender event_sender_;
  std::shared_ptr<const std::filesystem::path> socket_path_;
  std::shared_ptr<karvel::platform::AsyncMutex> connect_lock_;
  std::shared_ptr<Subscriptions> subscriptions_;
  karvel::platform::CancelToken cancel_token_;
  RetryDelay retry_delay_;
};

// One subscription task: up to MAX_SUBSCRIBE_ATTEMPTS attempts of
// subscribe_to_event over its life, each followed by the connector's retry
// delay (SUBSCRIBE_RETRY_DELAY), then the final ERROR line.
boost::asio::awaitable<void> run_event_subscription(CodesysConnector connector, EventId served);

}  // namespace karvel_bridge::codesys_event_collector

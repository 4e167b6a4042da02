// The runtime event collection: the event channel and the component that
// owns it and starts its two producers, the socket watcher and the
// connector with its subscription tasks.
//
//   CodesysEventCollector collector(socket_path);
//   EventReceiver for_leds = collector.subscribe();
//   collector.start(cancel_token, task_set);
#pragma once

#include <cstddef>
#include <filesystem>

#include "codesys_event_collector/codesys_event.hpp"
#include "runtime/cancel_token.hpp"
#include "runtime/task_set.hpp"
#include "sync/broadcast.hpp"

namespace karvel_bridge::codesys_event_collector {

// Events the channel holds for a receiver that falls behind.
inline constexpr std::size_t EVENT_CHANNEL_CAPACITY = 64;

using EventSender = karvel::platform::broadcast::Sender<CodesysEvent>;
using EventReceiver = karvel::platform::broadcast::Receiver<CodesysEvent>;
using EventRecvResult = karvel::platform::broadcast::RecvResult<CodesysEvent>;

class CodesysEventCollector {
 public:
  // Creates the event channel. Until the first subscribe, a send would fail
  // for lack of a receiver.
  explicit CodesysEventCollector(std::filesystem::path socket_path);

  // A new receiver of every event sent from now on.
  EventReceiver subscribe() const;

  // Builds the connector and subscribes its receiver, spawns its loop, then
  // builds and spawns the socket watcher, both into `task_set`. The
  // connector's receiver exists before the watcher can publish.
  void start(const karvel::platform::CancelToken& cancel_token,
             karvel::platform::TaskSet& task_set) const;

  const std::filesystem::path& socket_path() const { return socket_path_; }
  const EventSender& event_sender() const { return event_sender_; }

 private:
  std::filesystem::path socket_path_;
  EventSender event_sender_;
};

}  // namespace karvel_bridge::codesys_event_collector

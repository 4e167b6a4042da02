/*
 * Owns the sending end of the event channel and feeds it from two tasks. The channel starts
 * without a receiver; subscribe() adds receivers, and start() gives both tasks the same sender, so
 * a receiver sees their events in one stream. Whoever needs the first events subscribes before
 * start().
 */
#include "codesys_event_collector/codesys_event_collector.hpp"

#include <utility>

#include "codesys_event_collector/codesys_connector.hpp"
#include "codesys_event_collector/socket_watcher.hpp"
#include "utils/concurrency.hpp"

namespace karvel_bridge::codesys_event_collector {

namespace {

// The sender of a new channel; its first receiver is dropped at once.
EventSender new_event_channel() {
  auto [sender, receiver] = karvel::platform::broadcast::channel<CodesysEvent>(EVENT_CHANNEL_CAPACITY);
  // A structured binding is not moved implicitly on return, hence the explicit move.
  return std::move(sender);
}

}  // namespace

CodesysEventCollector::CodesysEventCollector(std::filesystem::path socket_path)
    : socket_path_(std::move(socket_path)), event_sender_(new_event_channel()) {}

EventReceiver CodesysEventCollector::subscribe() const { return event_sender_.subscribe(); }

void CodesysEventCollector::start(const karvel::platform::CancelToken& cancel_token,
                                  karvel::platform::TaskSet& task_set) const {
  CodesysConnector connector(event_sender_, socket_path_, cancel_token);
  // Taken in its own statement: among the arguments below, the evaluation order is unspecified,
  // and the connector could already have been moved from.
  EventReceiver connector_receiver = connector.event_sender().subscribe();
  utils::spawn_into_task_set(task_set,
                             CodesysConnector::run(std::move(connector), std::move(connector_receiver)));

  SocketWatcher watcher(event_sender_, socket_path_);
  utils::spawn_into_task_set(task_set, SocketWatcher::run(std::move(watcher)));
}

}  // namespace karvel_bridge::codesys_event_collector
